#!/bin/bash
# The password-server method against a scripted server on a loopback
# address: the handshake lines, acceptance, the refusals, and a traffic log
# that never holds the scrambled password.
. "$(dirname "$0")/lib.sh"

PSERVER=$TEST_DIRECTORY/t12-pserver.py
# Roots carry no port: the client takes 2401, so the server listens on an
# address of the loopback range that no other test uses.
ADDR=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
ROOT=":pserver:bob@$ADDR:/repo"
PORT=2401

# serve N: starts the scripted server for N connections, waits until it listens.
serve() {
	rm -rf pd && mkdir pd && printf "%b" "$REPLY_TEXT" >pd/reply || return 1
	python3 "$PSERVER" "$ADDR" $PORT "$PWD/pd" "$1" >pd/server.out 2>&1 &
	server_pid=$!
	for _ in $(seq 100); do
		test -f pd/ready && return 0
		kill -0 $server_pid 2>/dev/null || return 1
		sleep 0.05
	done
	return 1
}

finish() {
	wait $server_pid
}

if python3 -c "import socket,sys; s=socket.socket(); s.bind((sys.argv[1], $PORT))" "$ADDR" 2>/dev/null; then
	test_set_prereq LOOPBACK
else
	say "# skipping: cannot listen on $ADDR:$PORT here"
fi

test_expect_success LOOPBACK 'without a stored password the empty one is sent; a refusal says so' '
	REPLY_TEXT="I HATE YOU\n" && serve 1 &&
	test_must_fail trk -d "$ROOT" checkout proj >out 2>&1 &&
	finish &&
	printf "BEGIN AUTH REQUEST\n/repo\nbob\nA\nEND AUTH REQUEST\n" >expect &&
	test_cmp expect pd/auth.log.1 &&
	grep "authorization failed: server $ADDR rejected access" out &&
	grep "used empty password; try \"trk login\" with a real password" out
'

test_expect_success LOOPBACK 'a stored password is sent scrambled; the log starts after the handshake' '
	echo "$ROOT Ahidden" >.trkpass &&
	echo ":pserver:bob@$ADDR:/repo2 Aother" >>.trkpass &&
	REPLY_TEXT="E welcome\nI LOVE YOU\n" && serve 1 &&
	printf "M served\nok\n" >pd/responses.1 &&
	TRK_CLIENT_LOG=$PWD/log trk -d "$ROOT" checkout proj >out 2>err &&
	finish &&
	printf "BEGIN AUTH REQUEST\n/repo\nbob\nAhidden\nEND AUTH REQUEST\n" >expect &&
	test_cmp expect pd/auth.log.1 &&
	grep -x served out && grep -x welcome err &&
	head -n 1 log.in >first && echo "Root /repo" >expect && test_cmp expect first &&
	! grep -a "hidden" log.in log.out &&
	! grep -a "AUTH" log.in log.out &&
	test "$(stat -c %a .trkpass)" = 600
'

test_expect_success LOOPBACK 'an error line is shown and ends the attempt' '
	REPLY_TEXT="E first\nerror 0 no such user bob\n" && serve 1 &&
	test_must_fail trk -d "$ROOT" checkout proj >out 2>&1 &&
	finish &&
	grep -x first out && grep -x "no such user bob" out &&
	grep "rejected access" out && ! grep "empty password" out
'

test_expect_success LOOPBACK 'an unrecognized reply is fatal' '
	REPLY_TEXT="HELLO THERE\n" && serve 1 &&
	test_must_fail trk -d "$ROOT" checkout proj >out 2>&1 &&
	finish &&
	grep "unrecognized auth response from $ADDR: HELLO THERE" out
'

test_expect_success LOOPBACK 'a server that closes early is reported' '
	REPLY_TEXT="" && serve 1 &&
	test_must_fail trk -d "$ROOT" checkout proj >out 2>&1 &&
	finish &&
	grep "recv() from server $ADDR: EOF" out
'

test_expect_success LOOPBACK 'nothing listening: the connection failure names host and port' '
	test_must_fail trk -d ":pserver:bob@$ADDR:/repo" checkout proj >out 2>&1 &&
	grep "connect to $ADDR:2401 failed: Connection refused" out
'

test_expect_success 'an unknown host is reported as such' '
	test_must_fail trk -d ":pserver:bob@no-such-host.invalid:/repo" checkout proj >out 2>&1 &&
	grep -x "Unknown host no-such-host.invalid." out
'

test_expect_success LOOPBACK 'a pserver root without a user is refused' '
	REPLY_TEXT="I HATE YOU\n" && serve 1 &&
	test_must_fail trk -d ":pserver:$ADDR:/repo" checkout proj >out 2>&1 &&
	finish &&
	grep "is not fully-qualified" out
'

test_done
