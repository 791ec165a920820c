#!/bin/bash
# A signal ends the run with a message naming it, through the handlers the
# driver registers before it reads the command's ~/.trkrc line. A FIFO as
# ~/.trkrc holds the driver in that second read, where it is signalled.
. "$(dirname "$0")/lib.sh"

mkdir -p repo/TRKROOT
R=$TRASH_DIRECTORY/repo

# Starts trk with ~/.trkrc a FIFO, lets the first read (global options)
# pass, and waits until the second open blocks; leaves the pid in trk_pid.
start_blocked_trk() {
	rm -f .trkrc && mkfifo .trkrc || return 1
	trk -d "$R" update 2>err &
	trk_pid=$!
	echo "# nothing for trk" >.trkrc || return 1
	for i in $(seq 1 100); do
		test "$(cat /proc/$trk_pid/wchan 2>/dev/null)" = wait_for_partner && return 0
		sleep 0.05
	done
	echo "trk did not block in its second read of ~/.trkrc" >&2
	return 1
}

# The kernel names the wait of an open FIFO only where it reports wchan.
if test -r /proc/self/wchan && command -v mkfifo >/dev/null; then
	test_set_prereq WCHAN
fi

test_expect_success WCHAN 'each handled signal is named and ends the run with status 1' '
	while read sig name; do
		start_blocked_trk &&
		kill -$sig $trk_pid &&
		{ wait $trk_pid; test $? -eq 1; } &&
		echo "trk [update aborted]: received $name signal" >expect &&
		test_cmp expect err || { kill -9 $trk_pid 2>/dev/null; return 1; }
	done <<-\EOF_
	HUP hangup
	INT interrupt
	QUIT quit
	PIPE broken pipe
	TERM termination
	EOF_
'

test_done
