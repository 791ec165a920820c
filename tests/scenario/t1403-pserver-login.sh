#!/bin/bash
# login and logout against trk pserver under socat: the password file's
# lines and mode, rewrites that change only what they must, roots that are
# prefixes of one another or hold a blank, and the refusals.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/t14-pserver-lib.bash"

ps_setup
if test_have_prereq PSERVER; then
	# Two more repositories: one whose path extends the first by one
	# character, one with a blank in its path.
	PS_REPO2=${PS_REPO}2
	PS_REPO3="$PS_DIR/my repo"
	mkdir -p "$PS_REPO2/TRKROOT" "$PS_REPO3/TRKROOT" &&
	printf '%s\n' "$PS_REPO" "$PS_REPO2" "$PS_REPO3" >"$PS_DIR/allow"
	ROOT1=$PS_ROOT
	ROOT2=":pserver:bob@$PS_ADDR:$PS_REPO2"
	ROOT3=":pserver:bob@$PS_ADDR:$PS_REPO3"
	for r in "$PS_REPO" "$PS_REPO2" "$PS_REPO3"; do
		printf 'bob:%s:%s\n' "$(ps_md5 secret)" "$PS_USER" >"$r/TRKROOT/passwd"
	done
	ps_start_socat
fi
umask 022

test_expect_success SOCAT 'login verifies the password and stores it scrambled, for the owner only' '
	ps_login secret -d "$ROOT1" >out 2>err &&
	echo "(Logging in to bob@$PS_ADDR)" >expect && test_cmp expect out &&
	grep "TRK password: " err &&
	echo "$ROOT1 $(ps_scramble secret)" >expect && test_cmp expect .trkpass &&
	test "$(stat -c %a .trkpass)" = 600
'

test_expect_success SOCAT 'a second login with the same password leaves the file as it was' '
	before=$(stat -c "%i %Y" .trkpass) && cp .trkpass saved &&
	test_tick saved && ps_login secret -d "$ROOT1" >out 2>&1 &&
	cmp saved .trkpass && test "$(stat -c "%i %Y" .trkpass)" = "$before"
'

test_expect_success SOCAT 'a refused password changes nothing' '
	cp .trkpass saved &&
	test_must_fail ps_login wrong -d "$ROOT1" >out 2>&1 &&
	grep "authorization failed: server $PS_ADDR rejected access" out &&
	cmp saved .trkpass
'

test_expect_success SOCAT 'roots where one is a prefix of the other keep a line each' '
	ps_login secret -d "$ROOT2" >out 2>&1 &&
	printf "%s\n" "$ROOT1 $(ps_scramble secret)" "$ROOT2 $(ps_scramble secret)" >expect &&
	test_cmp expect .trkpass &&
	printf "bob:%s:%s\n" "$(ps_md5 newer)" "$PS_USER" >"$PS_REPO/TRKROOT/passwd" &&
	ps_login newer -d "$ROOT1" >out 2>&1 &&
	printf "%s\n" "$ROOT1 $(ps_scramble newer)" "$ROOT2 $(ps_scramble secret)" >expect &&
	test_cmp expect .trkpass && test "$(stat -c %a .trkpass)" = 600 &&
	ls -a >listing && ! grep "trkpass\." listing
'

test_expect_success SOCAT 'a root with a blank in it gets its own line, found again' '
	ps_login secret -d "$ROOT3" >out 2>&1 &&
	grep -Fx "$ROOT3 $(ps_scramble secret)" .trkpass &&
	cp .trkpass saved && ps_login secret -d "$ROOT3" >out 2>&1 && cmp saved .trkpass &&
	test $(wc -l <.trkpass) = 3
'

test_expect_success SOCAT 'logout removes that root'"'"'s line only; a second time it says so' '
	trk -d "$ROOT1" logout >out 2>&1 &&
	echo "(Logging out of bob@$PS_ADDR)" >expect && test_cmp expect out &&
	printf "%s\n" "$ROOT2 $(ps_scramble secret)" "$ROOT3 $(ps_scramble secret)" >expect &&
	test_cmp expect .trkpass && test "$(stat -c %a .trkpass)" = 600 &&
	trk -d "$ROOT1" logout >out 2>&1 &&
	printf "%s\n" "(Logging out of bob@$PS_ADDR)" "Entry not found for $ROOT1" >expect &&
	test_cmp expect out &&
	trk -d "$ROOT3" logout && trk -d "$ROOT2" logout &&
	test_must_be_empty .trkpass
'

test_expect_success SOCAT 'TRK_PASSFILE names the file; a symbolic link to it stays one' '
	mkdir dots && ln -s dots/pass linked &&
	TRK_PASSFILE=$PWD/linked ps_login secret -d "$ROOT2" >out 2>&1 &&
	test -L linked && echo "$ROOT2 $(ps_scramble secret)" >expect && test_cmp expect dots/pass &&
	test "$(stat -c %a dots/pass)" = 600 && test_must_be_empty .trkpass &&
	TRK_PASSFILE=$PWD/linked trk -d "$ROOT2" logout && test -L linked && test_must_be_empty dots/pass
'

test_expect_success 'login and logout want a password-server root that names a user' '
	mkdir -p local/TRKROOT &&
	test_must_fail trk -d "$PWD/local" login >out 2>&1 </dev/null &&
	grep "can only use pserver method with .login. command" out &&
	grep "TRKROOT: $PWD/local" out &&
	test_must_fail trk -d "$PWD/local" logout >out 2>&1 &&
	grep "can only use pserver method with .logout. command" out &&
	for word in logon lgn; do
		test_must_fail trk -d "$PWD/local" $word >out 2>&1 </dev/null &&
		grep "^trk \[login aborted\]: TRKROOT: $PWD/local" out || return 1
	done &&
	test_must_fail trk -d ":pserver:somehost:/r" login >out 2>&1 </dev/null &&
	grep "is not fully-qualified" out &&
	test_must_fail trk -d ":pserver:somehost:/r" logout >out 2>&1 &&
	grep "Please make sure to specify \"user@host\"!" out
'

test_expect_success 'logout without a password file says it cannot open it' '
	TRK_PASSFILE=$PWD/none test_must_fail trk -d ":pserver:bob@somehost:/r" logout >out 2>&1 &&
	grep "Error opening $PWD/none" out
'

test_expect_success SOCAT 'login shows nothing of the password in a traffic log' '
	TRK_CLIENT_LOG=$PWD/log ps_login secret -d "$ROOT2" >out 2>&1 &&
	! grep -a -F "$(ps_scramble secret)" log.in log.out 2>/dev/null
'

test_expect_success SOCAT,SERVER 'a command after login sends the stored password; the log does not hold it' '
	TRK_CLIENT_LOG=$PWD/log trk -d "$ROOT2" log >out 2>&1;
	test -s log.in && ! grep -a -F "$(ps_scramble secret)" log.in log.out &&
	! grep "authorization failed" out
'

test_done
