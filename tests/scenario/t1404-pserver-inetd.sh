#!/bin/bash
# trk pserver started by openbsd-inetd from a configuration file of the
# test's own (where the machine has it): the handshake, its errors reaching
# the client through the service's standard error, login, and a session.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/t14-pserver-lib.bash"

ps_setup
if test_have_prereq PSERVER; then
	ps_passwd "bob:$(ps_md5 secret):$PS_USER"
	ps_start_inetd
fi
SECRET=$(ps_scramble secret)

test_expect_success INETD 'a verification is accepted and a wrong password refused' '
	ps_request VERIFICATION "$PS_REPO" bob "$SECRET" | ps_raw >out 2>/dev/null &&
	echo "I LOVE YOU" >expect && test_cmp expect out &&
	ps_request VERIFICATION "$PS_REPO" bob "$(ps_scramble nope)" | ps_raw >out 2>/dev/null &&
	echo "I HATE YOU" >expect && test_cmp expect out
'

test_expect_success INETD 'protocol errors reach the client through standard error' '
	printf "BEGIN GSSAPI REQUEST\n" | ps_raw >out 2>/dev/null &&
	grep "GSSAPI authentication not supported by this server" out
'

test_expect_success INETD 'a burst of connections is served past the default rate' '
	pids= &&
	for i in $(seq 40); do
		ps_request VERIFICATION "$PS_REPO" bob "$SECRET" | ps_raw >out.$i 2>/dev/null &
		pids="$pids $!"
	done && wait $pids &&
	cat out.* | sort | uniq -c >counts &&
	echo "     40 I LOVE YOU" >expect && test_cmp expect counts
'

test_expect_success INETD 'login through the service' '
	ps_login secret -d "$PS_ROOT" >out 2>&1 &&
	grep -Fx "$PS_ROOT $SECRET" .trkpass
'

test_expect_success INETD,SERVER 'a session after login' '
	{ ps_request AUTH "$PS_REPO" bob "$SECRET" && printf "Root %s\nvalid-requests\n" "$PS_REPO"; } |
	ps_raw >out 2>/dev/null &&
	head -n 1 out | grep -x "I LOVE YOU" && tail -n 1 out | grep -x ok
'

test_done
