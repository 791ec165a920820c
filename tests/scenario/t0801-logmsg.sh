#!/bin/bash
# Log messages through the real commands: the editor session of import and
# commit (templates, the TRK: block, the prompt), verifymsg refusing, and
# the loginfo feed with its arguments and failures.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
A=$R/TRKROOT
T=$TRASH_DIRECTORY
TRKROOT=$R
export TRKROOT

# set_table NAME: the trigger table NAME gets standard input.
set_table() {
	chmod u+w "$A/$1" && cat >"$A/$1"
}

# The scripted editor: call N saves what it was shown in $T/shown.N; with
# $T/text.N present it writes that and moves the file's time forward (no
# sleeping), else it leaves like a user who did not save.
cat >"$TEST_BIN/ed" <<EOF
#!/bin/sh
n=\$(( \$(cat "$T/ed.count" 2>/dev/null || echo 0) + 1 ))
echo \$n >"$T/ed.count"
cp "\$1" "$T/shown.\$n"
if test -f "$T/text.\$n"; then
	cat "$T/text.\$n" >"\$1" && touch -d "@\$(( \$(date +%s) + 100 ))" "\$1"
fi
EOF
# A loginfo filter that records its arguments (one a line) and its input.
cat >"$TEST_BIN/logrec" <<EOF
#!/bin/sh
: >"$T/log.args"
for a in "\$@"; do printf '%s\n' "\$a" >>"$T/log.args"; done
cat >"$T/log.in"
EOF
cat >"$TEST_BIN/needs-bug" <<EOF
#!/bin/sh
grep -q '^Bug: [0-9]' "\$1"
EOF
chmod +x "$TEST_BIN/ed" "$TEST_BIN/logrec" "$TEST_BIN/needs-bug"

# change FILE LINE: appends LINE and gives FILE a fresh time stamp in the
# past (commit waits until the clock passes the newest time stamp it
# registers, so a future one would make it wait). The clock lives in a
# file, so subshells share it.
change() {
	local n=$(( $(cat "$T/clock" 2>/dev/null || echo 0) + 1 ))
	echo $n >"$T/clock" &&
	printf '%s\n' "$2" >>"$1" && touch -d "@$(( $(date +%s) - 100000 + n ))" "$1"
}

# no_temp_files: the temporary directory holds nothing.
no_temp_files() {
	test -z "$(ls -A "$TMPDIR")" || { ls -la "$TMPDIR"; return 1; }
}

# ed_reset: the next editor call is call 1 again.
ed_reset() {
	rm -f "$T"/ed.count "$T"/shown.* "$T"/text.*
}

dashes="TRK: ----------------------------------------------------------------------"
host=$(uname -n)

test_expect_success 'set-up: a repository with templates and loginfo' '
	trk init &&
	printf "Bug:\nReviewed-by:\n" >"$T/template" &&
	echo "DEFAULT $T/template" | set_table rcsinfo &&
	echo "ALL $TEST_BIN/logrec %{sVv}" | set_table loginfo &&
	mkdir src src/sub && echo a >src/a.c && echo b >src/sub/b.c
'

test_expect_success 'import without -m: the editor shows the template and the TRK: block' '
	ed_reset && printf "Vendor drop 1.\nTRK: mine\n" >"$T/text.1" &&
	(cd src && TRKEDITOR=ed trk import proj V R1 >../out) &&
	cat >expect <<-EOF &&

	Bug:
	Reviewed-by:
	$dashes
	TRK: Enter Log.  Lines beginning with \`TRK:'"'"' are removed automatically
	TRK: 
	$dashes
	EOF
	test_cmp expect "$T/shown.1" &&
	rlog -r1.1.1.1 "$R/proj/a.c,v" >log && grep -x "Vendor drop 1." log &&
	! grep "TRK: mine" log
'

test_expect_success 'import feeds loginfo the title, the message and its report' '
	echo "proj - Imported sources" >expect && test_cmp expect "$T/log.args" &&
	head -5 "$T/log.in" >actual &&
	printf "Update of %s\nIn directory %s:%s\n\nLog Message:\nVendor drop 1.\n" \
		"$R/proj" "$host" "$T/src" >expect &&
	test_cmp expect actual &&
	sed -n "/^Status:/,\$p" "$T/log.in" >status &&
	grep "^Vendor Tag:	V\$" status && grep "^N proj/a.c\$" status &&
	grep "^N proj/sub/b.c\$" status
'

test_expect_success 'a refused verifymsg stops the import before any file is written' '
	echo "DEFAULT $TEST_BIN/needs-bug" | set_table verifymsg &&
	(cd src && test_must_fail trk import -m "no reference" other V R1 2>../err) &&
	grep "import aborted\]: Message verification failed" err &&
	test_path_is_missing "$R/other/a.c,v" &&
	(cd src && trk import -m "Bug: 7" other V R1 >/dev/null) &&
	test_path_is_file "$R/other/a.c,v" &&
	echo "DEFAULT true" | set_table verifymsg
'

test_expect_success 'commit with the editor: Committing in, the file list, template once' '
	trk checkout proj >/dev/null 2>&1 &&
	change proj/a.c a2 && change proj/sub/b.c b2 &&
	ed_reset && printf "Two files.\n" >"$T/text.1" && printf "Two files.\n" >"$T/text.2" &&
	(cd proj && TRKEDITOR=ed trk commit >../out 2>&1) &&
	grep -x "TRK: Committing in \." "$T/shown.1" &&
	grep -x "TRK: Modified Files:" "$T/shown.1" && grep -x "TRK: 	a.c " "$T/shown.1" &&
	grep -x "Bug:" "$T/shown.1" &&
	grep -x "TRK: Committing in sub" "$T/shown.2" && grep -x "TRK: 	b.c " "$T/shown.2" &&
	! grep "Bug:" "$T/shown.2" &&
	rlog -r1.2 "$R/proj/sub/b.c,v" | grep -x "Two files." &&
	echo "proj/sub b.c,1.1.1.1,1.2" >expect && test_cmp expect "$T/log.args" &&
	grep -x "Modified Files:" "$T/log.in" && grep -x "	b.c " "$T/log.in"
'

prompt="Action: (continue) "

test_expect_success 'leaving the editor without saving asks; Enter commits the text as it is' '
	: | set_table rcsinfo &&
	change proj/a.c a3 && ed_reset &&
	(cd proj && echo | TRKEDITOR=ed trk commit -l >../out 2>../err) &&
	grep -x "Log message unchanged or not specified" out &&
	grep "^a)bort, c)ontinue, e)dit, !)reuse this message unchanged for remaining dirs\$" out &&
	rlog -r1.3 "$R/proj/a.c,v" | grep -x "\*\*\* empty log message \*\*\*"
'

test_expect_success 'the prompt: a aborts, end of input aborts, e edits again' '
	change proj/a.c a4 && ed_reset &&
	(cd proj && export TRKEDITOR=ed && echo a | test_must_fail trk commit -l >../out 2>../err) &&
	grep "commit aborted\]: aborted by user" err &&
	(cd proj && export TRKEDITOR=ed && test_must_fail trk commit -l </dev/null >../out 2>../err) &&
	grep "cannot read from stdin" err && grep "commit aborted\]: aborting" err &&
	rlog -h "$R/proj/a.c,v" | grep "^head: 1.3\$" &&
	ed_reset && printf "Second try.\n" >"$T/text.2" &&
	(cd proj && echo e | TRKEDITOR=ed trk commit -l >../out 2>../err) &&
	test "$(cat "$T/ed.count")" = 2 &&
	rlog -r1.4 "$R/proj/a.c,v" | grep -x "Second try." &&
	no_temp_files
'

test_expect_success 'an editinfo program stands in for the editor' '
	change proj/a.c a5 && ed_reset &&
	echo "DEFAULT $TEST_BIN/ed" | set_table editinfo &&
	printf "edited by editinfo\n" >"$T/text.1" &&
	(cd proj && trk commit -l >/dev/null 2>&1) &&
	rlog -r1.5 "$R/proj/a.c,v" | grep -x "edited by editinfo" &&
	: | set_table editinfo
'

test_expect_success 'names with quotes and shell words reach loginfo as one argument' '
	(cd proj && echo q >"it'"'"'s \$(touch pwned)" && trk add "it'"'"'s \$(touch pwned)" 2>/dev/null &&
	 trk commit -m "Add a file." >/dev/null 2>&1) &&
	printf "%s\n" "proj it'"'"'s \$(touch pwned),NONE,1.1" >expect &&
	test_cmp expect "$T/log.args" &&
	test_path_is_missing pwned && test_path_is_missing proj/pwned
'

test_expect_success 'a failing or non-reading loginfo filter is a warning; the commit stands' '
	echo "ALL exit 3" | set_table loginfo &&
	change proj/a.c a6 && (cd proj && trk commit -m six a.c >../out 2>../err) &&
	grep "commit: log filter exited with status 3: exit 3" err &&
	rlog -h "$R/proj/a.c,v" | grep "^head: 1.6\$" &&
	echo "ALL true" | set_table loginfo &&
	head -c 600000 /dev/zero | tr "\\0" x >big &&
	change proj/a.c a7 && (cd proj && trk commit -F ../big a.c >../out 2>../err) &&
	grep "commit: cannot write to log filter: true: Broken pipe" err &&
	rlog -h "$R/proj/a.c,v" | grep "^head: 1.7\$" &&
	: | set_table loginfo
'

test_expect_success 'a signal during the editor session leaves no temporary file' '
	cat >"$TEST_BIN/ed-kill" <<-\EOF &&
	#!/bin/sh
	kill -TERM $PPID
	EOF
	chmod +x "$TEST_BIN/ed-kill" &&
	change proj/a.c a8 &&
	(cd proj && export TRKEDITOR=ed-kill && test_must_fail trk commit a.c >../out 2>../err) &&
	no_temp_files &&
	rlog -h "$R/proj/a.c,v" | grep "^head: 1.7\$" &&
	! find "$R" -name "#trk.*" | grep .
'

test_done
