#!/bin/bash
# The password server's handshake over TCP, with trk pserver started per
# connection by socat: acceptance, each refusal and protocol error, the
# bounds on an unauthenticated peer, and the root a session is pinned to.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/t14-pserver-lib.bash"

ps_setup
test_have_prereq PSERVER && ps_start_socat

SECRET=$(ps_scramble secret)

test_expect_success PSERVER,SOCAT 'set up the password file' '
	ps_passwd "bob:$(ps_md5 secret):$PS_USER" "anon::$PS_USER" "boss::root" \
		"ghost::no-such-account-here" "carol" &&
	printf "SystemAuth=no\n" >"$PS_REPO/TRKROOT/config"
'

test_expect_success PSERVER,SOCAT 'a verification with the right password is answered I LOVE YOU and ends' '
	ps_request VERIFICATION "$PS_REPO" bob "$SECRET" | ps_raw >out 2>err &&
	echo "I LOVE YOU" >expect && test_cmp expect out &&
	test -z "$(ls "$PS_DIR/tmp")"
'

test_expect_success PSERVER,SOCAT 'refusals say I HATE YOU and no more' '
	while IFS="|" read -r root user pass end; do
		ps_request "${end%% *}" "$root" "$user" "$pass" | ps_raw >out 2>/dev/null &&
		echo "I HATE YOU" >expect && test_cmp expect out || {
			echo "for: $root|$user|$pass|$end"; return 1; }
	done <<-EOF
	$PS_REPO|bob|$(ps_scramble wrong)|AUTH
	$PS_REPO|bob|A|VERIFICATION
	/elsewhere|bob|$SECRET|AUTH
	$PS_REPO/|bob|$SECRET|AUTH
	$PS_REPO/.|bob|$SECRET|VERIFICATION
	$PS_REPO|anon:|A|VERIFICATION
	$PS_REPO|anon:$PS_USER|A|AUTH
	$PS_REPO||A|AUTH
	$PS_REPO|an on|A|AUTH
	EOF
'

test_expect_success PSERVER,SOCAT 'a user not in the password file with SystemAuth=no: the one explained refusal' '
	ps_request AUTH "$PS_REPO" zed A | ps_raw >out 2>/dev/null &&
	echo "error 0 no such user zed in TRKROOT/passwd" >expect && test_cmp expect out &&
	ps_request AUTH "$PS_REPO" carol A | ps_raw >out 2>/dev/null &&
	grep -x "error 0 no such user carol in TRKROOT/passwd" out
'

test_expect_success PSERVER,SOCAT 'a mapping to the superuser or to a missing account stops the server' '
	ps_request AUTH "$PS_REPO" boss A | ps_raw >out 2>/dev/null &&
	! grep "I LOVE YOU" out && grep "error 0 root: the server does not run as the superuser" out &&
	ps_request AUTH "$PS_REPO" ghost A | ps_raw >out 2>/dev/null &&
	! grep "I LOVE YOU" out && grep "error 0 no-such-account-here: no such system user" out
'

test_expect_success PSERVER,SOCAT 'protocol errors are fatal with their messages' '
	while IFS="|" read -r input message; do
		printf "$input" | ps_raw >out 2>/dev/null &&
		grep "pserver aborted\]: $message" out && ! grep "I LOVE YOU" out || {
			echo "for: $input"; cat out; return 1; }
	done <<-EOF
	BEGIN GSSAPI REQUEST\n|GSSAPI authentication not supported by this server
	HELLO THERE\n|bad auth protocol start: HELLO THERE
	BEGIN AUTH REQUEST\n$PS_REPO\nbob\n$SECRET\nEND VERIFICATION REQUEST\n|bad auth protocol end: END VERIFICATION REQUEST
	BEGIN AUTH REQUEST\n$PS_REPO\nbob\nsecret\nEND AUTH REQUEST\n|descramble: unknown scrambling method
	BEGIN AUTH REQUEST\n$PS_REPO\nbob\n|bad auth protocol end: EOF
	EOF
'

test_expect_success PSERVER,SOCAT 'without --allow-root nobody gets in, and the client hears why' '
	mv "$PS_DIR/allow" "$PS_DIR/allow.saved" && : >"$PS_DIR/allow" &&
	ps_request AUTH "$PS_REPO" bob "$SECRET" | ps_raw >out 2>/dev/null;
	mv "$PS_DIR/allow.saved" "$PS_DIR/allow" &&
	echo "error 0 Server configuration missing --allow-root in inetd.conf" >expect &&
	test_cmp expect out
'

test_expect_success PSERVER,SOCAT 'a line past the bound ends the connection with a message' '
	printf "BEGIN AUTH REQUEST\n/" | ps_raw --big 5000 >out 2>err &&
	grep "authentication request line longer than 4095 bytes" out &&
	printf "BEGIN AUTH REQUEST\n$PS_REPO\nbob\nA" | ps_raw --big 5000 >out 2>err &&
	grep "line longer than 4095 bytes" out
'

# The server stops reading at the bound; what it wrote last may then be lost
# to the reset of a connection with unread data, so only the end counts.
test_expect_success PSERVER,SOCAT 'lines of 10 MB end the connection at once, never in a session' '
	for start in "" "BEGIN AUTH REQUEST\n/" "BEGIN AUTH REQUEST\n$PS_REPO\nbob\n"; do
		printf "$start" | ps_raw --big 10000000 >out 2>err &&
		! grep "I LOVE YOU" out &&
		secs=$(sed -n "s/^closed after //p" err) && test "${secs%.*}" -lt 20 || return 1
	done
'

test_expect_success PSERVER,SOCAT 'a peer that never finishes its request is dropped at the time limit' '
	echo "TRK_PSERVER_TIMEOUT=2" >"$PS_DIR/env" &&
	printf "BEGIN AUTH REQUEST\n$PS_REPO\n" | ps_raw --hold 30 >out 2>err;
	: >"$PS_DIR/env" &&
	grep "authentication request not complete within 2 s" out &&
	secs=$(sed -n "s/^closed after //p" err) && test "${secs%.*}" -ge 1 && test "${secs%.*}" -lt 10
'

test_expect_success PSERVER,SOCAT,SERVER 'an accepted session speaks the protocol right after I LOVE YOU' '
	{ ps_request AUTH "$PS_REPO" bob "$SECRET" && printf "Root %s\nvalid-requests\n" "$PS_REPO"; } |
	ps_raw >out 2>/dev/null &&
	head -n 1 out >first && echo "I LOVE YOU" >expect && test_cmp expect first &&
	grep "^Valid-requests Root " out && tail -n 1 out | grep -x ok
'

test_expect_success PSERVER,SOCAT,SERVER 'the time limit ends at I LOVE YOU: a session may sit idle' '
	echo "TRK_PSERVER_TIMEOUT=1" >"$PS_DIR/env" &&
	ps_request AUTH "$PS_REPO" bob "$SECRET" |
	ps_raw --hold 4 --after "Root $PS_REPO"$'"'"'\nvalid-requests\n'"'"' >out 2>/dev/null;
	: >"$PS_DIR/env" &&
	head -n 1 out | grep -x "I LOVE YOU" && grep "^Valid-requests Root " out &&
	tail -n 1 out | grep -x ok
'

test_expect_success PSERVER,SOCAT,SERVER 'a session is pinned to the root it authenticated for' '
	mkdir -p "$PS_DIR/other/TRKROOT" &&
	{ ps_request AUTH "$PS_REPO" bob "$SECRET" &&
	  printf "Root %s\nvalid-requests\nnoop\n" "$PS_DIR/other"; } | ps_raw >out 2>/dev/null &&
	grep -F "E Protocol error: Root says \"$PS_DIR/other\" but pserver says \"$PS_REPO\"" out &&
	! grep -x ok out &&
	{ ps_request AUTH "$PS_REPO" bob "$SECRET" &&
	  printf "init %s\n" "$PS_DIR/made-elsewhere"; } | ps_raw >out 2>/dev/null &&
	grep -F "Root says \"$PS_DIR/made-elsewhere\" but pserver says \"$PS_REPO\"" out &&
	test_path_is_missing "$PS_DIR/made-elsewhere"
'

test_done
