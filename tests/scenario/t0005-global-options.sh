#!/bin/bash
# The global options' effects on real commands: -q and -Q, -r and -w (and
# TRKREAD), -n, -l, -t, -T, and the TMPDIR/TRKROOT exports seen by a
# module program.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export TRKROOT

test_expect_success 'setup: a module made with the RCS tools' '
	mkdir -p $R/TRKROOT && : >$R/TRKROOT/history &&
	rcs_put proj/a.c "a one" "2020/01/01 00:00:00" &&
	rcs_put proj/sub/s.c "s one" "2020/01/01 00:00:00" &&
	trk checkout proj >out 2>err && test_path_is_file proj/a.c
'

test_expect_success '-q drops the directory messages, -Q the status letters too' '
	(cd proj && trk update >../out 2>../err) &&
	grep "Updating sub" err &&
	(cd proj && trk -q update >../out 2>../err) &&
	test_must_be_empty err &&
	rm proj/a.c &&
	(cd proj && trk -Q update >../out 2>../err) &&
	test_must_be_empty err && test_must_be_empty out && test_path_is_file proj/a.c
'

test_expect_success '-r and TRKREAD check files out read-only, -w writable' '
	mkdir ro && (cd ro && trk -r checkout proj >/dev/null 2>&1) &&
	test "$(stat -c %A ro/proj/a.c)" = "-r--r--r--" &&
	mkdir ro2 && (cd ro2 && TRKREAD=1 trk checkout proj >/dev/null 2>&1) &&
	test "$(stat -c %A ro2/proj/a.c)" = "-r--r--r--" &&
	mkdir rw && (cd rw && TRKREAD=1 trk -w checkout proj >/dev/null 2>&1) &&
	test "$(stat -c %A rw/proj/a.c)" = "-rw-r--r--"
'

test_expect_success '-n reports what update would do and changes nothing' '
	rcs_put proj/a.c "a two" "2020/02/01 00:00:00" &&
	cp proj/TRK/Entries entries.before && cp $R/TRKROOT/history history.before &&
	(cd proj && trk -n update >../out 2>/dev/null) &&
	grep "^U a.c\$" out &&
	echo "a one" >expect && test_cmp expect proj/a.c &&
	test_cmp entries.before proj/TRK/Entries &&
	test_cmp history.before $R/TRKROOT/history
'

test_expect_success '-l writes no history record; without it update does' '
	cp $R/TRKROOT/history history.before &&
	(cd proj && trk -l update >/dev/null 2>&1) &&
	test_cmp history.before $R/TRKROOT/history &&
	rcs_put proj/a.c "a three" "2020/03/01 00:00:00" &&
	(cd proj && trk update >/dev/null 2>&1) &&
	! test_cmp history.before $R/TRKROOT/history >/dev/null
'

test_expect_success '-t traces the changes to the disk on standard error' '
	rcs_put proj/a.c "a four" "2020/04/01 00:00:00" &&
	(cd proj && trk -t update >../out 2>../err) &&
	grep "^ -> " err && grep "notice: main loop with TRKROOT=$R\$" err
'

test_expect_success '-T names the temporary directory that programs see; TRKROOT is exported' '
	mkdir mytmp &&
	cat >$TRASH_DIRECTORY/envprog <<-\EOF_ &&
	#!/bin/sh
	echo "TMPDIR=$TMPDIR" >"$HOME/env.out"
	echo "TRKROOT=$TRKROOT" >>"$HOME/env.out"
	EOF_
	chmod +x $TRASH_DIRECTORY/envprog &&
	printf "withenv -o $TRASH_DIRECTORY/envprog proj\n" >$R/TRKROOT/modules &&
	mkdir wt && (cd wt && env -u TRKROOT trk -d "$R" -T "$TRASH_DIRECTORY/mytmp" checkout withenv >/dev/null 2>&1) &&
	grep "^TMPDIR=$TRASH_DIRECTORY/mytmp\$" env.out &&
	grep "^TRKROOT=$R\$" env.out
'

test_done
