#!/bin/bash
# log: the layout against the standard rlog, every selection option, and
# the per-file and per-directory messages.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
mkdir -p "$R/TRKROOT" "$R/proj/sub" "$R/proj/Attic" src wc/TRK wc/sub/TRK
echo "$R" >wc/TRK/Root && echo proj >wc/TRK/Repository && : >wc/TRK/Entries
echo "$R" >wc/sub/TRK/Root && echo proj/sub >wc/sub/TRK/Repository && : >wc/sub/TRK/Entries
V=$R/proj/f,v

# rev PARENT REV DATE AUTHOR MESSAGE TEXT...: checks in TEXT as revision
# REV of f, after PARENT.
rev() {
	p=$1 r=$2 d=$3 w=$4 m=$5
	shift 5
	(cd src && rcs -q -l"$p" "$V" && printf "%s\n" "$@" >f &&
	 ci -q -f -r"$r" -d"$d" -w"$w" -m"$m" f "$V" >/dev/null 2>&1)
}

test_expect_success 'set up a file with trunk, branches, tags, a lock and an empty message' '
	(cd src && printf "1\n2\n3\n4\n5\n" >f &&
	 ci -q -r1.1 -d"1999/12/31 23:00:00" -wbob -m"first" -t-"the file f" -i f "$V") &&
	rev 1.1 1.2 "2000/06/01 00:00:00" alice "second" 1 x 2 &&
	rev 1.2 1.3 "2001/01/01 00:00:00" bob "third" 1 x 2 y &&
	rev 1.3 1.4 "2002/01/01 00:00:00" carol "" 1 x 2 y z &&
	rev 1.4 1.5 "2003/01/01 00:00:00" bob "fifth" 1 x 2 y z w &&
	rev 1.2 1.2.2.1 "2000/07/01 00:00:00" alice "on branch" 1 b 2 &&
	rev 1.2.2.1 1.2.2.2 "2000/08/01 00:00:00" alice "more on branch" 1 b 2 c &&
	rev 1.2 1.2.4.1 "2000/09/01 00:00:00" bob "other branch" 1 o &&
	rcs -q -nREL1:1.1 -nBR:1.2.0.2 -nREL3:1.3 -sStab:1.3 -aalice,bob "$V" &&
	rcs -q -l1.4 "$V" &&
	(cd src && echo g >g && ci -q -d"2001/01/01 00:00:00" -wbob -m"g" -t-g -i g "$R/proj/sub/g,v") &&
	(cd src && echo old >old && ci -q -d"2001/01/01 00:00:00" -wbob -m"old" -t-old -i old "$R/proj/Attic/old,v")
'

opts_list='
-r1.2:1.4
-r1.4:1.2
-r1.3:
-r:1.2
-r
-r1.2.2.
-r1.2.2
-r1.2.2.1:1.2.2.2
-rREL1:REL3
-r1.1,1.5
-b
-d<2000-01-01
-d2000-06-15
-d2000-06-01<=2001-01-01
-d2001-01-01>2000-06-01
-sStab
-sExp,Stab
-walice
-h
-t
-N
-N -r1.5
'

test_expect_success 'the layout equals the standard rlog for every selection' '
	echo "$opts_list" | while read -r o1 o2; do
		test -z "$o1" && continue
		(cd wc && trk -q log $o1 $o2 f >../out) &&
		rlog $o1 $o2 "$V" >expect &&
		test_cmp expect out || { echo "differs with: $o1 $o2"; return 1; }
	done
'

test_expect_success 'a branch tag with a dot selects the newest revision of the branch' '
	(cd wc && trk -q log -rBR. f >../out) &&
	grep "selected revisions: 1" out && grep "^revision 1.2.2.2\$" out
'

test_expect_success 'counts on the trunk are the reverse of the older delta' '
	(cd wc && trk -q log -r1.2 f >../out) &&
	grep "^date: 2000/06/01 00:00:00;  author: alice;  state: Exp;  lines: +1 -3\$" out
'

test_expect_success 'an empty message and the lock are shown' '
	(cd wc && trk -q log -r1.4 f >../out) &&
	grep "^revision 1.4	locked by: $TEST_USER;\$" out &&
	grep -A1 "^date: 2002" out | grep "^\*\*\* empty log message \*\*\*\$"
'

test_expect_success '-w alone selects the revisions of the user running log' '
	(cd wc && trk -q log -w f >../out) &&
	grep "selected revisions: 0" out
'

test_expect_success 'selections that do not resolve are warnings and are dropped' '
	(cd wc && trk -q log -rNOPE -r1.1.1:1.2 -rREL1. f >../out 2>../err) &&
	cat >expect <<-EOF &&
	trk log: warning: no revision \`NOPE'"'"' in \`$V'"'"'
	trk log: invalid branch or revision pair 1.1.1:1.2 in \`$V'"'"'
	trk log: warning: \`REL1'"'"' is not a branch in \`$V'"'"'
	EOF
	test_cmp expect err && grep "selected revisions: 8" out
'

test_expect_success 'the walk lists repository and Attic files, with messages per directory' '
	echo "/added/0/dummy//" >>wc/TRK/Entries && echo x >wc/added &&
	echo "/lost/1.1/dummy//" >>wc/TRK/Entries &&
	(cd wc && test_must_fail trk log -R >../out 2>../err) &&
	cat >expect <<-EOF &&
	$V
	$R/proj/Attic/old,v
	$R/proj/sub/g,v
	EOF
	test_cmp expect out &&
	cat >expect <<-\EOF &&
	trk log: Logging .
	trk log: added has been added, but not committed
	trk log: nothing known about lost
	trk log: Logging sub
	EOF
	test_cmp expect err
'

test_expect_success 'log of a file below the top names it in the header' '
	(cd wc && trk log -h sub/g >../out 2>../err) &&
	grep "^Working file: sub/g\$" out && test ! -s err
'

test_expect_success 'the usage' '
	(cd wc && test_must_fail trk log -x 2>../err) && grep "^Usage: trk log \[-lRhtNb\]" err
'

test_done
