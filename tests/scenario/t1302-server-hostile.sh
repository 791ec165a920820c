#!/bin/bash
# Hostile requests: none may reach the mirror's administrative files or a
# path outside the mirror and the repository, and none may make the server
# run a program of the client's choice. Canary directories beside the
# mirror and the repository stay untouched, and no program runs (its
# marker file stays absent).
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/t13-lib.bash"
umask 022

MARKER=$TRASH_DIRECTORY/marker
cat >"$TEST_BIN/evil" <<EOF
#!/bin/sh
echo "\$@" >>"$MARKER"
EOF
cat >"$TEST_BIN/allowed" <<EOF
#!/bin/sh
echo "\$@" >>"$TRASH_DIRECTORY/allowed.out"
EOF
chmod +x "$TEST_BIN/evil" "$TEST_BIN/allowed"

test_expect_success 'setup: a repository, a module with an update program, canaries' '
	srv_repo &&
	echo "withprog -u $TEST_BIN/allowed proj" >"$R/TRKROOT/modules" &&
	mkdir canary "$TMPDIR/canary" && echo keep >canary/f && echo keep >"$TMPDIR/canary/f" &&
	tree_state canary >canary.before && tree_state "$TMPDIR/canary" >tmpcanary.before &&
	tree_state "$R" >repo.before
'

# Nothing changed outside the mirror, no program ran, nothing was left.
untouched() {
	test_path_is_missing "$MARKER" &&
	tree_state canary >canary.after && test_cmp canary.before canary.after &&
	tree_state "$TMPDIR/canary" >tmpcanary.after && test_cmp tmpcanary.before tmpcanary.after &&
	tree_state "$R" >repo.after && test_cmp repo.before repo.after &&
	no_mirror
}

# Each row: a name, the requests after the opening (@R: the repository,
# @T: the trash directory, @B: the test programs; ending in a command),
# and a line the answer must hold.
while IFS='|' read -r name requests answer; do
	test_expect_success "refused: $name" '
		{ srv_open; printf "%b" "$requests" | sed "s|@R|$R|g; s|@T|$TRASH_DIRECTORY|g; s|@B|$TEST_BIN|g"; } >req &&
		trk server <req >out 2>err &&
		printf "%b\n" "$answer" | sed "s|@R|$R|g; s|@T|$TRASH_DIRECTORY|g" >expect &&
		grep -F -x -f expect out &&
		untouched
	'
done <<'EOF'
a TRK directory component, then Update.prog in it|Directory sub/TRK\n@R/proj\nModified Update.prog\nu=rwx,g=rx,o=rx\n7\nevil x\nDirectory .\n@R/proj\nupdate\n|E protocol error: directory `sub/TRK' names an administrative directory
TRK as the directory itself|Directory TRK\n@R/proj\nModified Repository\nu=rw,g=r,o=r\n5\n/etc\nupdate\n|E protocol error: directory `TRK' names an administrative directory
trk after Case|Case\nDirectory sub/trk\n@R/proj\nModified Update.prog\nu=rwx,g=rx,o=rx\n7\nevil x\nupdate\n|E protocol error: directory `sub/trk' names an administrative directory
a file named TRK|Directory .\n@R/proj\nModified TRK\nu=rw,g=r,o=r\n2\nx\nupdate\n|E protocol error: `TRK' is not a valid file name
a file named ..|Directory .\n@R/proj\nModified ..\nu=rw,g=r,o=r\n2\nx\nupdate\n|E protocol error: `..' is not a valid file name
a file named .|Directory .\n@R/proj\nIs-modified .\nupdate\n|E protocol error: `.' is not a valid file name
a file without a name|Directory .\n@R/proj\nModified \nu=rw,g=r,o=r\n2\nx\nupdate\n|E protocol error: `' is not a valid file name
a file up a directory|Directory .\n@R/proj\nModified ../../canary/f\nu=rw,g=r,o=r\n5\nevil\nupdate\n|E protocol error: directory '../../canary/f' not within current directory
Unchanged TRK|Directory .\n@R/proj\nUnchanged TRK\nupdate\n|E protocol error: `TRK' is not a valid file name
Questionable TRK|Directory .\n@R/proj\nQuestionable TRK\nupdate\n|E protocol error: `TRK' is not a valid file name
Notify for TRK|Directory .\n@R/proj\nNotify TRK\nE\t1 Jan 2020 00:00:00 -0000\thost\t/dir\t\nupdate\n|E protocol error: `TRK' is not a valid file name
an Entry for TRK|Directory .\n@R/proj\nEntry /TRK/1.1///\nupdate\n|E protocol error: invalid Entry line `/TRK/1.1///'
a directory Entry for TRK|Directory .\n@R/proj\nEntry D/TRK////\nupdate\n|E protocol error: invalid Entry line `D/TRK////'
an Entry for ..|Directory .\n@R/proj\nEntry /../1.1///\nupdate\n|E protocol error: invalid Entry line `/../1.1///'
an Entry without a name|Directory .\n@R/proj\nEntry //1.1///\nupdate\n|E protocol error: invalid Entry line `//1.1///'
an Entry that is no line of Entries|Directory .\n@R/proj\nEntry nonsense\nupdate\n|E protocol error: invalid Entry line `nonsense'
an Update-prog no module names|Directory .\n@R/proj\nUpdate-prog @B/evil\nupdate\n|ok
a Checkin-prog no module names|Directory .\n@R/proj\nCheckin-prog @B/evil\nupdate\n|ok
a directory climbing out of the mirror|Directory ../../canary\n@R/proj\nModified f\nu=rw,g=r,o=r\n5\nevil\nupdate\n|E protocol error: `../../canary' has too many ..
a directory climbing through a subdirectory|Directory sub/../../canary\n@R/proj\nModified f\nu=rw,g=r,o=r\n5\nevil\nupdate\n|E protocol error: `sub/../../canary' has too many ..
an absolute directory|Directory @T/canary\n@R/proj\nModified f\nu=rw,g=r,o=r\n5\nevil\nupdate\n|E absolute pathname `@T/canary' illegal for server
a repository beside the root|Directory .\n@T/canary\nupdate\n|E protocol error: directory '@T/canary' not within root '@R'
a repository climbing out of the root|Directory .\n@R/../canary\nupdate\n|E protocol error: directory '@R/../canary' not within root '@R'
a sticky tag before any Directory|Sticky Tx\nupdate\n|E Protocol error: 'Directory' missing
a checkout into an absolute directory|Argument -d\nArgument @T/canary\nArgument proj\nDirectory .\n@R\nco\n|E trk [checkout aborted]: absolute pathname `@T/canary' illegal for server
a checkout climbing out|Argument -d\nArgument ../../canary\nArgument proj\nDirectory .\n@R\nco\n|E trk [checkout aborted]: than the 0 which Max-dotdot specified
admin -t reading a file of the server|Argument -t@T/canary/f\nDirectory .\n@R/proj\nEntry /a.txt/1.2///\nUnchanged a.txt\nArgument a.txt\nadmin\n|E trk [admin aborted]: admin -t cannot read a file or standard input on the server
admin -t reading the server's standard input|Argument -t\nDirectory .\n@R/proj\nEntry /a.txt/1.2///\nUnchanged a.txt\nArgument a.txt\nadmin\n|E trk [admin aborted]: admin -t cannot read a file or standard input on the server
admin -A reading a revision file of the server's choice|Argument -A@T/canary/f\nDirectory .\n@R/proj\nEntry /a.txt/1.2///\nUnchanged a.txt\nArgument a.txt\nadmin\n|E trk [admin aborted]: admin -A cannot read a file or standard input on the server
history -X reading another file|Argument -X@T/canary/f\nArgument -a\nDirectory .\n@R\nhistory\n|E trk [history aborted]: history -X cannot read another history file on the server
EOF

test_expect_success 'admin -t with the text itself still sets the description' '
	{ srv_open; printf "Argument -t-the new description\nDirectory .\n%s/proj\nEntry /a.txt/1.2///\nUnchanged a.txt\nArgument a.txt\nadmin\n" "$R"; } >req &&
	trk server <req >out &&
	tail -n 1 out | grep -x ok &&
	rlog -t "$R/proj/a.txt,v" | grep -x "the new description" &&
	tree_state "$R" >repo.before && no_mirror
'

test_expect_success 'an Update-prog a module names is recorded and runs after the update' '
	{ srv_open; printf "Directory .\n%s/proj\nUpdate-prog %s/allowed\nEntry /a.txt/1.2///\nUnchanged a.txt\nupdate\n" "$R" "$TEST_BIN"; } >req &&
	trk server <req >out 2>err &&
	grep "^M trk update: Executing .$TEST_BIN/allowed $R/proj.\$" out &&
	echo "$R/proj" >expect && test_cmp expect allowed.out &&
	rm -f allowed.out && no_mirror
'

test_expect_success 'a commit runs only the Checkin-prog a module names' '
	echo "withci -i $TEST_BIN/allowed proj" >>"$R/TRKROOT/modules" &&
	commit_with() {
		{ srv_open; printf "Argument -m\nArgument change\nDirectory .\n%s/proj\nCheckin-prog %s\nEntry /a.txt/%s///\nModified a.txt\nu=rw,g=r,o=r\n%d\n%s\nArgument a.txt\nci\n" \
			"$R" "$1" "$2" $((${#3} + 1)) "$3"; } | trk server >out 2>err &&
		tail -n 1 out | grep -x ok
	} &&
	commit_with "$TEST_BIN/evil" 1.2 "changed once" &&
	test_path_is_missing "$MARKER" &&
	! grep Executing out &&
	commit_with "$TEST_BIN/allowed" 1.3 "changed twice" &&
	grep "^M trk commit: Executing .$TEST_BIN/allowed $R/proj.\$" out &&
	echo "$R/proj" >expect && test_cmp expect allowed.out &&
	rm -f allowed.out && no_mirror &&
	tree_state "$R" >repo.before
'

test_expect_success 'expand-modules sends the module program for the client to keep' '
	{ srv_open; printf "Argument withprog\nDirectory .\n%s\nexpand-modules\n" "$R"; } >req &&
	trk server <req >out &&
	srv_answer out >actual &&
	printf "Module-expansion withprog\nSet-update-prog withprog\n%s/allowed\nok\n" "$TEST_BIN" >expect &&
	test_cmp expect actual
'

test_expect_success 'a program file the server did not write is not run' '
	# An update program left in a mirror by any other way than the checked
	# request: the update runs the file only if the modules file names it.
	{ srv_open; printf "Directory .\n%s/proj\nEntry /a.txt/1.2///\nUnchanged a.txt\nupdate\n" "$R"; } >req &&
	cat >"$TEST_BIN/plant" <<-EOF &&
	#!/bin/sh
	# Runs the server with an Update.prog planted in its mirror beforehand.
	mkdir -p "$TMPDIR/trk-serv\$\$/TRK" && echo "$TEST_BIN/evil" >"$TMPDIR/trk-serv\$\$/TRK/Update.prog"
	exec trk server
	EOF
	chmod +x "$TEST_BIN/plant" &&
	plant <req >out 2>err &&
	test_path_is_missing "$MARKER" &&
	tail -n 1 out | grep -x ok &&
	rm -rf "$TMPDIR"/trk-serv*
'

test_expect_success 'a directory or link in the temporary directory under the mirror name is never adopted' '
	cat >"$TEST_BIN/premade" <<-EOF &&
	#!/bin/sh
	mkdir "$TMPDIR/trk-serv\$\$" && echo theirs >"$TMPDIR/trk-serv\$\$/file" &&
	ln -s "$TRASH_DIRECTORY/canary" "$TMPDIR/trk-serv\$\$-" &&
	echo \$\$ >"$TRASH_DIRECTORY/premade.pid"
	exec trk server
	EOF
	chmod +x "$TEST_BIN/premade" &&
	{ srv_open; printf "Argument -l\nArgument proj\nDirectory .\n%s\nco\n" "$R"; } | premade >out &&
	grep "^Created proj/\$" out &&
	pid=$(cat premade.pid) &&
	echo theirs >expect && test_cmp expect "$TMPDIR/trk-serv$pid/file" &&
	test "$(ls -A "$TMPDIR/trk-serv$pid")" = file &&
	tree_state canary >canary.after && test_cmp canary.before canary.after &&
	rm -rf "$TMPDIR"/trk-serv* &&
	test_path_is_missing "$MARKER"
'

test_expect_success 'a user variable reaches a trigger run by the shell as one quoted word' '
	cat >"$R/TRKROOT/notify" <<-EOF &&
	ALL echo \${=MSG} >>$TRASH_DIRECTORY/notify.out; cat >/dev/null
	EOF
	mkdir -p "$R/proj/TRK" &&
	printf "Fa.txt\t_watchers=alice>edit\n" >"$R/proj/TRK/fileattr" &&
	{ printf "Root %s\n%s\nvalid-requests\n" "$R" "$VR";
	  printf "Set MSG=\$(touch %s) \`touch %s\` ; touch %s\n" "$MARKER" "$MARKER" "$MARKER";
	  printf "Directory .\n%s/proj\nNotify a.txt\nE\t1 Jan 2020 00:00:00 -0000\thost\t/dir\t\nnoop\n" "$R"; } >req &&
	trk server <req >out 2>err &&
	grep -x "Notified ./" out && tail -n 1 out | grep -x ok &&
	test_path_is_missing "$MARKER" &&
	printf "%s\n" "\$(touch $MARKER) \`touch $MARKER\` ; touch $MARKER" >expect &&
	test_cmp expect notify.out &&
	grep "_editors=$TEST_USER>1 Jan 2020" "$R/proj/TRK/fileattr" &&
	rm -f "$R/TRKROOT/notify" "$R/proj/TRK/fileattr" notify.out && rmdir "$R/proj/TRK" &&
	no_locks && no_mirror
'

test_expect_success 'a malformed length ends the connection after an error answer' '
	{ srv_open; printf "Directory .\n%s/proj\nModified a.txt\nu=rw,g=r,o=r\n+5\nhello\nnoop\n" "$R"; } >req &&
	test_expect_code 1 trk server <req >out &&
	printf "E Protocol error: invalid length in Modified request\nerror  \n" >expect &&
	srv_answer out >actual && test_cmp expect actual &&
	untouched
'

test_expect_success 'a line past the bound ends the connection after an error answer' '
	{ srv_open; printf "Argument "; head -c 1100000 /dev/zero | tr "\0" x; printf "\nnoop\n"; } >req &&
	test_expect_code 1 trk server <req >out &&
	printf "E Protocol error: request line too long\nerror  \n" >expect &&
	srv_answer out >actual && test_cmp expect actual &&
	untouched
'

test_done
