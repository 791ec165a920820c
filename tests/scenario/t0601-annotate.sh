#!/bin/bash
# annotate: each line with the revision that last changed it, its author
# (cut or padded to 8) and date; the header on standard error; -r, -D, -f,
# -l and -R, on the trunk and on branches.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo

# ci_rev FILE,v REV DATE AUTHOR TEXT: checks TEXT (printf %b) in as REV.
ci_rev() {
	local wf=${1%,v}
	printf '%b' "$5" >"$wf" &&
	if test -f "$1"; then
		ci -q -f -r"$2" -m"rev $2" -d"$3" -w"$4" "$1" "$wf"
	else
		ci -q -r"$2" -t-desc -m"rev $2" -d"$3" -w"$4" -i "$1" "$wf" && rcs -q -U "$1"
	fi
}

# wc_entries DIR FILE REV...: writes DIR/TRK/Entries with each FILE at REV,
# stamped with the working file's time so that it counts as unmodified.
wc_entries() {
	local dir=$1
	shift
	: >"$dir/TRK/Entries" &&
	while test $# -gt 1; do
		echo "/$1/$2/$(date -u -r "$dir/$1" '+%a %b %e %H:%M:%S %Y')//" >>"$dir/TRK/Entries"
		shift 2
	done
}

# run_table CMD...: reads cases "@ STATUS ARGS..." each followed by the
# expected standard output, and runs CMD ARGS for each.
run_table() {
	local n=0 line st args
	: >case.0
	while IFS= read -r line; do
		case $line in
		"@ "*)
			n=$((n + 1))
			echo "${line#@ }" >case.$n.cmd
			: >case.$n
			;;
		*) printf '%s\n' "$line" >>case.$n ;;
		esac
	done
	for i in $(seq 1 $n); do
		read -r st args <case.$i.cmd
		test_expect_code "$st" "$@" $args >out 2>err || return 1
		test_cmp case.$i out || { echo "case: $args"; return 1; }
	done
}

test_expect_success 'set up a repository and a working directory' '
	mkdir -p repo/TRKROOT repo/proj/sub wc/TRK wc/sub/TRK &&
	(cd repo/proj &&
	 ci_rev f,v 1.1 "2020-01-02 10:00:00" carol "one\ntwo\nthree\n" &&
	 ci_rev f,v 1.2 "2020-02-03 11:00:00" verylongauthor "one\nTWO\nthree\nfour\n" &&
	 ci_rev f,v 1.3 "2021-03-04 12:00:00" dave "one\nTWO\nthree\nfour\nfive\n" &&
	 ci_rev f,v 1.2.2.1 "2020-06-01 09:00:00" erin "zero\none\nTWO\nthree\nfour\n" &&
	 ci_rev f,v 1.2.2.2 "2020-07-01 09:00:00" erin "zero\none\nTWO\nbranch\nfour\n" &&
	 rcs -q -nREL1:1.2 -nBR:1.2.2 f,v &&
	 ci_rev new,v 1.1 "2021-05-05 05:05:05" ab "fresh\n" &&
	 cd sub && ci_rev g,v 1.1 "1999-12-31 23:59:59" bob "g line\n") &&
	echo "$R" >wc/TRK/Root && echo proj >wc/TRK/Repository &&
	echo "$R" >wc/sub/TRK/Root && echo proj/sub >wc/sub/TRK/Repository &&
	co -q -p repo/proj/f,v >wc/f && co -q -p repo/proj/new,v >wc/new &&
	co -q -p repo/proj/sub/g,v >wc/sub/g &&
	wc_entries wc f 1.3 new 1.1 && echo "D/sub////" >>wc/TRK/Entries &&
	wc_entries wc/sub g 1.1
'

test_expect_success 'layouts by option: trunk, tags, dates, branches, -f' '
	cd wc && run_table trk annotate <<-\EOF
	@ 0 f
	1.1          (carol    02-Jan-20): one
	1.2          (verylong 03-Feb-20): TWO
	1.1          (carol    02-Jan-20): three
	1.2          (verylong 03-Feb-20): four
	1.3          (dave     04-Mar-21): five
	@ 0 -r REL1 f
	1.1          (carol    02-Jan-20): one
	1.2          (verylong 03-Feb-20): TWO
	1.1          (carol    02-Jan-20): three
	1.2          (verylong 03-Feb-20): four
	@ 0 -r 1.1 f
	1.1          (carol    02-Jan-20): one
	1.1          (carol    02-Jan-20): two
	1.1          (carol    02-Jan-20): three
	@ 0 -D 2020-01-15 f
	1.1          (carol    02-Jan-20): one
	1.1          (carol    02-Jan-20): two
	1.1          (carol    02-Jan-20): three
	@ 0 -r 1.2.2.1 f
	1.2.2.1      (erin     01-Jun-20): zero
	1.1          (carol    02-Jan-20): one
	1.2          (verylong 03-Feb-20): TWO
	1.1          (carol    02-Jan-20): three
	1.2          (verylong 03-Feb-20): four
	@ 0 -r BR f
	1.2.2.1      (erin     01-Jun-20): zero
	1.1          (carol    02-Jan-20): one
	1.2          (verylong 03-Feb-20): TWO
	1.2.2.2      (erin     01-Jul-20): branch
	1.2          (verylong 03-Feb-20): four
	@ 0 -r REL1 new
	@ 0 -f -r REL1 new
	1.1          (ab       05-May-21): fresh
	@ 0 -D 2020-01-01 f
	@ 0 -f -D 2020-01-01 new
	1.1          (ab       05-May-21): fresh
	@ 0 -l
	1.1          (carol    02-Jan-20): one
	1.2          (verylong 03-Feb-20): TWO
	1.1          (carol    02-Jan-20): three
	1.2          (verylong 03-Feb-20): four
	1.3          (dave     04-Mar-21): five
	1.1          (ab       05-May-21): fresh
	@ 0 -l -R sub
	1.1          (bob      31-Dec-99): g line
	EOF
'

test_expect_success 'one header per annotated file on standard error, with the full name' '
	(cd wc && trk annotate >../out 2>../err) &&
	cat >expect <<-\EOF &&
	Annotations for f
	***************
	Annotations for new
	***************
	Annotations for sub/g
	***************
	EOF
	test_cmp expect err &&
	test $(wc -l <out) -eq 7 &&
	(cd wc && trk annotate -r REL1 new >../out 2>../err) &&
	! test -s out && ! test -s err
'

test_expect_success 'a file without a revision file fails silently; the rest is annotated' '
	echo local >wc/loose &&
	echo "/loose/1.1/Thu Jan  1 00:00:00 2015//" >>wc/TRK/Entries &&
	(cd wc && test_expect_code 1 trk annotate loose new >../out 2>../err) &&
	echo "1.1          (ab       05-May-21): fresh" >expect && test_cmp expect out &&
	printf "Annotations for new\n***************\n" >expect && test_cmp expect err &&
	sed -i /loose/d wc/TRK/Entries
'

test_expect_success 'a bad option prints the usage; -H prints it too' '
	(cd wc && test_expect_code 1 trk annotate -x 2>../err) &&
	grep "^Usage: trk annotate \[-lRf\] \[-r rev|-D date\] \[files...\]\$" err &&
	grep "^	-f	Use head revision if tag/date not found.\$" err &&
	test_expect_code 1 trk -H annotate 2>err &&
	grep "^Usage: trk annotate " err
'

test_done
