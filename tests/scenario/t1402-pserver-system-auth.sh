#!/bin/bash
# Password checks against a real system account made for the test (as
# root): its shadow hash through crypt(3), locked accounts, SystemAuth=no,
# and salted hashes in the repository's own password file.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/t14-pserver-lib.bash"

ps_setup
test_have_prereq PSERVER && ps_start_socat
test_have_prereq SYSACCOUNT || say "# skipping most: making a system account needs root"

test_expect_success SOCAT,SYSACCOUNT 'an account missing from TRKROOT/passwd is checked against the system' '
	rm -f "$PS_REPO/TRKROOT/passwd" "$PS_REPO/TRKROOT/config" &&
	ps_request VERIFICATION "$PS_REPO" "$PS_USER" "$(ps_scramble "$PS_PASS")" | ps_raw >out 2>/dev/null &&
	echo "I LOVE YOU" >expect && test_cmp expect out &&
	ps_request AUTH "$PS_REPO" "$PS_USER" "$(ps_scramble "$PS_PASS")" | ps_raw >out 2>/dev/null &&
	head -n 1 out >first && test_cmp expect first
'

test_expect_success SOCAT,SYSACCOUNT 'a wrong system password, or none, is refused' '
	echo "I HATE YOU" >expect &&
	for pw in "$PS_PASS." "" "${PS_PASS%?}"; do
		ps_request AUTH "$PS_REPO" "$PS_USER" "$(ps_scramble "$pw")" | ps_raw >out 2>/dev/null &&
		test_cmp expect out || return 1
	done
'

test_expect_success SOCAT,SYSACCOUNT 'a locked account is refused with its right password' '
	usermod -L "$PS_USER" &&
	ps_request VERIFICATION "$PS_REPO" "$PS_USER" "$(ps_scramble "$PS_PASS")" | ps_raw >out 2>/dev/null;
	usermod -U "$PS_USER" &&
	echo "I HATE YOU" >expect && test_cmp expect out
'

test_expect_success SOCAT 'a name the system does not know ends the server with its own text' '
	ps_request AUTH "$PS_REPO" no-such-account-here A | ps_raw >out 2>/dev/null &&
	printf "E Fatal error, aborting.\nerror 0 no-such-account-here: no such user\n" >expect &&
	test_cmp expect out
'

test_expect_success SOCAT,SYSACCOUNT 'SystemAuth=no keeps system passwords out' '
	printf "SystemAuth=no\n" >"$PS_REPO/TRKROOT/config" &&
	ps_request VERIFICATION "$PS_REPO" "$PS_USER" "$(ps_scramble "$PS_PASS")" | ps_raw >out 2>/dev/null &&
	echo "error 0 no such user $PS_USER in TRKROOT/passwd" >expect && test_cmp expect out
'

test_expect_success SOCAT,SYSACCOUNT 'a salted hash in TRKROOT/passwd is checked with crypt(3)' '
	hash=$(getent shadow "$PS_USER" | cut -d: -f2) &&
	case $hash in "\$"*) ;; *) echo "not a salted hash: $hash"; false ;; esac &&
	ps_passwd "alice:$hash:$PS_USER" &&
	ps_request VERIFICATION "$PS_REPO" alice "$(ps_scramble "$PS_PASS")" | ps_raw >out 2>/dev/null &&
	echo "I LOVE YOU" >expect && test_cmp expect out &&
	ps_request VERIFICATION "$PS_REPO" alice "$(ps_scramble "x$PS_PASS")" | ps_raw >out 2>/dev/null &&
	echo "I HATE YOU" >expect && test_cmp expect out
'

test_done
