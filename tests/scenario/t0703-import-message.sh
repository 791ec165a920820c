#!/bin/bash
# import's log message and triggers: the editor session (a scripted editor,
# a template, the prompt when nothing was written, at end of input), a
# verifymsg program that refuses, and loginfo receiving the report.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export TRKROOT

# An editor that keeps what it was shown, writes a message and moves the
# file's time forward (instead of sleeping until the clock moves).
cat >"$TEST_BIN/msg-editor" <<'EOF'
#!/bin/sh
cp "$1" "$HOME/shown"
{ echo "message from the editor"; cat "$HOME/shown"; } >"$1"
touch -d "@$(($(date +%s) + 1000))" "$1"
EOF
# An editor that only looks.
cat >"$TEST_BIN/look-editor" <<'EOF'
#!/bin/sh
cp "$1" "$HOME/shown"
EOF
# A loginfo filter that records its arguments and its input.
cat >"$TEST_BIN/logger" <<'EOF'
#!/bin/sh
{ echo "ARGS: $*"; cat; } >>"$HOME/loginfo.out"
EOF
# A verifymsg program that wants a bug number.
cat >"$TEST_BIN/need-bug" <<'EOF'
#!/bin/sh
grep -q "^BUG-[0-9]" "$1" || { echo "no bug number" >&2; exit 1; }
EOF
chmod +x "$TEST_BIN/msg-editor" "$TEST_BIN/look-editor" "$TEST_BIN/logger" "$TEST_BIN/need-bug"

# table NAME TEXT: the plain copy of TRKROOT/NAME holds TEXT.
table() {
	chmod u+w "$R/TRKROOT/$1" && printf "%s\n" "$2" >"$R/TRKROOT/$1"
}

test_expect_success 'setup: a repository, a vendor tree and a loginfo filter' '
	trk init &&
	mkdir -p v1/sub && echo a >v1/a.c && echo b >v1/sub/b.c &&
	table loginfo "ALL $TEST_BIN/logger %s"
'

test_expect_success 'the editor gives the message; its TRK: lines are dropped' '
	(cd v1 && TRKEDITOR=msg-editor trk import proj V R1 >../out 2>../err) &&
	grep "^N proj/a.c\$" out &&
	cat >expect <<-\EOF &&

	TRK: ----------------------------------------------------------------------
	TRK: Enter Log.  Lines beginning with `TRK:'"'"' are removed automatically
	TRK: 
	TRK: ----------------------------------------------------------------------
	EOF
	test_cmp expect shown &&
	rlog -r1.1.1.1 "$R/proj/a.c,v" | sed -n "/^date:/,/^=====/p" | sed 1d >actual &&
	printf "message from the editor\n\n=============================================================================\n" >expect &&
	test_cmp expect actual
'

test_expect_success 'loginfo receives the message and the report' '
	cat >expect <<-EOF &&
	ARGS: proj - Imported sources
	Update of $R/proj
	In directory $(hostname):$TRASH_DIRECTORY/v1

	Log Message:
	message from the editor


	Status:

	Vendor Tag:	V
	Release Tags:	R1
	EOF
	printf "\t\t\n" >>expect &&
	(cd v1 && trk import -m "second" proj V R2 >../out2) &&
	grep "^U proj/a.c\$" out2 &&
	sed -n "/^ARGS/,/^Release Tags/p" loginfo.out | head -12 >actual &&
	sed -n 13p loginfo.out >>actual &&
	test_cmp expect actual &&
	sed -n "/^Release Tags/,/^ARGS/p" loginfo.out | sed "1,2d" | sed "/^ARGS/,\$d" >report &&
	grep "^N proj/a.c\$" report && grep "^N proj/sub/b.c\$" report &&
	tail -3 report >actual && printf "\nNo conflicts created by this import\n\n" >expect &&
	test_cmp expect actual
'

test_expect_success 'the loginfo report carries conflicts and the merge advice' '
	rm -f loginfo.out &&
	rcs -q -b "$R/proj/a.c,v" && rcs -q -l1.1 "$R/proj/a.c,v" && mkdir ws && echo local >ws/a.c &&
	ci -q -r1.2 -m"trunk" ws/a.c "$R/proj/a.c,v" &&
	echo a2 >v1/a.c && (cd v1 && trk import -m "third" proj V R3 >../out) &&
	grep "^C proj/a.c\$" loginfo.out &&
	grep "^1 conflicts created by this import.\$" loginfo.out &&
	grep "^	trk checkout -jV:yesterday -jV proj\$" loginfo.out
'

test_expect_success 'a template from rcsinfo is put into the editor file' '
	printf "BUG-\nReviewed by:\n" >template &&
	table rcsinfo "DEFAULT $TRASH_DIRECTORY/template" &&
	mkdir v2 && echo x >v2/x &&
	(cd v2 && TRKEDITOR=msg-editor trk import templ V R1 >../out) &&
	head -3 shown >actual && printf "\nBUG-\nReviewed by:\n" >expect && test_cmp expect actual &&
	rlog -r1.1.1.1 "$R/templ/x,v" | grep "^Reviewed by:\$"
'

test_expect_success 'a verifymsg program that refuses stops the import before anything is written' '
	table verifymsg "DEFAULT need-bug" &&
	mkdir v3 && echo y >v3/y &&
	(cd v3 && test_must_fail trk import -m "no number" verified V R1 >../out 2>../err) &&
	grep "Message verification failed" err && test_path_is_missing "$R/verified" &&
	(cd v3 && trk -Q import -m "BUG-12 fixed" verified V R1) &&
	test_path_is_file "$R/verified/y,v"
'

test_expect_success 'an unchanged message brings the prompt; end of input aborts' '
	table rcsinfo "" && table verifymsg "" &&
	mkdir v4 && echo z >v4/z &&
	(cd v4 && test_must_fail env TRKEDITOR=look-editor trk import prompted V R1 >../out 2>../err </dev/null) &&
	grep "^Log message unchanged or not specified\$" out &&
	grep "^a)bort, c)ontinue, e)dit, !)reuse this message unchanged for remaining dirs\$" out &&
	grep "cannot read from stdin" err && grep "aborting" err &&
	test_path_is_missing "$R/prompted"
'

test_expect_success 'at the prompt: a aborts, c goes on with the empty message' '
	(cd v4 && echo a | test_must_fail env TRKEDITOR=look-editor trk import prompted V R1 >../out 2>../err) &&
	grep "aborted by user" err && test_path_is_missing "$R/prompted" &&
	(cd v4 && echo c | TRKEDITOR=look-editor trk import prompted V R1 >../out 2>../err) &&
	grep "^Action: (continue) N prompted/z\$" out && test_path_is_file "$R/prompted/z,v"
'

test_expect_success 'without an editor and without -m the import is refused' '
	mkdir v5 && echo w >v5/w &&
	(cd v5 && test_must_fail trk -e "" import noed V R1 2>../err) &&
	grep "no editor defined, must use -e or -m" err && test_path_is_missing "$R/noed"
'

test_done
