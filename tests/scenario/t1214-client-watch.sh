#!/bin/bash
# Edit notifications and the watch commands as clients, against the
# scripted server.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-client.sh"

TAB=$(printf "\t")

test_expect_success 'setup' '
	mkwc proj proj && mkwc proj/sub proj/sub &&
	echo a >proj/a && echo b >proj/b && echo s >proj/sub/s &&
	ent proj a 1.1 && ent proj b 1.1 && echo "D/sub////" >>proj/TRK/Entries && ent proj/sub s 1.1
'

# Pending notifications go out with whatever command walks the directory
# next; each Notified answer removes its line.
test_expect_success 'pending notifications go with the next command; Notified removes them' '
	fresh fd &&
	printf "Ea${TAB}Mon Jan  1 00:00:00 2024 GMT${TAB}host${TAB}/w${TAB}EUC\nUb${TAB}Mon Jan  1 00:00:01 2024 GMT${TAB}host${TAB}/w${TAB}\n" >proj/TRK/Notify &&
	printf "Es${TAB}Mon Jan  1 00:00:02 2024 GMT${TAB}host${TAB}/w/sub${TAB}E\n" >proj/sub/TRK/Notify &&
	cat >fd/responses.1 <<-EOF &&
	Notified ./
	/repo/proj/a
	Notified sub/
	/repo/proj/sub/s
	ok
	EOF
	(cd proj && FAKE_DIR=$PWD/../fd trk status >../out 2>&1) &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	Directory .
	/repo/proj
	Notify a
	E${TAB}Mon Jan  1 00:00:00 2024 GMT${TAB}host${TAB}/w${TAB}EUC
	Notify b
	U${TAB}Mon Jan  1 00:00:01 2024 GMT${TAB}host${TAB}/w${TAB}
	Entry /a/1.1///
	Unchanged a
	Entry /b/1.1///
	Unchanged b
	Directory sub
	/repo/proj/sub
	Notify s
	E${TAB}Mon Jan  1 00:00:02 2024 GMT${TAB}host${TAB}/w/sub${TAB}E
	Entry /s/1.1///
	Unchanged s
	Directory .
	/repo/proj
	status
	EOF
	test_cmp expect actual &&
	printf "Ub${TAB}Mon Jan  1 00:00:01 2024 GMT${TAB}host${TAB}/w${TAB}\n" >expect &&
	test_cmp expect proj/TRK/Notify &&
	test_path_is_missing proj/sub/TRK/Notify
'

test_expect_success 'a line without a tab or its newline is not sent' '
	fresh fd &&
	printf "Xbroken\nUb${TAB}T${TAB}h${TAB}/w${TAB}\nEa${TAB}partial" >proj/TRK/Notify &&
	(cd proj && FAKE_DIR=$PWD/../fd trk status a b >../out 2>&1) &&
	test "$(grep -c "^Notify " fd/requests.log.1)" = 1 && grep -x "Notify b" fd/requests.log.1
'

test_done
