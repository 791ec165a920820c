#!/bin/bash
# Edit notifications and the watch commands as clients, against the
# scripted server.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-client.sh"

TAB=$(printf "\t")

# writable FILE: the owner may write it (test -w says yes to root).
writable() {
	case $(stat -c %A "$1") in ??w*) ;; *) false ;; esac
}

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
	test "$(grep -c "^Notify " fd/requests.log.1)" = 1 && grep -x "Notify b" fd/requests.log.1 &&
	rm proj/TRK/Notify
'

test_expect_success 'watch: each subcommand its request, -a actions as given, files without contents' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd trk watch on -l &&
	 FAKE_DIR=$PWD/../fd trk watch off b &&
	 FAKE_DIR=$PWD/../fd trk watch add -a edit -a commit a &&
	 FAKE_DIR=$PWD/../fd trk watch add a &&
	 FAKE_DIR=$PWD/../fd trk watch remove -a none a) &&
	for n in 1 2 3 4 5; do requests $n >req.$n || return 1; done &&
	cat >expect <<-EOF &&
	Argument -l
	Argument --
	Directory .
	/repo/proj
	Entry /a/1.1///
	Unchanged a
	Entry /b/1.1///
	Unchanged b
	watch-on
	EOF
	test_cmp expect req.1 &&
	grep -x "Argument b" req.2 && tail -n 1 req.2 | grep -x watch-off &&
	printf "Argument -a\nArgument edit\nArgument -a\nArgument commit\nArgument --\n" >expect &&
	head -n 5 req.3 >actual && test_cmp expect actual && tail -n 1 req.3 | grep -x watch-add &&
	! grep -x "Argument -a" req.4 &&
	printf "Argument -a\nArgument none\nArgument --\n" >expect &&
	head -n 3 req.5 >actual && test_cmp expect actual && tail -n 1 req.5 | grep -x watch-remove
'

test_expect_success 'watchers and editors print what the server answers' '
	fresh fd &&
	cat >fd/responses.1 <<-EOF &&
	M a${TAB}bob${TAB}edit${TAB}commit
	ok
	EOF
	(cd proj && FAKE_DIR=$PWD/../fd trk watchers -l >../out &&
	 FAKE_DIR=$PWD/../fd trk editors sub >../out2) &&
	printf "a\tbob\tedit\tcommit\n" >expect && test_cmp expect out &&
	tail -n 1 fd/requests.log.1 | grep -x watchers && grep -x "Argument -l" fd/requests.log.1 &&
	tail -n 1 fd/requests.log.2 | grep -x editors && grep -x "Argument sub" fd/requests.log.2 &&
	grep -x "Directory sub" fd/requests.log.2 && ! grep "^Modified" fd/requests.log.2
'

test_expect_success 'edit works here first, then sends its notification and noop' '
	fresh fd && chmod a-w proj/a &&
	cat >fd/responses.1 <<-EOF &&
	Notified ./
	/repo/proj/a
	ok
	EOF
	(cd proj && FAKE_DIR=$PWD/../fd trk edit -a edit a) &&
	writable proj/a && test_cmp proj/a proj/TRK/Base/a &&
	grep -x "Ba/1.1/" proj/TRK/Baserev &&
	test_path_is_missing proj/TRK/Notify &&
	requests 1 >actual &&
	sed -n "3p;4p" actual >notify &&
	grep -x "Notify a" notify &&
	sed -n 2p notify | grep "^E${TAB}.* GMT${TAB}.*${TAB}.*${TAB}E\$" &&
	tail -n 1 actual | grep -x noop
'

test_expect_success 'a notification the server does not confirm stays for the next command' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd trk unedit a) &&
	! writable proj/a && test_path_is_missing proj/TRK/Base/a &&
	grep "^Ua${TAB}" proj/TRK/Notify &&
	grep -x "Notify a" fd/requests.log.1 && tail -n 1 fd/requests.log.1 | grep -x noop &&
	printf "Notified ./\n/repo/proj/a\nok\n" >fd/responses.2 &&
	(cd proj && FAKE_DIR=$PWD/../fd trk status a >/dev/null) &&
	grep -x "Notify a" fd/requests.log.2 && test_path_is_missing proj/TRK/Notify
'

test_expect_success 'edit as a client with no server to reach keeps the notification' '
	(cd proj && TRK_SERVER=/nonexistent test_must_fail trk edit b 2>../err) &&
	grep "^Eb${TAB}" proj/TRK/Notify && writable proj/b &&
	rm proj/TRK/Notify
'

test_expect_success 'history: the options in order, a date converted here, the files after --' '
	fresh fd &&
	printf "M O 01/01 00:00 +0000 bob proj =proj= ~/w/*\nok\n" >fd/responses.1 &&
	(cd proj && FAKE_DIR=$PWD/../fd trk history -c -al -D "2020-03-04 05:06:07" -u bob -z LT f1 >../out) &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	Argument -c
	Argument -a
	Argument -l
	Argument -D
	Argument 4 Mar 2020 05:06:07 -0000
	Argument -u
	Argument bob
	Argument -z
	Argument LT
	Argument --
	Argument f1
	history
	EOF
	test_cmp expect actual &&
	grep -x "O 01/01 00:00 +0000 bob proj =proj= ~/w/\\*" out
'

test_expect_success 'history -X is refused before the connection' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd test_must_fail trk history -X /etc/passwd 2>../err) &&
	grep -- "-X option not useful with client/server" err &&
	test_path_is_missing fd/requests.log.1
'

# The release check is a dry-run update on a second connection: the
# scripted server answers it with the letters of two altered files.
test_expect_success 'release: the check, the question, the unedit, the request; -d deletes' '
	fresh fd && cp -Rp proj rel && echo "Ub${TAB}T GMT${TAB}h${TAB}/w${TAB}" >rel/TRK/Notify &&
	printf "M M a\nM A c\nok\n" >fd/responses.2 &&
	echo y | FAKE_DIR=$PWD/fd trk -d :fork:/repo release -d rel >out 2>err &&
	grep -x "You have \[2\] altered files in this repository." out &&
	grep "Are you sure you want to release (and delete) directory .rel.: " out &&
	test_path_is_missing rel &&
	grep -x "update" fd/requests.log.2 && grep -x "Global_option -n" fd/requests.log.2 &&
	requests 1 >actual &&
	test "$(grep -c -x "U${TAB}T GMT${TAB}h${TAB}/w${TAB}" actual)" = 1 &&
	tail -n 5 actual >last &&
	printf "noop\nArgument rel\nrelease\nnoop\n" >expect && tail -n 4 last >l4 && test_cmp expect l4
'

test_expect_success 'release: answering no leaves the directory; a missing one is reported' '
	fresh fd && cp -Rp proj rel &&
	echo n | FAKE_DIR=$PWD/fd trk -d :fork:/repo release rel nothere >out 2>err &&
	test_path_is_dir rel &&
	grep -x "\*\* .release. aborted by user choice." err &&
	grep "no such directory: nothere" err &&
	! grep -x release fd/requests.log.1 && tail -n 1 fd/requests.log.1 | grep -x noop
'

test_done
