#!/bin/bash
# Read locks of the walk: a reader waits for a writer's lock with its
# messages and finishes after the release; a dry run takes no lock; a
# reader stopped by a signal while it holds its lock leaves nothing behind.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
mkdir -p "$R/TRKROOT" "$R/proj" src wc/TRK
echo "$R" >wc/TRK/Root && echo proj >wc/TRK/Repository && : >wc/TRK/Entries

test_expect_success 'set up files with long histories' '
	(cd src && for n in 1 2 3 4 5 6 7 8; do
		seq 1 200 >f$n && ci -q -d"2001/01/01 00:00:00" -wbob -m"$(seq 1 5000)" -t-x -i f$n "$R/proj/f$n,v" >/dev/null 2>&1 &&
		co -q -p "$R/proj/f$n,v" >../wc/f$n && echo "/f$n/1.1/dummy//" >>../wc/TRK/Entries || return 1
	 done)
'

# wait_for FILE PATTERN: up to 10 seconds.
wait_for() {
	for i in $(seq 1 100); do
		grep -q "$2" "$1" 2>/dev/null && return 0
		sleep 0.1
	done
	return 1
}

test_expect_success 'a dry run takes no read lock and does not wait' '
	mkdir "$R/proj/#trk.lock" &&
	(cd wc && timeout 10 trk -n log >../out 2>../err) &&
	! grep waiting err && grep "^RCS file: " out &&
	rmdir "$R/proj/#trk.lock"
'

test_expect_success 'a reader waits for a write lock and finishes after its release' '
	mkdir "$R/proj/#trk.lock" && : >"$R/proj/#trk.wfl.otherhost.1" || return 1
	(cd wc && exec trk status >../out 2>../err) &
	pid=$!
	wait_for err "waiting for" &&
	grep "^trk status: \[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\] waiting for $(id -un)'"'"'s lock in $R/proj\$" err &&
	! grep "File:" out &&
	rm "$R/proj/#trk.wfl.otherhost.1" && rmdir "$R/proj/#trk.lock" &&
	wait $pid &&
	grep "^trk status: \[[0-9:]*\] obtained lock in $R/proj\$" err &&
	test $(grep -c "^File: " out) = 8 &&
	! ls -a "$R/proj" | grep "#trk"
'

# A reader blocked writing its output holds the read lock of the directory.
for sig in TERM INT; do
	test_expect_success "SIG$sig while a read lock is held leaves no lock behind" '
		rm -f fifo && mkfifo fifo || return 1
		(cd wc && exec perl -e '"'"'$SIG{INT}="DEFAULT"; $SIG{TERM}="DEFAULT"; exec @ARGV'"'"' trk log >../fifo 2>../err) &
		pid=$!
		exec 3<fifo &&
		for i in $(seq 1 100); do ls -a "$R/proj" | grep -q "#trk.rfl" && break; sleep 0.1; done &&
		ls -a "$R/proj" | grep "^#trk.rfl\." &&
		kill -'$sig' $pid && { wait $pid; test $? -ne 0; } &&
		exec 3<&- &&
		! ls -a "$R/proj" | grep "#trk" &&
		grep "received" err
	'
done

test_done
