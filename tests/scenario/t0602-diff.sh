#!/bin/bash
# diff: a working file against its revision, against one or two -r/-D,
# added and removed files with and without -N, the engine's options passed
# through, the per-file header lines, and the exit status.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo

# ci_rev FILE,v REV DATE AUTHOR TEXT [STATE]: checks TEXT (printf %b) in as REV.
ci_rev() {
	local wf=${1%,v}
	printf '%b' "$5" >"$wf" &&
	if test -f "$1"; then
		ci -q -f -r"$2" -m"rev $2" -d"$3" -w"$4" ${6:+-s$6} "$1" "$wf"
	else
		ci -q -r"$2" -t-desc -m"rev $2" -d"$3" -w"$4" -i "$1" "$wf" && rcs -q -U "$1"
	fi
}

# entry FILE REV: the entries line of FILE (in the current directory) at
# REV, stamped with the file's time so that it counts as unmodified.
entry() {
	echo "/$1/$2/$(date -u -r "$1" '+%a %b %e %H:%M:%S %Y')//"
}

# run_table CMD...: reads cases "@ STATUS ARGS..." each followed by the
# expected standard output (@R@ stands for the repository, @T@ for the
# time of the working file f) and runs CMD ARGS for each. A case may give
# its expected standard error after a line "@err". $TAIL, when set, goes
# after ARGS.
run_table() {
	local n=0 line st args into
	while IFS= read -r line; do
		case $line in
		"@ "*)
			n=$((n + 1)) && into=case.$n
			echo "${line#@ }" >case.$n.cmd && : >case.$n && : >case.$n.err
			;;
		"@err") into=case.$n.err ;;
		*) printf '%s\n' "$line" | sed -e "s|@R@|$R|g" -e "s|@T@|$T|g" >>$into ;;
		esac
	done
	for i in $(seq 1 $n); do
		read -r st args <case.$i.cmd
		test_expect_code "$st" "$@" $args $TAIL >out 2>err &&
		test_cmp case.$i out && test_cmp case.$i.err err || { echo "case: $args"; return 1; }
	done
}

test_expect_success 'set up a repository and a working directory' '
	mkdir -p repo/TRKROOT repo/proj/sub repo/proj/Attic wc/TRK wc/sub/TRK &&
	(cd repo/proj &&
	 ci_rev f,v 1.1 "2020-01-02 10:00:00" carol "one\ntwo\nthree\n" &&
	 ci_rev f,v 1.2 "2020-02-03 11:00:00" dave "one\nTWO\nthree\nfour\n" &&
	 ci_rev f,v 1.3 "2021-03-04 12:00:00" dave "one\nTWO\nthree\nfour\nfive\n" &&
	 rcs -q -nREL1:1.2 f,v &&
	 ci_rev kw,v 1.1 "2020-01-02 10:00:00" carol "\$Revision\$\nbody\n" &&
	 ci_rev kw,v 1.2 "2020-02-03 11:00:00" carol "\$Revision\$\nbody\nmore\n" &&
	 ci_rev rm,v 1.1 "2020-01-02 10:00:00" carol "to be removed\n" &&
	 ci_rev later,v 1.1 "2021-05-05 05:05:05" carol "came later\n" &&
	 ci_rev Attic/gone,v 1.1 "2020-01-02 10:00:00" carol "was here\n" &&
	 ci_rev Attic/gone,v 1.2 "2020-03-01 00:00:00" carol "" dead &&
	 rcs -q -nREL1:1.1 Attic/gone,v &&
	 cd sub && ci_rev g,v 1.1 "2020-01-02 10:00:00" bob "g\n" &&
	 ci_rev g,v 1.2 "2020-02-02 10:00:00" bob "g\nh\n") &&
	echo "$R" >wc/TRK/Root && echo proj >wc/TRK/Repository &&
	echo "$R" >wc/sub/TRK/Root && echo proj/sub >wc/sub/TRK/Repository &&
	(cd wc &&
	 for f in f kw later; do co -q -p ../repo/proj/$f,v >$f || return 1; done &&
	 printf "brand new\nfile\n" >added &&
	 { entry f 1.3 && entry kw 1.2 && entry later 1.1 && echo "/added/0/dummy timestamp//" &&
	   echo "/rm/-1.1/dummy timestamp//" && echo "D/sub////"; } >TRK/Entries &&
	 cd sub && co -q -p ../../repo/proj/sub/g,v >g && entry g 1.2 >TRK/Entries)
'

test_expect_success 'unmodified files: nothing without revisions, revisions compared with them' '
	cd wc && run_table trk diff <<-\EOF
	@ 0 f
	@ 0 -r 1.3 f
	@ 0 -r REL1 -r 1.2 f
	@ 1 -r 1.1 f
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	retrieving revision 1.3
	diff -r1.1 -r1.3
	2c2
	< two
	---
	> TWO
	3a4,5
	> four
	> five
	@ 1 -r HEAD -r 1.2 f
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.3
	retrieving revision 1.2
	diff -r1.3 -r1.2
	5d4
	< five
	@ 1 -l -r 1.1 -r 1.2 kw
	Index: kw
	===================================================================
	RCS file: @R@/proj/kw,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff -r1.1 -r1.2
	1c1
	< $Revision: 1.1 $
	---
	> $Revision: 1.2 $
	2a3
	> more
	@ 1 -kk -r 1.1 -r 1.2 kw
	Index: kw
	===================================================================
	RCS file: @R@/proj/kw,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff -r1.1 -r1.2
	2a3
	> more
	EOF
'

test_expect_success 'engine options are passed through; headers carry the labels' '
	cd wc && TAIL="-r 1.1 -r 1.2 f" run_table trk diff <<-\EOF
	@ 1 -u
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff -u -r1.1 -r1.2
	--- f	2020/01/02 10:00:00	1.1
	+++ f	2020/02/03 11:00:00	1.2
	@@ -1,3 +1,4 @@
	 one
	-two
	+TWO
	 three
	+four
	@ 1 --unified=0
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff --unified=0 -r1.1 -r1.2
	--- f	2020/01/02 10:00:00	1.1
	+++ f	2020/02/03 11:00:00	1.2
	@@ -2 +2 @@
	-two
	+TWO
	@@ -3,0 +4 @@
	+four
	@ 1 -C 0
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff -C0 -r1.1 -r1.2
	*** f	2020/01/02 10:00:00	1.1
	--- f	2020/02/03 11:00:00	1.2
	***************
	*** 2 ****
	! two
	--- 2 ----
	! TWO
	***************
	*** 3 ****
	--- 4 ----
	+ four
	@ 1 -n
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff -n -r1.1 -r1.2
	d2 1
	a2 1
	TWO
	a3 1
	four
	@ 1 -e
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff -e -r1.1 -r1.2
	3a
	four
	.
	2c
	TWO
	.
	@ 1 -i --ifdef=NEW
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff -i --ifdef=NEW -r1.1 -r1.2
	one
	two
	three
	#ifdef NEW
	four
	#endif /* NEW */
	@ 1 --initial-tab
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff --initial-tab -r1.1 -r1.2
	2c2
	<	two
	---
	>	TWO
	3a4
	>	four
	@ 1 -u -L old -L new
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff -u -Lold -Lnew -r1.1 -r1.2
	--- old
	+++ new
	@@ -1,3 +1,4 @@
	 one
	-two
	+TWO
	 three
	+four
	@ 1 -u -L old -L new -L third
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	retrieving revision 1.2
	diff -u -Lold -Lnew -r1.1 -r1.2
	--- old
	+++ new
	@@ -1,3 +1,4 @@
	 one
	-two
	+TWO
	 three
	+four
	@err
	trk diff: extra -L arguments ignored
	EOF
'

test_expect_success 'side by side, whose lines may begin with a tab' '
	(cd wc && test_expect_code 1 trk diff --side-by-side -W 30 -r 1.1 -r 1.2 f >../out) &&
	sed -n "6,\$p" out >actual &&
	printf "%s\n" "diff --side-by-side -W30 -r1.1 -r1.2" "one		one" \
		"two	      |	TWO" "three		three" "	      >	four" >expect &&
	test_cmp expect actual
'

test_expect_success 'a modified working file against its revision and against -r/-D' '
	(cd wc && printf "one\nTWO\nthree\nfour\nfive\nsix\n" >f && test_tick f) &&
	T=$(date -u -r wc/f "+%Y/%m/%d %H:%M:%S") &&
	cd wc && run_table trk diff <<-\EOF
	@ 1 f
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.3
	diff -r1.3 f
	5a6
	> six
	@ 1 -u -D 2020-01-15 f
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.1
	diff -u -r1.1 f
	--- f	2020/01/02 10:00:00	1.1
	+++ f	@T@
	@@ -1,3 +1,6 @@
	 one
	-two
	+TWO
	 three
	+four
	+five
	+six
	@ 1 -b -w -B -r 1.3 f
	Index: f
	===================================================================
	RCS file: @R@/proj/f,v
	retrieving revision 1.3
	diff -b -w -B -r1.3 f
	5a6
	> six
	EOF
'

test_expect_success 'added, removed and vanished files, with and without -N' '
	cd wc && run_table trk diff <<-\EOF
	@ 1 added
	@err
	trk diff: added is a new entry, no comparison available
	@ 1 -N added
	Index: added
	===================================================================
	RCS file: added
	diff -N added
	0a1,2
	> brand new
	> file
	@ 1 rm
	@err
	trk diff: rm was removed, no comparison available
	@ 1 -N rm
	Index: rm
	===================================================================
	RCS file: rm
	diff -N rm
	1d0
	< to be removed
	@ 1 -r REL1 gone
	@err
	trk diff: gone no longer exists, no comparison available
	@ 1 -N -r REL1 gone
	Index: gone
	===================================================================
	RCS file: gone
	diff -N gone
	1d0
	< was here
	@ 1 -r 1.1 -r 1.2 gone
	@err
	trk diff: gone was removed, no comparison available
	@ 1 -N -r 1.2 -r 1.1 gone
	Index: gone
	===================================================================
	RCS file: gone
	diff -N gone
	0a1
	> was here
	@ 1 -r REL1 later
	@err
	trk diff: tag REL1 is not in file later
	@ 1 -D 2021-01-01 later
	@err
	trk diff: no revision for date 2021.01.01.00.00.00 in file later
	@ 1 -N -r REL1 later
	Index: later
	===================================================================
	RCS file: later
	diff -N later
	0a1
	> came later
	@ 1 -r REL1 -r 1.1 later
	@err
	trk diff: tag REL1 is not in file later
	@ 1 -N -r 1.1 -r REL1 later
	Index: later
	===================================================================
	RCS file: later
	diff -N later
	1d0
	< came later
	EOF
'

test_expect_success 'files the working directory does not account for' '
	echo stray >wc/stray &&
	(cd wc && test_expect_code 1 trk diff stray nosuch 2>../err) &&
	printf "%s\n" "trk diff: I know nothing about stray" \
		"trk diff: I know nothing about nosuch" >expect &&
	test_cmp expect err &&
	(cd wc && mv later later.away && test_expect_code 1 trk diff later 2>../err; mv later.away later) &&
	echo "trk diff: cannot find later" >expect && test_cmp expect err
'

test_expect_success 'a walk of the tree: Diffing lines, paths from the top, quiet' '
	(cd wc/sub && printf "g\nh\ni\n" >g && test_tick g) &&
	(cd wc && test_expect_code 1 trk diff >../out 2>../err) &&
	cat >expect <<-EOF &&
	Index: f
	===================================================================
	RCS file: $R/proj/f,v
	retrieving revision 1.3
	diff -r1.3 f
	5a6
	> six
	Index: sub/g
	===================================================================
	RCS file: $R/proj/sub/g,v
	retrieving revision 1.2
	diff -r1.2 g
	2a3
	> i
	EOF
	test_cmp expect out &&
	cat >expect <<-\EOF &&
	trk diff: Diffing .
	trk diff: added is a new entry, no comparison available
	trk diff: rm was removed, no comparison available
	trk diff: Diffing sub
	EOF
	test_cmp expect err &&
	(cd wc && test_expect_code 1 trk -q diff -l >../out 2>../err) &&
	! grep -e Diffing -e sub/g err out
'

test_expect_success 'option errors' '
	(cd wc && test_expect_code 1 trk diff -r 1.1 -r 1.2 -D 2020-01-01 f 2>../err) &&
	echo "trk [diff aborted]: no more than two revisions/dates can be specified" >expect &&
	test_cmp expect err &&
	(cd wc && test_expect_code 1 trk diff -x f 2>../err) &&
	grep "^Usage: trk diff \[-lNR\] \[rcsdiff-options\]\$" err
'

test_done
