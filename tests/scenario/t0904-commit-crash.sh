#!/bin/bash
# Crash safety of commit. A commit of a large file killed with SIGKILL
# before, during and after the revision file is written leaves it as it
# was or complete, and once the killed process's locks are cleared by hand
# the next commit goes through. A commit that fails in a way it sees (a
# signal, a full disk) leaves no comma-named file, no lock and no
# half-added revision file, and changes nothing.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-commit.sh"

R=$TRASH_DIRECTORY/repo

# clear_stale: what a user removes after a SIGKILL (no handler ran).
clear_stale() {
	find "$R" -name "#trk.lock" -type d -exec rmdir {} + 2>/dev/null
	find "$R" \( -name "#trk.wfl.*" -o -name "#trk.rfl.*" -o -name ",*," \) -exec rm -f {} +
	no_locks "$R"
}

# wait_for_file FILE PID: until FILE exists (true) or PID is gone (false).
wait_for_file() {
	while kill -0 "$2" 2>/dev/null; do
		test -e "$1" && return 0
	done
	test -e "$1"
}

# kill_commit_at FILE SIG: a commit in wc, signalled with SIG as soon as
# FILE appears; fails if the commit ended first.
kill_commit_at() {
	(cd wc && exec trk -Q commit -m "big change" >../out 2>../err) &
	pid=$!
	if wait_for_file "$1" $pid; then
		kill -$2 $pid
		wait $pid
		return 0
	fi
	wait $pid
	echo "the commit ended before $1 appeared"
	return 1
}

test_expect_success 'set up a large file under version control' '
	trk -d "$R" init && mkdir "$R/proj" &&
	seq -f "line %g of a large file" 1 800000 >big.1 && mkdir -p ws && cp big.1 ws/big &&
	ci -q -t-d -mfirst -wtester ws/big "$R/proj/big,v" && rcs_put proj/small "s1" &&
	trk -Q -d "$R" checkout -d wc proj && cmp big.1 wc/big &&
	cp "$R/proj/big,v" big,v.1 && { cat big.1; echo "appended"; } >big.2
'

test_expect_success 'SIGKILL while commitinfo runs: the revision file is as it was' '
	cat >slow-check <<-EOF &&
	#!/bin/sh
	echo \$\$ >"$TRASH_DIRECTORY/check.pid"
	exec sleep 30
	EOF
	chmod +x slow-check && echo "DEFAULT $TRASH_DIRECTORY/slow-check" >"$R/TRKROOT/commitinfo" &&
	cp big.2 wc/big && tick wc/big &&
	kill_commit_at check.pid KILL && kill $(cat check.pid) &&
	cmp big,v.1 "$R/proj/big,v" && : >"$R/TRKROOT/commitinfo" &&
	test_path_is_dir "$R/proj/#trk.lock" && clear_stale
'

test_expect_success 'SIGKILL while the new revision file is written: as it was' '
	kill_commit_at "$R/proj/,big," KILL &&
	cmp big,v.1 "$R/proj/big,v" && test_path_is_file "$R/proj/,big," &&
	clear_stale && grep "^/big/1.1/" wc/TRK/Entries
'

test_expect_success 'after the SIGKILLs, with the locks cleared, the commit goes through' '
	(cd wc && trk -Q commit -m "big change") &&
	rlog -h "$R/proj/big,v" | grep "^head: 1.2\$" &&
	co -q -p "$R/proj/big,v" | cmp - big.2 && rev_text "$R/proj/big,v" 1.1 | cmp - big.1 &&
	grep "^/big/1.2/" wc/TRK/Entries && no_locks "$R"
'

test_expect_success 'SIGKILL after the check-in (in Checkin.prog): the revision file is complete' '
	cat >slow-prog <<-EOF &&
	#!/bin/sh
	echo \$\$ >"$TRASH_DIRECTORY/prog.pid"
	exec sleep 30
	EOF
	chmod +x slow-prog && echo "$TRASH_DIRECTORY/slow-prog" >wc/TRK/Checkin.prog &&
	{ cat big.2; echo "third"; } >big.3 && cp big.3 wc/big && tick wc/big &&
	kill_commit_at prog.pid KILL && kill $(cat prog.pid) && rm wc/TRK/Checkin.prog &&
	co -q -p "$R/proj/big,v" | cmp - big.3 && clear_stale &&
	(cd wc && trk -Q commit -m again && trk -q status big) | grep "Status: Up-to-date"
'

test_expect_success 'SIGKILL at other moments: always as it was or complete' '
	rev=3 && for delay in 0.05 0.15 0.3 0.6; do
		{ cat big.$rev; echo "step $delay"; } >big.next && cp big.next wc/big && tick wc/big &&
		cp "$R/proj/big,v" big,v.before || return 1
		(cd wc && exec trk -Q commit -m "at $delay" >/dev/null 2>&1) &
		pid=$!
		sleep $delay; kill -KILL $pid 2>/dev/null; wait $pid
		if cmp -s big,v.before "$R/proj/big,v"; then
			echo "$delay: as it was"
		else
			co -q -p "$R/proj/big,v" | cmp - big.next && rcs_readback "$R/proj/big,v" &&
			echo "$delay: complete" || return 1
		fi
		clear_stale || return 1
		# A kill between the rename and the new entry leaves an entry
		# one revision behind: an update brings it level.
		(cd wc && { trk -Q commit -m "after $delay" 2>../err || { trk -Q update big && trk -Q commit -m "after $delay"; }; }) &&
		co -q -p "$R/proj/big,v" | cmp - big.next &&
		(cd wc && trk -q status big) | grep "Status: Up-to-date" || return 1
		cp big.next big.$rev
	done
'

test_expect_success 'a SIGTERM while the revision file is written removes the lock file' '
	cp "$R/proj/big,v" big,v.before && { cat big.3; echo "term"; } >wc/big && tick wc/big &&
	kill_commit_at "$R/proj/,big," TERM &&
	cmp big,v.before "$R/proj/big,v" && no_locks "$R" &&
	grep "received" err
'

test_expect_success 'a SIGTERM during an added file'"'"'s first check-in leaves no half-added file' '
	cp big.1 wc/bigadd && (cd wc && trk -Q add bigadd) &&
	kill_commit_at "$R/proj/,bigadd," TERM &&
	test_path_is_missing "$R/proj/bigadd,v" && no_locks "$R" && grep "^/bigadd/0/" wc/TRK/Entries &&
	(cd wc && trk -Q commit -m "new" bigadd) && rcs_readback "$R/proj/bigadd,v" &&
	co -q -p "$R/proj/bigadd,v" | cmp - big.1
'

# A small file system for the repository, when this machine lets us mount one.
mkdir small
if test_have_prereq ROOT && mount -t tmpfs -o size=2m tmpfs small 2>/dev/null; then
	test_set_prereq SMALLFS
fi

test_expect_success SMALLFS 'a full disk during commit is reported and changes nothing' '
	S=$TRASH_DIRECTORY/small/repo && trk -d "$S" init && mkdir "$S/proj" &&
	seq -f "%g some text to fill the space" 1 40000 >fill && mkdir -p ws2 && cp fill ws2/fill &&
	ci -q -t-d -mfirst -wtester ws2/fill "$S/proj/fill,v" &&
	trk -Q -d "$S" checkout -d swc proj &&
	tree_state "$S" >before && cp swc/TRK/Entries entries.before &&
	echo more >>swc/fill && tick swc/fill &&
	(cd swc && test_must_fail trk -Q commit -m full >../out 2>../err) &&
	grep "No space left on device" err &&
	tree_state "$S" >after && test_cmp before after && no_locks "$S" &&
	test_cmp entries.before swc/TRK/Entries &&
	cp fill swc/big2 && (cd swc && trk -Q add big2 && test_must_fail trk -Q commit -m full big2 2>../err) &&
	grep "No space left on device\|out of space" err &&
	test_path_is_missing "$S/proj/big2,v" && no_locks "$S" &&
	tree_state "$S" >after && test_cmp before after
'

test_expect_success SMALLFS 'unmount the small file system' '
	umount small
'

test_expect_success 'the RCS tools read back every revision file' '
	rcs_readback_tree "$R" && no_locks "$R"
'

test_done
