#!/bin/bash
# ~/.trkrc: the "trk" line supplies global options, a command's full name
# its default options; comments, synonyms and longer words never match.
. "$(dirname "$0")/lib.sh"

mkdir -p repo/TRKROOT
R=$TRASH_DIRECTORY/repo

# The first option the entry found in its argument vector: login and
# logout take none, so getopt names it (with the entry's argv[0]).
first_option() {
	sed -n "s/^\(.*\): invalid option -- '\(.\)'\$/\1 -\2/p" "$1"
}

test_expect_success 'the trk line supplies global options' '
	echo "trk -t" >.trkrc &&
	test_expect_code 1 trk -d "$R" logout 2>err &&
	grep "notice: main loop with TRKROOT=$R\$" err
'

test_expect_success 'global options from the file come before those typed' '
	printf "trk -d /nonexistent\n" >.trkrc &&
	test_expect_code 1 trk -t -d "$R" logout 2>err &&
	grep "notice: main loop with TRKROOT=$R\$" err &&
	printf "trk -z 0\n" >.trkrc &&
	test_expect_code 1 trk -d "$R" logout 2>err &&
	grep "gzip compression level must be between 1 and 9" err
'

test_expect_success '-f skips the file, also with other options before it' '
	echo "trk -t" >.trkrc &&
	test_expect_code 1 trk -f -d "$R" logout 2>err &&
	! grep notice err &&
	test_expect_code 1 trk -q -f -d "$R" logout 2>err &&
	! grep notice err
'

test_expect_success 'comments, longer words and later lines do not match' '
	cat >.trkrc <<-\EOF_ &&
	#trk -t
	trkx -t
	trk	-q
	trk -t
	EOF_
	test_expect_code 1 trk -d "$R" logout 2>err &&
	! grep notice err
'

test_expect_success 'a bare trk line matches and adds nothing' '
	printf "trk\ntrk -t\n" >.trkrc &&
	test_expect_code 1 trk -d "$R" logout 2>err &&
	! grep notice err
'

test_expect_success 'a command line inserts options right after the command word' '
	printf "logout -l -r tag\nlogin -d\n" >.trkrc &&
	test_expect_code 1 trk -d "$R" logout -f x 2>err &&
	echo "logout -l" >expect &&
	first_option err >actual && test_cmp expect actual &&
	test_expect_code 1 trk -d "$R" login 2>err &&
	echo "login -d" >expect &&
	first_option err >actual && test_cmp expect actual
'

test_expect_success 'the full-name line applies when a synonym is typed' '
	printf "login -d\n" >.trkrc &&
	test_expect_code 1 trk -d "$R" lgn x 2>err &&
	echo "lgn -d" >expect &&
	first_option err >actual && test_cmp expect actual
'

test_expect_success 'a line that begins with a synonym never matches' '
	printf "lgn -d\nlogon -P\n" >.trkrc &&
	test_expect_code 1 trk -d "$R" lgn x 2>err &&
	first_option err >actual && test_must_be_empty actual &&
	grep "^Usage: trk login" err &&
	test_expect_code 1 trk -d "$R" logon -x 2>err &&
	echo "logon -x" >expect &&
	first_option err >actual && test_cmp expect actual
'

test_expect_success '-f also skips the command line; -H never reads it' '
	printf "login -d\n" >.trkrc &&
	test_expect_code 1 trk -f -d "$R" login x 2>err &&
	first_option err >actual && test_must_be_empty actual &&
	grep "^Usage: trk login" err &&
	test_expect_code 1 trk -H login 2>err &&
	first_option err >actual && test_must_be_empty actual &&
	head -n 1 err >actual && echo "Usage: trk login" >expect && test_cmp expect actual
'

test_expect_success 'a missing file is no error, a read error only a warning' '
	rm -f .trkrc &&
	test_expect_code 1 trk -d "$R" login 2>err &&
	echo "trk login: can only use pserver method with \`login'"'"' command" >expect &&
	head -n 1 err >actual && test_cmp expect actual &&
	mkdir .trkrc &&
	test_expect_code 1 trk -d "$R" login 2>err &&
	grep "^trk: cannot read $HOME/.trkrc: Is a directory\$" err &&
	grep "can only use pserver method" err &&
	rmdir .trkrc
'

test_done
