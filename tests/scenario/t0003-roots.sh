#!/bin/bash
# Root selection (-d, then TRK/Root, then TRKROOT), the root checks of the
# main loop, and every root-parsing message as the driver shows it. The
# trace notice of the main loop names the root of each pass.
. "$(dirname "$0")/lib.sh"

mkdir -p r1/TRKROOT r2/TRKROOT r3/TRKROOT bare wc/TRK
R1=$TRASH_DIRECTORY/r1
R2=$TRASH_DIRECTORY/r2
R3=$TRASH_DIRECTORY/r3

# Which root the main loop picked, from the trace.
picked() {
	sed -n "s/^trk [a-z]*: notice: main loop with TRKROOT=//p" "$1"
}

cat >expect.none <<\EOF_
trk logout: No TRKROOT specified!  Please use the `-d' option
trk [logout aborted]: or set the TRKROOT environment variable.
EOF_

cat >expect.empty <<\EOF_
trk logout: TRKROOT is set but empty!  Make sure that the
trk logout: specification of TRKROOT is legal, either via the
trk logout: `-d' option, the TRKROOT environment variable, or the
trk [logout aborted]: TRK/Root file (if any).
EOF_

test_expect_success 'no root at all' '
	test_expect_code 1 trk logout >out 2>err &&
	test_cmp expect.none err &&
	(cd wc && test_expect_code 1 trk logout 2>../err) &&
	test_cmp expect.none err
'

test_expect_success 'an empty root, from TRKROOT or -d' '
	TRKROOT= test_expect_code 1 trk logout 2>err &&
	test_cmp expect.empty err &&
	test_expect_code 1 trk -d "" logout 2>err &&
	test_cmp expect.empty err
'

test_expect_success 'TRKROOT alone' '
	TRKROOT=$R1 test_expect_code 1 trk -t logout 2>err &&
	echo "$R1" >expect && picked err >actual && test_cmp expect actual
'

test_expect_success 'TRK/Root replaces TRKROOT' '
	echo "$R2" >wc/TRK/Root &&
	(cd wc && TRKROOT=$R1 test_expect_code 1 trk -t logout 2>../err) &&
	echo "$R2" >expect && picked err >actual && test_cmp expect actual &&
	(cd wc && test_expect_code 1 trk -t logout 2>../err) &&
	picked err >actual && test_cmp expect actual
'

test_expect_success '-d wins, and TRK/Root is then not read at all' '
	echo "relative/path" >wc/TRK/Root &&
	(cd wc && TRKROOT=$R1 test_expect_code 1 trk -t -d "$R3" logout 2>../err) &&
	echo "$R3" >expect && picked err >actual && test_cmp expect actual &&
	! grep ignoring err
'

test_expect_success 'import never takes its root from TRK/Root' '
	echo "$R2" >wc/TRK/Root &&
	(cd wc && TRKROOT=$R1 test_expect_code 1 trk -t import 2>../err) &&
	echo "$R1" >expect && picked err >actual && test_cmp expect actual
'

test_expect_success 'TRK/Root: trailing slashes are dropped' '
	echo "$R2//" >wc/TRK/Root &&
	(cd wc && test_expect_code 1 trk -t logout 2>../err) &&
	echo "$R2" >expect && picked err >actual && test_cmp expect actual
'

test_expect_success 'TRK/Root with a relative path is ignored with a warning' '
	echo "relative/path" >wc/TRK/Root &&
	(cd wc && TRKROOT=$R1 test_expect_code 1 trk -t logout 2>../err) &&
	cat >expect <<-\EOF_ &&
	trk logout: in directory .:
	trk logout: ignoring TRK/Root because it does not contain an absolute pathname.
	EOF_
	sed -n 1,2p err >actual && test_cmp expect actual &&
	echo "$R1" >expect && picked err >actual && test_cmp expect actual
'

test_expect_success 'TRK/Root naming a missing repository is ignored with a warning' '
	echo "$TRASH_DIRECTORY/nowhere" >wc/TRK/Root &&
	(cd wc && test_expect_code 1 trk logout 2>../err) &&
	{
		echo "trk logout: in directory .:" &&
		echo "trk logout: ignoring TRK/Root because it specifies a non-existent repository $TRASH_DIRECTORY/nowhere" &&
		cat expect.none
	} >expect &&
	test_cmp expect err
'

test_expect_success 'TRK/Root with a remote root is taken as it stands' '
	echo ":pserver:anon@host.invalid:/repo/" >wc/TRK/Root &&
	(cd wc && TRKROOT=$R1 test_expect_code 1 trk -t logout 2>../err) &&
	echo ":pserver:anon@host.invalid:/repo" >expect &&
	picked err >actual && test_cmp expect actual
'

test_expect_success 'a local root needs its TRKROOT directory, except for init' '
	test_expect_code 1 trk -d "$TRASH_DIRECTORY/bare" logout 2>err &&
	echo "trk [logout aborted]: $TRASH_DIRECTORY/bare/TRKROOT: No such file or directory" >expect &&
	test_cmp expect err &&
	trk -t -d "$TRASH_DIRECTORY/bare" init 2>err
	echo "$TRASH_DIRECTORY/bare" >expect &&
	picked err >actual && test_cmp expect actual &&
	! grep "No such file" err
'

test_expect_success 'a remote root is not checked on this side' '
	test_expect_code 1 trk -t -d ":fork:$TRASH_DIRECTORY/bare" logout 2>err &&
	echo ":fork:$TRASH_DIRECTORY/bare" >expect &&
	picked err >actual && test_cmp expect actual &&
	! grep "No such file" err
'

test_expect_success !ROOT 'an unwritable history file is refused' '
	touch r3/TRKROOT/history && chmod 444 r3/TRKROOT/history &&
	test_expect_code 1 trk -d "$R3" logout 2>err &&
	cat >expect <<-EOF_ &&
	trk logout: Sorry, you don'"'"'t have read/write access to the history file
	trk [logout aborted]: $R3/TRKROOT/history: Permission denied
	EOF_
	test_cmp expect err &&
	chmod 644 r3/TRKROOT/history
'

# Each root that the parser refuses, and the driver's
# closing word. A relative local path ends the run in the parser itself.
while IFS="|" read -r root messages; do
	test_expect_success "bad root $root" '
		test_expect_code 1 trk -d "$root" logout >out 2>err &&
		printf "$messages" "$root" >expect &&
		test_cmp expect err
	'
done <<\EOF_
:nosuch:/repo|trk logout: unknown method in TRKroot: %s\ntrk [logout aborted]: Bad TRKROOT.\n
:local|trk logout: bad TRKroot: %s\ntrk [logout aborted]: Bad TRKROOT.\n
:LOCAL:/repo|trk logout: unknown method in TRKroot: %s\ntrk [logout aborted]: Bad TRKROOT.\n
:pserver:anon@:/repo|trk logout: missing hostname in TRKROOT: %s\ntrk [logout aborted]: Bad TRKROOT.\n
:ext:/repo|trk logout: didn't specify hostname in TRKROOT: %s\ntrk [logout aborted]: Bad TRKROOT.\n
:server:/repo|trk logout: didn't specify hostname in TRKROOT: %s\ntrk [logout aborted]: Bad TRKROOT.\n
:pserver:host:|trk logout: missing directory in TRKROOT: %s\ntrk [logout aborted]: Bad TRKROOT.\n
host:|trk logout: missing directory in TRKROOT: %s\ntrk [logout aborted]: Bad TRKROOT.\n
:kserver:host:/repo|trk logout: Your TRKROOT is set for a kerberos access method\ntrk logout: but your TRK executable doesn't support it\ntrk logout: (%s)\ntrk [logout aborted]: Bad TRKROOT.\n
:gserver:host:/repo|trk logout: Your TRKROOT is set for a GSSAPI access method\ntrk logout: but your TRK executable doesn't support it\ntrk logout: (%s)\ntrk [logout aborted]: Bad TRKROOT.\n
:ext:-oProxyCommand=x@host:/repo|trk logout: invalid user name in TRKROOT: %s\ntrk [logout aborted]: Bad TRKROOT.\n
:ext:-oProxyCommand=x:/repo|trk logout: invalid host name in TRKROOT: %s\ntrk [logout aborted]: Bad TRKROOT.\n
EOF_

test_expect_success 'relative local roots end in the parser' '
	test_expect_code 1 trk -d repo logout 2>err &&
	echo "trk [logout aborted]: TRKROOT repo must be an absolute pathname" >expect &&
	test_cmp expect err &&
	test_expect_code 1 trk -d :local:repo logout 2>err &&
	test_cmp expect err &&
	test_expect_code 1 trk -d :fork:repo logout 2>err &&
	test_cmp expect err
'

test_expect_success 'accepted root forms reach the command' '
	for root in "$R1" ":local:$R1" "$R1/" "host:/repo" ":ext:host:/repo" \
		":pserver:anon@host:/repo" ":pserver:@host:/repo" ":server:host:/repo" \
		":fork:/repo"; do
		test_expect_code 1 trk -t -d "$root" logout 2>err &&
		echo "$root" >expect && picked err >actual && test_cmp expect actual &&
		grep -E "^trk \[logout aborted\]: (TRKROOT: |Please make sure|Error opening )" err ||
		return 1
	done
'

test_done
