#!/bin/bash
# tag: set, re-set, move, delete and branch tags on the revisions that a
# working directory holds; -r, -D, -f, -c, -l; the taginfo check; and the
# refusals. Every revision file tag rewrites is read back whole.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/revcheck.sh"

R=$TRASH_DIRECTORY/repo
export R

test_expect_success 'setup: a repository made with the RCS tools, checked out' '
	mkdir -p "$R/TRKROOT" &&
	put proj/a a1 && put proj/a a2 && put proj/a a3 &&
	put proj/b b1 &&
	put proj/d d1 "2020-01-01 00:00" && put proj/d d2 "2021-01-01 00:00" &&
	put proj/d d3 "2022-01-01 00:00" &&
	put proj/sub/c c1 &&
	trk -Q -d "$R" checkout proj
'

test_expect_success 'tag prints T per file and sets the working revisions; again, nothing' '
	(cd proj && trk tag REL1 >../out 2>../err) &&
	printf "T a\nT b\nT d\nT sub/c\n" >expect && test_cmp expect out &&
	printf "trk tag: Tagging .\ntrk tag: Tagging sub\n" >expect && test_cmp expect err &&
	echo "REL1: 1.3" >expect && symbols proj/a >actual && test_cmp expect actual &&
	echo "REL1: 1.1" >expect && symbols proj/sub/c >actual && test_cmp expect actual &&
	(cd proj && trk tag REL1 >../out) && test_must_be_empty out &&
	! ls "$R/proj" "$R/proj/sub" | grep -e "^," -e "#trk" &&
	verify_all
'

test_expect_success 'an older working revision: W without -F, moved with -F' '
	(cd proj && trk -Q update -r 1.2 a && trk tag REL1 a >../out) &&
	echo "W a : REL1 already exists on version 1.3 : NOT MOVING tag to version 1.2" >expect &&
	test_cmp expect out &&
	echo "REL1: 1.3" >expect && symbols proj/a >actual && test_cmp expect actual &&
	(cd proj && trk tag -F REL1 a >../out) &&
	echo "T a" >expect && test_cmp expect out &&
	echo "REL1: 1.2" >expect && symbols proj/a >actual && test_cmp expect actual &&
	(cd proj && trk -Q update -A a) &&
	verify_all
'

test_expect_success 'tag -b writes magic branch numbers; a branch tag is not moved to a revision' '
	(cd proj && trk tag -b BR a >../out) &&
	echo "T a" >expect && test_cmp expect out &&
	grep "^	BR:1.3.0.2" "$R/proj/a,v" &&
	(cd proj && trk tag -b BR2 a && trk tag -b BR a >../out) &&
	echo "W a : BR already exists on branch 1.3 : NOT MOVING tag to branch 1.3.0.6" >expect &&
	test_cmp expect out &&
	(cd proj && trk tag -F BR a >../out) &&
	echo "W a : BR already exists on branch 1.3 : NOT MOVING tag to version 1.3" >expect &&
	test_cmp expect out &&
	grep "^	BR:1.3.0.2" "$R/proj/a,v" &&
	(cd proj && trk tag -F -b BR a >../out) &&
	echo "T a" >expect && test_cmp expect out &&
	printf "BR2: 1.3.0.4\nBR: 1.3.0.6\nREL1: 1.2\n" >expect &&
	symbols proj/a >actual && test_cmp expect actual &&
	verify_all
'

test_expect_success 'tag -d prints D for the files that had the tag, nothing for the others' '
	(cd proj && trk tag -d REL1 b >../out) &&
	echo "D b" >expect && test_cmp expect out &&
	(cd proj && trk tag -d REL1 >../out 2>../err) &&
	printf "D a\nD d\nD sub/c\n" >expect && test_cmp expect out &&
	printf "trk tag: Untagging .\ntrk tag: Untagging sub\n" >expect && test_cmp expect err &&
	! grep REL1 "$R/proj/a,v" "$R/proj/b,v" "$R/proj/sub/c,v" &&
	(cd proj && trk tag -d REL1 >../out) && test_must_be_empty out &&
	verify_all
'

test_expect_success 'a tag that points at a revision the file lacks can still be deleted' '
	chmod u+w "$R/proj/b,v" &&
	sed -i "s/^symbols;/symbols\n\tLOST:1.9;/" "$R/proj/b,v" && chmod a-w "$R/proj/b,v" &&
	symbols proj/b | grep "^LOST: 1.9" &&
	(cd proj && trk tag -d LOST b >../out) &&
	echo "D b" >expect && test_cmp expect out &&
	! grep LOST "$R/proj/b,v" && verify_all
'

test_expect_success 'tag -r and -D name the revision to tag; -f falls back on the head' '
	(cd proj && trk -Q tag -r 1.1 OLD a d) &&
	(cd proj && trk tag -r OLD FROMOLD >../out) &&
	printf "T a\nT d\n" >expect && test_cmp expect out &&
	echo "FROMOLD: 1.1" >expect && symbols proj/d >actual && grep -F -f expect actual &&
	(cd proj && trk tag -f -r OLD FORCED >../out) &&
	printf "T a\nT b\nT d\nT sub/c\n" >expect && test_cmp expect out &&
	symbols proj/b | grep -x "FORCED: 1.1" && symbols proj/a | grep -x "FORCED: 1.1" &&
	(cd proj && trk tag -D "2021-06-01" DATED d >../out) &&
	echo "T d" >expect && test_cmp expect out &&
	symbols proj/d | grep -x "DATED: 1.2" &&
	(cd proj && test_must_fail trk tag -r NOSUCH X 2>../err) &&
	grep "no such tag NOSUCH" err &&
	verify_all
'

test_expect_success 'tag -l stays in the directory' '
	(cd proj && trk tag -l LOCAL >../out 2>../err) &&
	printf "T a\nT b\nT d\n" >expect && test_cmp expect out &&
	! grep LOCAL "$R/proj/sub/c,v"
'

test_expect_success 'tag -c refuses a locally modified file and tags nothing' '
	(cd proj && echo local >>b && test_tick b &&
	 test_must_fail trk tag -c CHECKED >../out 2>../err) &&
	grep "^trk tag: b is locally modified$" err &&
	grep "^trk \[tag aborted\]: correct the above errors first!$" err &&
	test_must_be_empty out &&
	! grep CHECKED "$R/proj/a,v" "$R/proj/b,v" "$R/proj/sub/c,v" &&
	(cd proj && trk tag CHECKED >../out) &&
	grep "^T b$" out &&
	(cd proj && trk -Q update -C b)
'

test_expect_success 'a newly added file stops the check pass; a removed one is skipped' '
	(cd proj && echo new >n && trk -Q add n 2>/dev/null &&
	 test_must_fail trk tag NEWFILE >../out 2>../err) &&
	grep "nothing known about n" err &&
	grep "correct the above errors first!" err &&
	test_must_be_empty out &&
	(cd proj && rm n && trk -Q remove n && rm b && trk -Q remove b &&
	 trk tag REMOVED >../out 2>../err) &&
	grep "^trk tag: skipping removed but un-commited file .b.$" err &&
	! grep "^T b" out && grep "^T a$" out &&
	! grep REMOVED "$R/proj/b,v" &&
	(cd proj && trk -Q commit -m gone b) && remember_co proj/b 1.2 &&
	test -f "$R/proj/Attic/b,v" &&
	(cd proj && echo again >b && trk -Q add b 2>/dev/null &&
	 trk tag READDED >../out 2>../err) &&
	grep "^trk tag: couldn.t tag added but un-commited file .b.$" err &&
	! grep "^T b" out && ! grep READDED "$R/proj/Attic/b,v" &&
	(cd proj && trk -Q commit -m back b) && remember_entry proj b proj/b &&
	verify_all
'

test_expect_success 'taginfo: sees the operation and the file and revision pairs, and can refuse' '
	cat >"$TEST_BIN/pretag" <<-\EOF &&
	#!/bin/sh
	echo "$*" >>"$HOME/pretag.log"
	test "$1" != BAD
	EOF
	chmod +x "$TEST_BIN/pretag" &&
	echo "ALL $TEST_BIN/pretag" >"$R/TRKROOT/taginfo" &&
	(cd proj && trk -Q tag -r 1.2 INFO a d sub/c) &&
	cat >expect <<-EOF &&
	INFO add $R/proj a 1.2 d 1.2
	INFO add $R/proj/sub
	EOF
	test_cmp expect pretag.log && rm pretag.log &&
	(cd proj && trk -Q tag -F INFO a && trk -Q tag -d INFO) &&
	cat >expect <<-EOF &&
	INFO mov $R/proj a 1.3
	INFO del $R/proj a 1.3 d 1.2
	INFO del $R/proj/sub
	EOF
	test_cmp expect pretag.log && rm pretag.log &&
	(cd proj && test_must_fail trk tag BAD >../out 2>../err) &&
	grep "^trk tag: Pre-tag check failed$" err &&
	grep "correct the above errors first!" err &&
	test_must_be_empty out && ! grep BAD "$R/proj/a,v" "$R/proj/sub/c,v" &&
	grep "^BAD add $R/proj/sub c 1.1$" pretag.log &&
	echo "ALL /no/such/pretag" >"$R/TRKROOT/taginfo" &&
	(cd proj && test_must_fail trk tag MISSING a 2>../err) &&
	grep "cannot find pre-tag filter ./no/such/pretag." err &&
	rm "$R/TRKROOT/taginfo"
'

# Arguments (one word each; "_" stands for a blank) | a line of the error output.
cat >arg-errors <<\EOF
|Usage: trk tag [-lRF] [-b] [-d] [-c] [-r rev|-D date] tag [files...]
-z T|Usage: trk tag [-lRF]
-q T|-q or -Q must be specified before "tag"
1X|tag `1X' must start with a letter
a.b|tag `a.b' must not contain the characters `$,.:;@'
a_b|tag `a b' has non-visible graphic characters
-r 1.1 -D 2020-01-01 T|-r and -D options are mutually exclusive
-F -r 1.1 HEAD a|Attempt to add reserved tag name HEAD
EOF

test_expect_success 'argument errors' '
	while IFS="|" read -r args expect_text; do
		set -- $args &&
		(cd proj && test_must_fail trk tag "${@//_/ }" 2>../err) &&
		grep -F -e "$expect_text" err ||
		{ echo "trk tag $args: wanted: $expect_text" >&2; cat err >&2; return 1; }
	done <arg-errors &&
	(cd proj && trk tag -d -b NONE a 2>../err) &&
	grep "warning: -b ignored with -d options" err
'

test_done
