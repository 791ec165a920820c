#!/bin/bash
# history: the records that checkout, export, update and release write,
# and the history command's reports, options and messages over them.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export TRKROOT
H=$R/TRKROOT/history
mkdir -p repo/TRKROOT repo/proj

# The report's times are the commands' own: shown as DATE here.
undate() {
	sed 's|^\(.\) [0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9] |\1 DATE |'
}
# rec TYPE HEXTIME USER DIR REPOS REV FILE: one record as the commands write it.
rec() {
	printf '%s%s|%s|%s|%s|%s|%s\n' "$@"
}

test_expect_success 'without a history file nothing is logged, and history says why' '
	rcs_put proj/a "1" && rcs_put proj/b "1" &&
	trk -Q checkout proj && test_path_is_missing "$H" &&
	test_must_fail trk history 2>err &&
	echo "trk [history aborted]: cannot open history file: $H: No such file or directory" >expect &&
	test_cmp expect err && rm -rf proj
'

test_expect_success 'an empty history file selects nothing' '
	: >"$H" && trk history >out 2>err && echo "No records selected." >expect &&
	test_cmp expect out && test_must_be_empty err
'

test_expect_success 'checkout and export write O and E records; -o lists the checkout' '
	trk -Q checkout proj &&
	rcs -q -nREL:1.1 "$R/proj/a,v" && rcs -q -nREL:1.1 "$R/proj/b,v" &&
	trk -Q export -r REL -d ex proj && test_path_is_file ex/a &&
	grep "^O[0-9a-f]\{8\}|$TEST_USER|~/\*0|proj||proj\$" "$H" &&
	grep "^E[0-9a-f]\{8\}|$TEST_USER|~/ex|proj|REL|ex\$" "$H" &&
	trk history | undate >out &&
	echo "O DATE +0000 $TEST_USER * =proj= ~/*" >expect && test_cmp expect out &&
	trk history -x E | undate >out &&
	echo "E DATE +0000 $TEST_USER [REL] proj =ex= ~/*" >expect && test_cmp expect out
'

test_expect_success 'update writes U, G, C and W records' '
	rcs_put proj/a "$(printf "top\nmid\nend")" && rcs_put proj/b "2" && rcs_put proj/c "1" &&
	(cd proj && trk -Q update && echo local >>a && test_tick a) &&
	rcs_put proj/a "$(printf "TOP\nmid\nend")" &&
	(cd proj && trk -Q update a) &&
	(cd proj && echo mine >b && test_tick b) && rcs_put proj/b "theirs" &&
	(cd proj && trk -Q update b 2>/dev/null) &&
	mkdir -p "$R/proj/Attic" && mv "$R/proj/c,v" "$R/proj/Attic/c,v" &&
	rcs -q -sdead "$R/proj/Attic/c,v" && (cd proj && trk -Q update c) &&
	trk history -x UGCW | undate >out &&
	cat >expect <<-EOF &&
	U DATE +0000 $TEST_USER 1.2 a proj == ~/proj
	U DATE +0000 $TEST_USER 1.2 b proj == ~/proj
	U DATE +0000 $TEST_USER 1.1 c proj == ~/proj
	G DATE +0000 $TEST_USER 1.3 a proj == ~/proj
	C DATE +0000 $TEST_USER 1.3 b proj == ~/proj
	W DATE +0000 $TEST_USER     c proj == ~/proj
	EOF
	test_cmp expect out
'

test_expect_success 'release writes an F record; -o then lists nothing' '
	rm -rf proj && trk -Q checkout proj &&
	echo y | trk release proj >/dev/null &&
	grep "^F[0-9a-f]\{8\}|$TEST_USER|~/proj|||proj\$" "$H" &&
	trk history >out && test_must_be_empty out &&
	trk history -x OF | undate >out &&
	cat >expect <<-EOF &&
	O DATE +0000 $TEST_USER * =proj= ~/*
	O DATE +0000 $TEST_USER * =proj= ~/*
	F DATE +0000 $TEST_USER   =proj= ~/*
	EOF
	test_cmp expect out
'

test_expect_success 'commit writes M, A and R records, rtag a T record' '
	trk -Q checkout -d wc2 proj &&
	(cd wc2 && echo more >>a && test_tick a && echo d >d && trk -Q add d &&
	 rm b && trk -Q remove b && trk -Q commit -m "three kinds" >/dev/null) &&
	trk -Q rtag REL2 proj && trk -Q rtag -d REL2 proj &&
	trk history -c | undate >out &&
	cat >expect <<-EOF &&
	M DATE +0000 $TEST_USER 1.4 a proj == ~/wc2
	R DATE +0000 $TEST_USER 1.4 b proj == ~/wc2
	A DATE +0000 $TEST_USER 1.1 d proj == ~/wc2
	EOF
	test_cmp expect out &&
	trk history -T | undate >out &&
	cat >expect <<-EOF &&
	T DATE +0000 $TEST_USER proj [REL2:A]
	T DATE +0000 $TEST_USER proj [REL2:D]
	EOF
	test_cmp expect out && rm -rf wc2
'

# A log of two users, written directly (times from 2020-03-04 05:06:16 UTC
# on, a minute apart): checkouts, commits, tags and updates.
test_expect_success 'a log of two users' '
	{
	rec O 5e5f3748 bob "~/work" proj "" proj
	rec M 5e5f3784 bob "~/work/*0" proj/sub 1.2 f.c
	rec M 5e5f3784 amy "/tmp/w/*0" proj 1.3 g.c
	rec A 5e5f37c0 bob "~/work/*0" proj 1.1 new.c
	rec T 5e5f37c0 amy /tmp A REL1 proj
	rec M 5e5f37fc bob "~/work/*0" proj 1.4 g.c
	rec R 5e5f3838 amy "/tmp/w/*0" proj 1.5 g.c
	rec U 5e5f3874 bob "~/x" proj 1.5 g.c
	rec O 5e5f38b0 amy "/tmp/w" lib "" lib
	} >log && cp log "$H"
'

# A table of reports over that log: options, then the expected lines.
while IFS='|' read -r opts expect; do
	test_expect_success "history $opts" "
		trk history $opts >out 2>err &&
		printf '$expect' >expect && test_cmp expect out && test_must_be_empty err
	"
done <<'EOF'
-a|O 03/04 05:12 +0000 amy * =lib=  /tmp/w\nO 03/04 05:06 +0000 bob * =proj= ~/work\n
-o -u amy|O 03/04 05:12 +0000 amy * =lib= /tmp/w\n
-c -a|M 03/04 05:07 +0000 amy 1.3 g.c   proj     == /tmp/w/proj\nM 03/04 05:09 +0000 bob 1.4 g.c   proj     == ~/work/proj\nR 03/04 05:10 +0000 amy 1.5 g.c   proj     == /tmp/w/proj\nA 03/04 05:08 +0000 bob 1.1 new.c proj     == ~/work/proj\nM 03/04 05:07 +0000 bob 1.2 f.c   proj/sub == ~/work/proj/sub\n
-c -a -l|R 03/04 05:10 +0000 amy 1.5 g.c   proj     == /tmp/w/proj\nA 03/04 05:08 +0000 bob 1.1 new.c proj     == ~/work/proj\nM 03/04 05:07 +0000 bob 1.2 f.c   proj/sub == ~/work/proj/sub\n
-c -u bob -u amy|M 03/04 05:07 +0000 amy 1.3 g.c   proj     == /tmp/w/proj\nR 03/04 05:10 +0000 amy 1.5 g.c   proj     == /tmp/w/proj\nM 03/04 05:09 +0000 bob 1.4 g.c   proj     == ~/work/proj\nA 03/04 05:08 +0000 bob 1.1 new.c proj     == ~/work/proj\nM 03/04 05:07 +0000 bob 1.2 f.c   proj/sub == ~/work/proj/sub\n
-c -a -D "2020-03-04 05:09 UTC"|M 03/04 05:09 +0000 bob 1.4 g.c proj == ~/work/proj\nR 03/04 05:10 +0000 amy 1.5 g.c proj == /tmp/w/proj\n
-T -a|T 03/04 05:08 +0000 amy proj [REL1:A]\n
-T -a -w|T 03/04 05:08 +0000 amy proj [REL1:A] {/tmp}\n
-x MU -u bob|M 03/04 05:07 +0000 bob 1.2 f.c proj/sub == ~/work/proj/sub\nM 03/04 05:09 +0000 bob 1.4 g.c proj     == ~/work/proj\nU 03/04 05:11 +0000 bob 1.5 g.c proj     == ~/x\n
-e -a -t REL|T 03/04 05:08 +0000 amy proj [REL1:A]\nM 03/04 05:09 +0000 bob 1.4 g.c  proj == ~/work/proj\nR 03/04 05:10 +0000 amy 1.5 g.c  proj == /tmp/w/proj\nU 03/04 05:11 +0000 bob 1.5 g.c  proj == ~/x\nO 03/04 05:12 +0000 amy *    =lib=  /tmp/w\n
-c -a -b new|A 03/04 05:08 +0000 bob 1.1 new.c proj == ~/work/proj\nM 03/04 05:09 +0000 bob 1.4 g.c   proj == ~/work/proj\nR 03/04 05:10 +0000 amy 1.5 g.c   proj == /tmp/w/proj\n
-c -a -f sub/f.c|M 03/04 05:07 +0000 bob 1.2 f.c proj/sub == ~/work/proj/sub\n
-c -a new.c|A 03/04 05:08 +0000 bob 1.1 new.c proj == ~/work/proj\n
-c -a -p proj/s|M 03/04 05:07 +0000 bob 1.2 f.c proj/sub == ~/work/proj/sub\n
-e -a -n lib|O 03/04 05:12 +0000 amy * =lib= /tmp/w\n
-T -a -z -0700|T 03/03 22:08 -0700 amy proj [REL1:A]\n
-T -a -z EST|T 03/04 00:08 EST amy proj [REL1:A]\n
-T -a -z lt|T 03/04 05:08 lt amy proj [REL1:A]\n
-c -a -t NOPE|No tag found: NOPE\n
-e -a -b nothing-like-it|No module, file or repository with: nothing-like-it\n
-c -u carl|No records selected.\n
EOF

test_expect_success 'history -m: the module and the records of its directory' '
	echo "libmod -d lib proj/sub" >"$R/TRKROOT/modules" &&
	rec O 5e5f38ec amy "/tmp/w" proj/sub "" libmod >>"$H" &&
	trk history -a -m libmod >out &&
	cat >expect <<-EOF &&
	M 03/04 05:07 +0000 bob 1.2 f.c    proj/sub =libmod= ~/work/proj/sub
	O 03/04 05:13 +0000 amy proj/sub =libmod= /tmp/w
	EOF
	test_cmp expect out && rm "$R/TRKROOT/modules" && cp log "$H"
'

test_expect_success 'history -r: since that revision of each file' '
	rcs_put proj/g.c "one" "2020-03-04 05:08:30Z" && rcs -q -nSTABLE:1.1 "$R/proj/g.c,v" &&
	trk history -c -a -r STABLE >out &&
	cat >expect <<-EOF &&
	M 03/04 05:07 +0000 bob 1.2 f.c   proj/sub == ~/work/proj/sub
	A 03/04 05:08 +0000 bob 1.1 new.c proj     == ~/work/proj
	M 03/04 05:09 +0000 bob 1.4 g.c   proj     == ~/work/proj
	R 03/04 05:10 +0000 amy 1.5 g.c   proj     == /tmp/w/proj
	EOF
	test_cmp expect out
'

test_expect_success 'the last since-option wins, with a warning' '
	trk history -c -a -t REL1 -D "2020-03-04 05:10:00 UTC" >out 2>err &&
	echo "trk history: date overriding rev/tag/backto" >expect && test_cmp expect err &&
	echo "R 03/04 05:10 +0000 amy 1.5 g.c proj == /tmp/w/proj" >expect && test_cmp expect out &&
	trk history -c -a -D 2020-01-01 -b x -r 1.1 -t REL1 2>err >/dev/null &&
	cat >expect <<-EOF &&
	trk history: backto overriding date/rev/tag
	trk history: rev overriding date/tag/backto
	trk history: tag overriding date/marker/file/repos
	EOF
	test_cmp expect err
'

test_expect_success 'refused options' '
	test_must_fail trk history -c -o 2>err &&
	echo "trk [history aborted]: Only one report type allowed from: \"-Tcomxe\"." >expect &&
	test_cmp expect err &&
	test_must_fail trk history -x MP 2>err &&
	echo "trk [history aborted]: P is not a valid report type" >expect && test_cmp expect err &&
	test_must_fail trk history -D "not a date" 2>err &&
	echo "trk [history aborted]: Can'"'"'t parse date/time: not a date" >expect &&
	test_cmp expect err &&
	trk history -T -a -z Mars >out 2>err &&
	echo "trk history: Mars is not a known time zone" >expect && test_cmp expect err &&
	echo "T 03/04 05:08 +0000 amy proj [REL1:A]" >expect && test_cmp expect out &&
	test_must_fail trk history -k 2>err && grep "^Usage: trk history" err
'

test_expect_success 'a record longer than any read block is read whole' '
	long=$(printf "%0300000d" 0 | tr 0 n) &&
	{ rec M 5e5f3748 bob /w proj 1.1 "$long"; rec M 5e5f3784 bob /w proj 1.2 short; } >"$H" &&
	trk history -c -a -f short >out &&
	echo "M 03/04 05:07 +0000 bob 1.2 short proj == /w" >expect && test_cmp expect out &&
	trk history -c -a >out && test $(wc -l <out) = 2 &&
	{ echo "M 03/04 05:06 +0000 bob 1.1 $long proj == /w" &&
	  echo "M 03/04 05:07 +0000 bob 1.2 short$(printf "%299995s" "") proj == /w"; } >expect &&
	test_cmp expect out
'

test_expect_success 'history -X reads another file' '
	cp log other && : >"$H" &&
	trk history -T -a -X other >out &&
	echo "T 03/04 05:08 +0000 amy proj [REL1:A]" >expect && test_cmp expect out
'

test_done
