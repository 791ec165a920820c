#!/bin/bash
# The driver: usage and help texts, the version, command lookup, and the
# global options with their errors.
. "$(dirname "$0")/lib.sh"

# A repository directory for the commands that need a root.
mkdir -p repo/TRKROOT
R=$TRASH_DIRECTORY/repo

cat >expect.usage <<\EOF_
Usage: trk [trk-options] command [command-options-and-arguments]
  where trk-options are -q, -n, etc.
    (specify --help-options for a list of options)
  where command is add, admin, etc.
    (specify --help-commands for a list of commands
     or --help-synonyms for a list of command synonyms)
  where command-options-and-arguments depend on the specific command
    (specify -H followed by a command name for command-specific help)
  Specify --help to receive this message

EOF_

cat >expect.commands <<\EOF_
TRK commands are:
        add          Add a new file/directory to the repository
        admin        Administration front end for rcs
        annotate     Show last revision where each line was modified
        checkout     Checkout sources for editing
        commit       Check files into the repository
        diff         Show differences between revisions
        edit         Get ready to edit a watched file
        editors      See who is editing a watched file
        export       Export sources from TRK, similar to checkout
        history      Show repository access history
        import       Import sources into TRK, using vendor branches
        init         Create a TRK repository if it doesn't exist
        log          Print out history information for files
        login        Prompt for password for authenticating server.
        logout       Removes entry in .trkpass for remote repository.
        rdiff        Create 'patch' format diffs between releases
        release      Indicate that a Module is no longer in use
        remove       Remove an entry from the repository
        rtag         Add a symbolic tag to a module
        status       Display status information on checked out files
        tag          Add a symbolic tag to checked out version of files
        unedit       Undo an edit command
        update       Bring work tree in sync with repository
        watch        Set watches
        watchers     See who is watching a file
(Specify the --help option for a list of other help options)
EOF_

# The blank after "ann" comes from the absent second nickname.
cat >expect.synonyms <<\EOF_
TRK command synonyms are:
        add          ad new
        admin        adm rcs
        annotate     ann 
        checkout     co get
        commit       ci com
        diff         di dif
        export       exp ex
        history      hi his
        import       im imp
        log          lo rlog
        login        logon lgn
        rdiff        patch pa
        release      re rel
        remove       rm delete
        status       st stat
        rtag         rt rfreeze
        tag          ta freeze
        update       up upd
(Specify the --help option for a list of other help options)
EOF_

cat >expect.options <<\EOF_
TRK global options (specified before the command name) are:
    -H           Displays usage information for command.
    -Q           Cause TRK to be really quiet.
    -q           Cause TRK to be somewhat quiet.
    -r           Make checked-out files read-only.
    -w           Make checked-out files read-write (default).
    -l           Turn history logging off.
    -n           Do not execute anything that will change the disk.
    -t           Show trace of program execution -- try with -n.
    -v           TRK version and copyright.
    -T tmpdir    Use 'tmpdir' for temporary files.
    -e editor    Use 'editor' for editing log information.
    -d TRK_root  Overrides $TRKROOT as the root of the TRK tree.
    -f           Do not use the ~/.trkrc file.
    -z #         Use compression level '#' for net traffic.
    -a           Authenticate all net traffic.
    -s VAR=VAL   Set TRK user variable.
(Specify the --help option for a list of other help options)
EOF_

# The general usage: its fixed head, then the implementer's description;
# the option parser's own complaint may come first.
check_usage() {
	test_expect_code 1 "$@" >out 2>err &&
	test_must_be_empty out &&
	grep -v "^trk: " err >usage &&
	head -n 10 usage >head && test_cmp expect.usage head &&
	test $(wc -l <usage) -gt 10
}

test_expect_success 'no command, or only global options: the general usage' '
	check_usage trk &&
	check_usage trk -q -n &&
	check_usage trk --help &&
	check_usage trk -H
'

test_expect_success 'an unknown option gives the general usage' '
	check_usage trk -j update &&
	grep "invalid option" err &&
	check_usage trk --no-such-option update
'

test_expect_success '--help-commands, --help-synonyms, --help-options' '
	test_expect_code 1 trk --help-commands >out 2>err &&
	test_must_be_empty out && test_cmp expect.commands err &&
	test_expect_code 1 trk --help-synonyms >out 2>err &&
	test_must_be_empty out && test_cmp expect.synonyms err &&
	test_expect_code 1 trk --help-options >out 2>err &&
	test_must_be_empty out && test_cmp expect.options err
'

test_expect_success 'an unknown command word lists the commands' '
	test_expect_code 1 trk -d "$R" frobnicate >out 2>err &&
	test_cmp expect.commands err &&
	test_expect_code 1 trk -d "$R" UPDATE 2>err &&
	test_cmp expect.commands err &&
	test_expect_code 1 trk -d "$R" upda 2>err &&
	test_cmp expect.commands err
'

test_expect_success '-v and --version print the version on standard output, status 0' '
	trk -v >out 2>err &&
	test_must_be_empty err &&
	sed -n 1p out >line1 && printf "\n" >empty && test_cmp empty line1 &&
	sed -n 2p out | grep " (client/server)\$" &&
	tail -n 1 out >last &&
	echo "Specify the --help option for further information about TRK" >expect &&
	test_cmp expect last &&
	trk --version >out2 && test_cmp out out2 &&
	trk -v update >out3 && test_cmp out out3
'

test_expect_success '-v to a full standard output fails' '
	test -w /dev/full || return 0
	test_expect_code 1 trk -v >/dev/full 2>err &&
	grep "^trk: write to standard output failed: No space left on device" err
'

test_expect_success '-H runs only the entry, needing no root' '
	test_expect_code 1 trk -H commit >out 2>err &&
	! grep TRKROOT err &&
	grep "commit" err &&
	test_expect_code 1 trk --help co 2>err &&
	! grep TRKROOT err && grep checkout err
'

test_expect_success '-H without a known command' '
	test_expect_code 1 trk -H nosuch 2>err &&
	test_cmp expect.commands err
'

# getopt names the entry's argv[0] in its complaint, usage the full name.
test_expect_success 'synonyms reach the entry under the full name, typed word in argv[0]' '
	while read word full; do
		test_expect_code 1 trk -d "$R" $word -Z x 2>err &&
		grep "^$word: invalid option -- .Z.\$" err &&
		grep "^Usage: trk $full" err || return 1
	done <<-\EOF_
	hi history
	his history
	re release
	rel release
	logon login
	lgn login
	EOF_
'

test_expect_success 'rlog warns twice and runs log' '
	test_expect_code 1 trk -d "$R" rlog x 2>err &&
	sed -n 1,2p err >actual &&
	cat >expect <<-\EOF_ &&
	trk log: warning: the rlog command is deprecated
	trk log: use the synonymous log command instead
	EOF_
	test_cmp expect actual &&
	grep "^trk log: nothing known about x\$" err &&
	trk -d "$R" log x 2>err; ! grep deprecated err
'

test_expect_success '-z: compression level between 1 and 9' '
	for z in 0 10 -1 abc 4294967297; do
		test_expect_code 1 trk -z $z -d "$R" logout 2>err &&
		echo "trk: gzip compression level must be between 1 and 9" >expect &&
		test_cmp expect err || return 1
	done &&
	for z in 1 9; do
		test_expect_code 1 trk -z $z -d "$R" logout 2>err &&
		! grep gzip err || return 1
	done
'

test_expect_success 'TRKUMASK must be an octal number' '
	for m in 0x2 8 "02 " ""; do
		TRKUMASK=$m test_expect_code 1 trk -d "$R" logout 2>err &&
		echo "trk [logout aborted]: invalid umask value in TRKUMASK ($m): Invalid argument" >expect &&
		test_cmp expect err || return 1
	done &&
	TRKUMASK=027 test_expect_code 1 trk -d "$R" logout 2>err &&
	! grep umask err
'

test_expect_success '-s checks the variable name and value' '
	test_expect_code 1 trk -s a-b=1 -d "$R" logout 2>err &&
	echo "trk: illegal character in user variable name in a-b=1" >expect &&
	test_cmp expect err &&
	test_expect_code 1 trk -s X -d "$R" logout 2>err &&
	echo "trk: illegal character in user variable name in X" >expect &&
	test_cmp expect err &&
	test_expect_code 1 trk -s =1 -d "$R" logout 2>err &&
	echo "trk: empty user variable name in =1" >expect &&
	test_cmp expect err &&
	test_expect_code 1 trk -s "X=a
b" -d "$R" logout 2>err &&
	printf "trk: linefeed in user variable value in X=a\nb\n" >expect &&
	test_cmp expect err &&
	test_expect_code 1 trk -s X_1=a=b -s X_1= -d "$R" logout 2>err &&
	grep "can only use pserver method with .logout. command" err
'

test_expect_success 'options that take no visible effect yet are accepted' '
	test_expect_code 1 trk -Q -q -r -w -l -n -b x -T /tmp -e ed -x -a -f \
		--allow-root=/r -d "$R" logout 2>err &&
	printf "%s\n" "trk logout: can only use pserver method with \`logout'"'"' command" \
		"trk [logout aborted]: TRKROOT: $R" >expect &&
	test_cmp expect err
'

test_expect_success 'the last -d wins' '
	test_expect_code 1 trk -t -d /nonexistent -d "$R" logout 2>err &&
	grep "notice: main loop with TRKROOT=$R\$" err
'

test_expect_success 'kserver is refused at once' '
	test_expect_code 1 trk kserver >out 2>err &&
	test_must_be_empty out &&
	grep "^trk \[kserver aborted\]: kserver is not supported" err
'

test_expect_success 'the server runs without a root' '
	echo valid-requests | trk server >out 2>err &&
	! grep TRKROOT err &&
	grep "^Valid-requests Root " out && tail -n 1 out | grep -x ok
'

test_done
