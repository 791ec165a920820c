#!/bin/bash
# rdiff: patches between releases made in the repository, the rewritten
# header lines, the short report, -t, -f, -l, and the option errors.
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
	fi && rm -f "$wf"
}

# run_table CMD...: reads cases "@ STATUS ARGS..." each followed by the
# expected standard output, and runs CMD ARGS for each; a case may give
# its expected standard error after a line "@err".
run_table() {
	local n=0 line st args into
	while IFS= read -r line; do
		case $line in
		"@ "*)
			n=$((n + 1)) && into=case.$n
			echo "${line#@ }" >case.$n.cmd && : >case.$n && : >case.$n.err
			;;
		"@err") into=case.$n.err ;;
		*) printf '%s\n' "$line" >>$into ;;
		esac
	done
	for i in $(seq 1 $n); do
		read -r st args <case.$i.cmd
		test_expect_code "$st" "$@" $args >out 2>err &&
		test_cmp case.$i out && test_cmp case.$i.err err || { echo "case: $args"; return 1; }
	done
}

test_expect_success 'set up a repository' '
	mkdir -p repo/TRKROOT repo/proj/sub repo/proj/Attic &&
	(cd repo/proj &&
	 ci_rev f,v 1.1 "2020-01-02 10:00:00" carol "one\ntwo\nthree\n" &&
	 ci_rev f,v 1.2 "2020-02-03 11:00:00" dave "one\nTWO\nthree\n" &&
	 ci_rev f,v 1.3 "2021-03-04 12:00:00" dave "one\nTWO\nthree\nfour\n" &&
	 rcs -q -nREL1:1.1 -nREL2:1.3 f,v &&
	 ci_rev new,v 1.1 "2020-05-05 05:05:05" carol "fresh\n" &&
	 rcs -q -nREL2:1.1 new,v &&
	 ci_rev Attic/old,v 1.1 "2020-01-02 10:00:00" carol "old\n" &&
	 ci_rev Attic/old,v 1.2 "2020-04-01 00:00:00" carol "" dead &&
	 rcs -q -nREL1:1.1 Attic/old,v &&
	 cd sub &&
	 ci_rev g,v 1.1 "2020-01-02 10:00:00" bob "g\n" &&
	 ci_rev g,v 1.2 "2020-02-02 10:00:00" bob "g\nh\n" &&
	 rcs -q -nREL1:1.1 -nREL2:1.2 g,v) &&
	printf "mod proj\nalias -a proj/sub\n" >repo/TRKROOT/modules
'

test_expect_success 'the short report: one line per changed file' '
	run_table trk -q -d "$R" rdiff <<-\EOF
	@ 0 -s -r REL1 proj
	File proj/f changed from revision 1.1 to 1.3
	File proj/new is new; current revision 1.1
	File proj/old is removed; not included in current release
	File proj/sub/g changed from revision 1.1 to 1.2
	@ 0 -s -r REL1 -r REL2 proj
	File proj/f changed from revision 1.1 to 1.3
	File proj/new is new; current revision 1.1
	File proj/old is removed; not included in release tag REL2
	File proj/sub/g changed from revision 1.1 to 1.2
	@ 0 -s -D 2020-01-15 -D 2020-05-01 proj
	File proj/f changed from revision 1.1 to 1.2
	File proj/old is removed; not included in release date 2020.05.01.00.00.00
	File proj/sub/g changed from revision 1.1 to 1.2
	@ 0 -s -r REL2 -r 1.2 proj
	File proj/f changed from revision 1.3 to 1.2
	File proj/new is removed; not included in release tag 1.2
	@ 0 -s -l -r REL1 proj
	File proj/f changed from revision 1.1 to 1.3
	File proj/new is new; current revision 1.1
	File proj/old is removed; not included in current release
	@ 0 -s -f -r REL1 proj
	File proj/f changed from revision 1.1 to 1.3
	File proj/sub/g changed from revision 1.1 to 1.2
	@ 0 -s -r REL1 mod
	File proj/f changed from revision 1.1 to 1.3
	File proj/new is new; current revision 1.1
	File proj/old is removed; not included in current release
	File proj/sub/g changed from revision 1.1 to 1.2
	@ 0 -s -r REL1 proj/sub/g
	File proj/sub/g changed from revision 1.1 to 1.2
	@ 0 -s -r 1.1 mod/sub
	File proj/sub/g changed from revision 1.1 to 1.2
	@ 0 -s -r REL1 alias
	File proj/sub/g changed from revision 1.1 to 1.2
	EOF
'

test_expect_success 'patches with rewritten headers, context and unified' '
	run_table trk -q -d "$R" rdiff <<-\EOF
	@ 0 -r REL1 proj/f
	Index: proj/f
	diff -c proj/f:1.1 proj/f:1.3
	*** proj/f:1.1	Thu Jan  2 10:00:00 2020
	--- proj/f	Thu Mar  4 12:00:00 2021
	***************
	*** 1,3 ****
	  one
	! two
	  three
	--- 1,4 ----
	  one
	! TWO
	  three
	+ four
	@ 0 -c -u -r REL1 -r 1.2 proj/f
	Index: proj/f
	diff -u proj/f:1.1 proj/f:1.2
	--- proj/f:1.1	Thu Jan  2 10:00:00 2020
	+++ proj/f	Mon Feb  3 11:00:00 2020
	@@ -1,3 +1,3 @@
	 one
	-two
	+TWO
	 three
	@ 0 -u -u -c -t proj/f
	Index: proj/f
	diff -c proj/f:1.2 proj/f:1.3
	*** proj/f:1.2	Mon Feb  3 11:00:00 2020
	--- proj/f	Thu Mar  4 12:00:00 2021
	***************
	*** 1,3 ****
	--- 1,4 ----
	  one
	  TWO
	  three
	+ four
	@ 0 -u -r REL2 -r REL2 proj/f
	@ 1 -u -t proj/new
	@ 0 -u -r 1.1 -r 1.1 proj/new
	EOF
'

test_expect_success 'added and removed files are diffed against an empty side' '
	trk -q -d "$R" rdiff -u -r REL1 proj/new proj/old >out &&
	sed "s/^\(--- \/dev\/null\)	.*/\1	TIME/" out >actual &&
	cat >expect <<-\EOF &&
	Index: proj/new
	diff -u /dev/null proj/new:1.1
	--- /dev/null	TIME
	+++ proj/new	Tue May  5 05:05:05 2020
	@@ -0,0 +1 @@
	+fresh
	Index: proj/old
	diff -u proj/old:1.1 proj/old:removed
	--- proj/old:1.1	Thu Jan  2 10:00:00 2020
	+++ proj/old	Thu Jan  1 00:00:00 1970
	@@ -1 +0,0 @@
	-old
	EOF
	sed "s/^\(+++ proj\/old\)	.*/\1	Thu Jan  1 00:00:00 1970/" actual >actual2 &&
	test_cmp expect actual2
'

test_expect_success '-t counts files with a single revision as failures; Diffing lines' '
	test_expect_code 1 trk -d "$R" rdiff -t proj >out 2>err &&
	grep "^Index: proj/f\$" out && grep "^Index: proj/sub/g\$" out && ! grep new out &&
	printf "%s\n" "trk rdiff: Diffing proj" "trk rdiff: Diffing proj/sub" >expect &&
	test_cmp expect err
'

test_expect_success 'a revision whose diff has no header lines is a failure of the file' '
	(cd repo/proj &&
	 printf "a\0b\n" >bin && rcs -q -i -U -t-d -kb bin,v && ci -q -f -m1 bin,v bin &&
	 printf "a\0c\n" >bin && ci -q -f -m2 bin,v bin && rm -f bin) &&
	test_expect_code 1 trk -q -d "$R" rdiff -r 1.1 proj/bin >out 2>err &&
	echo "Index: proj/bin" >expect && test_cmp expect out &&
	grep "^trk rdiff: failed to read diff file header .* for bin,v: end of file\$" err &&
	rm repo/proj/bin,v
'

test_expect_success 'option errors are fatal before anything is done' '
	run_table trk -d "$R" rdiff <<-\EOF
	@ 1 -s -t proj
	@err
	trk [rdiff aborted]: -t and -s options are mutually exclusive
	@ 1 -t -r REL1 proj
	@err
	trk [rdiff aborted]: must not specify revisions/dates with -t option!
	@ 1 -c proj
	@err
	trk [rdiff aborted]: must specify at least one revision/date!
	@ 1 -D 2020-03-01 -D 2020-01-01 proj
	@err
	trk [rdiff aborted]: second date must come after first date!
	@ 1 -D 2020-03-01 -D 2020-03-01 proj
	@err
	trk [rdiff aborted]: second date must come after first date!
	@ 1 -r 1.1 -r 1.2 -D 2020-01-01 proj
	@err
	trk [rdiff aborted]: no more than two revisions/dates can be specified
	@ 1 -V 4 -r 1.1 proj
	@err
	trk [rdiff aborted]: the -V option is obsolete and should not be used
	@ 1 -q -r 1.1 proj
	@err
	trk [rdiff aborted]: -q or -Q must be specified before "rdiff"
	EOF
	test_expect_code 1 trk -d "$R" rdiff -r 1.1 2>err &&
	grep "^Usage: trk rdiff \[-flR\] \[-c|-u\] \[-s|-t\] \[-V %d\]\$" err
'

test_done
