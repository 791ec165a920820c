#!/bin/bash
# rtag: tags set directly in the repository, through the modules database:
# -r, -f, -a, -d, -b, -F, -n, the Attic rules, taginfo, and the history
# record. Every revision file rtag rewrites is read back whole.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/revcheck.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export R TRKROOT
q="'"

test_expect_success 'setup: modules over a repository made with the RCS tools' '
	mkdir -p "$R/TRKROOT" && : >"$R/TRKROOT/history" &&
	put proj/a a1 && put proj/a a2 && put proj/a a3 &&
	put proj/b b1 &&
	put proj/sub/c c1 && put proj/sub/c c2 &&
	put proj/Attic/gone g1 && put proj/Attic/gone g2 "" dead &&
	rcs -q -l1.2 "$R/proj/a,v" && printf "on branch\n" >ws/a && cp ws/a branch-text &&
	ci -q -wtester -r1.2.2.1 -mbranch ws/a "$R/proj/a,v" &&
	remember proj/a 1.2.2.1 branch-text &&
	cat >"$TEST_BIN/tagprog" <<-\EOF &&
	#!/bin/sh
	echo "tagprog $*" >>"$HOME/tagprog.log"
	EOF
	chmod +x "$TEST_BIN/tagprog" &&
	cat >"$R/TRKROOT/modules" <<-EOF &&
	mod -d work proj
	onefile proj b
	alias -a mod
	withprog -t $TEST_BIN/tagprog proj
	toponly -l proj
	EOF
	verify_all
'

test_expect_success 'rtag tags each head, prints no per-file line, and records T in the history' '
	trk rtag REL mod >out 2>err &&
	test_must_be_empty out &&
	printf "trk rtag: Tagging proj\ntrk rtag: Tagging proj/sub\n" >expect && test_cmp expect err &&
	echo "REL: 1.3" >expect && symbols proj/a >actual && test_cmp expect actual &&
	echo "REL: 1.2" >expect && symbols proj/sub/c >actual && test_cmp expect actual &&
	! grep REL "$R/proj/Attic/gone,v" &&
	tail -1 "$R/TRKROOT/history" >last &&
	grep "^T[0-9a-f]\{8\}|$TEST_USER|[^|]*|A|REL|mod$" last &&
	trk rtag -r REL FROMREL alias && tail -1 "$R/TRKROOT/history" | grep "|REL|FROMREL|alias$" &&
	trk rtag REL mod >out && test_must_be_empty out &&
	verify_all
'

test_expect_success 'a module naming one file tags that file alone' '
	trk rtag ONE onefile &&
	symbols proj/b | grep -x "ONE: 1.1" && ! grep ONE "$R/proj/a,v" &&
	trk rtag PART mod/sub && symbols proj/sub/c | grep -x "PART: 1.2" &&
	! grep PART "$R/proj/a,v"
'

test_expect_success 'a -l module and -l stay in the top directory; an excluded directory is ignored' '
	trk rtag TOP toponly && symbols proj/a | grep -x "TOP: 1.3" && ! grep TOP "$R/proj/sub/c,v" &&
	trk rtag -l TOPL mod && symbols proj/b | grep -x "TOPL: 1.1" && ! grep TOPL "$R/proj/sub/c,v" &&
	trk rtag IGN "!proj/sub" mod 2>err &&
	grep -x "trk rtag: Ignoring proj/sub" err &&
	symbols proj/a | grep -x "IGN: 1.3" && ! grep IGN "$R/proj/sub/c,v"
'

test_expect_success 'rtag -r skips files without the tag silently; -f gives them the head' '
	trk rtag -r ONE ONLYB mod >out 2>err &&
	test_must_be_empty out && ! grep -v "Tagging" err &&
	symbols proj/b | grep -x "ONLYB: 1.1" && ! grep ONLYB "$R/proj/a,v" &&
	trk rtag -f -r ONE FORCED mod &&
	symbols proj/a | grep -x "FORCED: 1.3" && symbols proj/b | grep -x "FORCED: 1.1" &&
	test_must_fail trk rtag -r NOSUCH X mod 2>err && grep "no such tag NOSUCH" err
'

test_expect_success 'rtag -f -r with a revision no file has tags the heads, not a number that points nowhere' '
	trk rtag -f -r 1.99 NOWHERE mod &&
	symbols proj/a | grep -x "NOWHERE: 1.3" && symbols proj/sub/c | grep -x "NOWHERE: 1.2" &&
	! grep "NOWHERE:1.99" "$R/proj/a,v" &&
	verify_all
'

test_expect_success 'rtag -r with a branch number sets the number as given on the files that have the branch' '
	trk rtag -r 1.2.2 BRNUM mod &&
	symbols proj/a | grep -x "BRNUM: 1.2.2" && ! grep BRNUM "$R/proj/b,v" &&
	trk rtag -r 1.2.2.1 BRREV mod &&
	symbols proj/a | grep -x "BRREV: 1.2.2.1"
'

test_expect_success 'W lines for existing tags; -F moves revision tags but never turns a branch tag into one' '
	trk rtag -r 1.1 OLD mod && trk rtag OLD mod >out &&
	cat >expect <<-\EOF &&
	W proj/a : OLD already exists on version 1.1 : NOT MOVING tag to version 1.3
	W proj/sub/c : OLD already exists on version 1.1 : NOT MOVING tag to version 1.2
	EOF
	test_cmp expect out &&
	trk rtag -F OLD mod >out && test_must_be_empty out &&
	symbols proj/a | grep -x "OLD: 1.3" &&
	trk rtag -b RB mod && grep "^	RB:1.3.0.2" "$R/proj/a,v" &&
	trk rtag -F RB mod >out &&
	grep -x "W proj/a : RB already exists on branch 1.3 : NOT MOVING tag to version 1.3" out &&
	grep "^	RB:1.3.0.2" "$R/proj/a,v" &&
	trk rtag -F -b RB mod >out && test_must_be_empty out &&
	grep "^	RB:1.3.0.4" "$R/proj/a,v" &&
	verify_all
'

test_expect_success 'the Attic: -r without -f reaches it, -a clears the tag there, -d removes it everywhere' '
	rcs -q -nREL:1.1 "$R/proj/Attic/gone,v" &&
	trk rtag -r REL INATTIC mod &&
	symbols proj/Attic/gone | grep -x "INATTIC: 1.1" &&
	trk rtag -f -r REL NOTATTIC mod && ! grep NOTATTIC "$R/proj/Attic/gone,v" &&
	trk rtag INATTIC mod && symbols proj/Attic/gone | grep -x "INATTIC: 1.1" &&
	trk rtag -a INATTIC mod &&
	! grep INATTIC "$R/proj/Attic/gone,v" && symbols proj/a | grep -x "INATTIC: 1.3" &&
	trk rtag -d REL mod >out 2>err &&
	test_must_be_empty out &&
	printf "trk rtag: Untagging proj\ntrk rtag: Untagging proj/sub\n" >expect && test_cmp expect err &&
	! grep -l "^	REL:" "$R/proj/a,v" "$R/proj/b,v" "$R/proj/sub/c,v" "$R/proj/Attic/gone,v" &&
	tail -1 "$R/TRKROOT/history" | grep "|D|REL|mod$" &&
	verify_all
'

test_expect_success 'the module tag program runs with the module and the tag, except with -n' '
	trk rtag PROG withprog >out &&
	grep -x -F "trk rtag: Executing $q$q$TEST_BIN/tagprog$q ${q}withprog$q ${q}PROG$q$q" out &&
	echo "tagprog withprog PROG" >expect && test_cmp expect tagprog.log &&
	trk rtag -n NOPROG withprog && test_cmp expect tagprog.log &&
	symbols proj/a | grep -x "NOPROG: 1.3"
'

test_expect_success 'taginfo sees the repository directory and the pairs; a refusal changes nothing' '
	cat >"$TEST_BIN/pretag" <<-\EOF &&
	#!/bin/sh
	echo "$*" >>"$HOME/pretag.log"
	test "$1" != BAD
	EOF
	chmod +x "$TEST_BIN/pretag" &&
	echo "DEFAULT $TEST_BIN/pretag" >"$R/TRKROOT/taginfo" &&
	trk -Q rtag -r 1.1 INFO mod &&
	cat >expect <<-EOF &&
	INFO add $R/proj a 1.1 b 1.1 gone 1.1
	INFO add $R/proj/sub c 1.1
	EOF
	test_cmp expect pretag.log &&
	test_must_fail trk rtag BAD mod 2>err &&
	grep "Pre-tag check failed" err && grep "correct the above errors first!" err &&
	! grep -l BAD "$R/proj/a,v" "$R/proj/sub/c,v" &&
	rm "$R/TRKROOT/taginfo"
'

test_expect_success 'refusals' '
	test_must_fail trk rtag ONLYTAG 2>err &&
	grep "^Usage: trk rtag \[-aflRnF\] \[-b\] \[-d\] \[-r rev|-D date\] tag modules...$" err &&
	test_must_fail trk rtag -c T mod 2>err && grep "^Usage: trk rtag" err &&
	test_must_fail trk rtag -Q T mod 2>err &&
	grep "\-q or -Q must be specified before \"rtag\"" err &&
	test_must_fail trk rtag -r 1.1 -D 2020-01-01 T mod 2>err &&
	grep "mutually exclusive" err &&
	test_must_fail trk rtag 9T mod 2>err && grep "must start with a letter" err &&
	test_must_fail trk rtag T nosuch 2>err && grep "cannot find module .nosuch. - ignored" err
'

test_done
