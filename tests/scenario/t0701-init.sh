#!/bin/bash
# init: a new repository with its administrative files, their revision
# files as the RCS tools read them, a second init that only completes,
# the rebuild of plain copies, and usage and errors.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
A=$R/TRKROOT
admin_files="checkoutlist commitinfo config editinfo loginfo modules notify rcsinfo taginfo trkwrappers verifymsg"

# tree_state DIR: every path under DIR, the revision files' modes, and
# every file's checksum.
tree_state() {
	(cd "$1" && find . | sort && find . -name "*,v" -print0 | sort -z | xargs -0 stat -c "%n %a" &&
	 find . -type f -print0 | sort -z | xargs -0 md5sum)
}

test_expect_success 'init on an empty root creates TRKROOT quietly' '
	trk -d "$R" init >out 2>err &&
	test_must_be_empty out && test_must_be_empty err &&
	(cd "$A" && ls -A) >actual &&
	{ for f in $admin_files; do echo "$f"; echo "$f,v"; echo ".#$f"; done
	  echo Emptydir; echo history; } | LC_ALL=C sort >expect &&
	LC_ALL=C sort actual >actual.sorted && test_cmp expect actual.sorted &&
	test_path_is_dir "$A/Emptydir"
'

test_expect_success 'the config text is exactly the default' '
	cat >expect <<-\EOF &&
	# Set this to "no" if pserver shouldn'"'"'t check system users/passwords
	#SystemAuth=no

	# Set `PreservePermissions'"'"' to `yes'"'"' to save file status information
	# in the repository.
	#PreservePermissions=no

	# Set `TopLevelAdmin'"'"' to `yes'"'"' to create a TRK directory at the top
	# level of the new working directory when using the `trk checkout'"'"'
	# command.
	#TopLevelAdmin=no
	EOF
	test_cmp expect "$A/config"
'

test_expect_success 'modes: history 0666, revision files and plain copies read-only' '
	test "$(stat -c %a "$A/history")" = 666 && test_must_be_empty "$A/history" &&
	for f in $admin_files; do
		test "$(stat -c %a "$A/$f,v")" = 444 &&
		test "$(stat -c %a "$A/$f")" = 444 || { echo "bad mode: $f"; return 1; }
	done
'

test_expect_success 'the RCS tools read every file init wrote' '
	for f in $admin_files; do
		rlog "$A/$f,v" >log || return 1
		grep "^head: 1.1\$" log && grep "^initial checkin\$" log &&
		grep "^total revisions: 1;" log &&
		co -q -p -r1.1 "$A/$f,v" >text && test_cmp "$A/.#$f" text &&
		test_cmp "$A/$f" text || { echo "bad: $f"; return 1; }
	done
'

test_expect_success 'the tables are explanations only: every line a comment' '
	for f in $admin_files; do
		test "$f" = config && continue
		! grep -v "^#" "$A/$f" || { echo "not a comment in $f"; return 1; }
	done
'

test_expect_success 'a second init succeeds and changes no text' '
	tree_state "$R" >before &&
	trk -d "$R" init >out 2>err &&
	test_must_be_empty out && test_must_be_empty err &&
	tree_state "$R" >after && test_cmp before after
'

test_expect_success 'a second init adds only what is missing; a removed history stays removed' '
	rm -f "$A/history" "$A/taginfo,v" "$A/taginfo" && rmdir "$A/Emptydir" &&
	chmod u+w "$A/notify" && echo "ALL mail %s" >"$A/notify" && rm -f "$A/notify,v" &&
	trk -d "$R" init &&
	test_path_is_missing "$A/history" && test_path_is_dir "$A/Emptydir" &&
	co -q -p "$A/taginfo,v" | grep "^# taginfo:" &&
	echo "ALL mail %s" >expect && co -q -p "$A/notify,v" >actual && test_cmp expect actual &&
	test_cmp expect "$A/notify"
'

test_expect_success 'init rebuilds the plain copies from newer revisions' '
	mkdir ws && printf "proj  -d projdir  proj\n" >ws/modules &&
	rcs -q -l "$A/modules,v" && ci -q -m"a module" ws/modules "$A/modules,v" &&
	old=$(stat -c %i "$A/modules") &&
	trk -d "$R" init &&
	printf "proj  -d projdir  proj\n" >expect && test_cmp expect "$A/modules" &&
	test "$(stat -c %i "$A/.#modules")" = "$old" &&
	grep "^# modules:" "$A/.#modules" &&
	! ls -A "$A" | grep -E "^\.#[0-9]+\$"
'

test_expect_success 'a checkoutlist rebuilt with the others names more files' '
	printf "extra\tcannot find %%s\nmissing\tno %%s here\n../escape\n" >ws/checkoutlist &&
	rcs -q -l "$A/checkoutlist,v" && ci -q -m"more" ws/checkoutlist "$A/checkoutlist,v" &&
	echo "extra text" >ws/extra && ci -q -t-x -m"x" ws/extra "$A/extra,v" &&
	trk -d "$R" init 2>err &&
	echo "extra text" >expect && test_cmp expect "$A/extra" &&
	grep "init: no missing here\$" err &&
	grep "warning: ../escape in checkoutlist names a file outside TRKROOT; ignored" err &&
	test_path_is_missing "$R/escape"
'

test_expect_success 'the new repository is checked out like any other' '
	mkdir co && (cd co && trk -d "$R" -q checkout TRKROOT) &&
	test_cmp "$A/config" co/TRKROOT/config &&
	grep "^/loginfo/1.1/" co/TRKROOT/TRK/Entries
'

test_expect_success 'init makes the root itself, not its parents' '
	mkdir new && trk -d "$TRASH_DIRECTORY/new/repo" init &&
	test_path_is_file new/repo/TRKROOT/modules,v &&
	test_must_fail trk -d "$TRASH_DIRECTORY/none/repo" init 2>err &&
	grep "cannot make directory $TRASH_DIRECTORY/none/repo" err && test_path_is_missing none
'

test_expect_success 'a file in the way of the root or of Emptydir is fatal' '
	: >plainfile &&
	test_must_fail trk -d "$TRASH_DIRECTORY/plainfile" init 2>err &&
	grep "init aborted" err &&
	mkdir r2 r2/TRKROOT && : >r2/TRKROOT/Emptydir &&
	test_must_fail trk -d "$TRASH_DIRECTORY/r2" init 2>err &&
	grep "cannot make directory Emptydir" err
'

test_expect_success 'init -n changes nothing' '
	trk -n -d "$TRASH_DIRECTORY/dry" init &&
	test_path_is_missing dry
'

test_expect_success 'usage: init takes no arguments' '
	test_expect_code 1 trk -d "$R" init extra 2>err &&
	grep "^Usage: trk init\$" err &&
	test_expect_code 1 trk -d "$R" init -x 2>err &&
	grep "^Usage: trk init\$" err &&
	test_expect_code 1 trk -H init 2>err && grep "^Usage: trk init\$" err
'

test_expect_success 'the umask of TRKUMASK applies to what init makes' '
	TRKUMASK=027 trk -d "$TRASH_DIRECTORY/masked" init &&
	test "$(stat -c %a masked/TRKROOT)" = 750 &&
	test "$(stat -c %a masked/TRKROOT/modules,v)" = 440 &&
	test "$(stat -c %a masked/TRKROOT/history)" = 666
'

test_done
