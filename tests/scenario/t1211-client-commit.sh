#!/bin/bash
# commit, add and remove as clients, against the scripted server: which
# files they find changed, what they send, and how the answers land.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-client.sh"

# A working directory with an unchanged, a modified, an added and a
# removed file, an unknown and an ignored one, and a subdirectory with a
# modified file.
test_expect_success 'setup' '
	mkwc proj proj && mkwc proj/sub proj/sub &&
	echo a >proj/a && echo b >proj/b && echo c >proj/c && echo u >proj/u && echo o >proj/x.o &&
	echo s >proj/sub/s &&
	ent proj a 1.1 && ent proj b 1.1 && echo "/c/0/Initial c//" >>proj/TRK/Entries &&
	ent proj d -1.1 && echo "D/sub////" >>proj/TRK/Entries && ent proj/sub s 1.3 &&
	test_tick proj/b && test_tick proj/sub/s &&
	cp -Rp proj pristine
'

test_expect_success 'commit sends the message, the questionable names and only the changed files' '
	fresh fd &&
	cat >fd/responses.1 <<-EOF &&
	Mode u=rw,g=r,o=r
	Checked-in ./
	/repo/proj/b
	/b/1.2///
	Remove-entry ./
	/repo/proj/d
	Checked-in sub/
	/repo/proj/sub/s
	/s/1.4///
	M committed
	ok
	EOF
	(cd proj && FAKE_DIR=$PWD/../fd trk commit -m "the msg" >../out 2>../err) &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	Argument -m
	Argument the msg
	Directory .
	/repo/proj
	Questionable u
	Argument --
	Directory .
	/repo/proj
	Entry /b/1.1///
	Modified b
	u=rw,g=r,o=r
	2
	<2 bytes>
	Entry /c/0///
	Modified c
	u=rw,g=r,o=r
	2
	<2 bytes>
	Entry /d/-1.1///
	Directory sub
	/repo/proj/sub
	Entry /s/1.3///
	Modified s
	u=rw,g=r,o=r
	2
	<2 bytes>
	Directory .
	/repo/proj
	Argument b
	Argument c
	Argument d
	Argument sub/s
	ci
	EOF
	test_cmp expect actual &&
	echo committed >expect && test_cmp expect out &&
	grep -x "trk commit: Examining ." err && grep -x "trk commit: Examining sub" err &&
	grep "^/b/1.2/" proj/TRK/Entries && ! grep "^/d/" proj/TRK/Entries &&
	grep "^/s/1.4/" proj/sub/TRK/Entries &&
	test "$(stat -c %Y proj/b)" -gt 0
'

test_expect_success 'a commit with nothing changed does not contact the server' '
	rm -rf proj && cp -Rp pristine proj && fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd trk commit -m msg a) &&
	test_path_is_missing fd/requests.log.1
'

test_expect_success 'unknown names stop the commit before the connection' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd test_must_fail trk commit -m msg u gone >../out 2>&1) &&
	grep "use .trk add. to create an entry for u" out &&
	grep "nothing known about .gone." out &&
	grep "correct above errors first!" out &&
	test_path_is_missing fd/requests.log.1
'

test_expect_success 'commit -f -r -n -l: the options, unchanged files sent whole, no recursion' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd trk commit -f -n -r 2.0 -m "two
lines" >../out 2>&1) &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	Argument -m
	Argument two
	Argumentx lines
	Directory .
	/repo/proj
	Questionable u
	Argument -l
	Argument -f
	Argument -n
	Argument -r
	Argument 2.0
	Argument --
	Directory .
	/repo/proj
	Entry /a/1.1///
	Modified a
	u=rw,g=r,o=r
	2
	<2 bytes>
	Entry /b/1.1///
	Modified b
	u=rw,g=r,o=r
	2
	<2 bytes>
	Entry /c/0///
	Modified c
	u=rw,g=r,o=r
	2
	<2 bytes>
	Entry /d/-1.1///
	Argument a
	Argument b
	Argument c
	Argument d
	ci
	EOF
	test_cmp expect actual
'

test_expect_success 'a server that does not take Questionable: the names are printed here' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd FAKE_REQUESTS="Root Valid-responses valid-requests Directory Entry Modified Unchanged Argument Argumentx Global_option ci co update" \
		trk commit -m msg >../out 2>&1) &&
	grep -x "? u" out && ! grep Questionable fd/requests.log.1
'

# The editor gets the template the server left in TRK/Template and the
# list of changes; when the server refuses, the typed message is kept.
test_expect_success 'the editor in client mode; a failed commit saves the message' '
	fresh fd &&
	printf "the template\n" >proj/TRK/Template &&
	cat >"$TEST_BIN/ed-msg" <<-\EOF &&
	#!/bin/sh
	cp "$1" "$HOME/editor-input"
	echo "typed message" >"$1"
	EOF
	chmod +x "$TEST_BIN/ed-msg" &&
	printf "E Up-to-date check failed for \`b'"'"'\nerror  \n" >fd/responses.1 &&
	(cd proj && FAKE_DIR=$PWD/../fd TRKEDITOR=ed-msg test_must_fail trk commit b c >../out 2>&1) &&
	grep -x "the template" editor-input &&
	grep -x "TRK: Committing in ." editor-input &&
	grep -x "TRK: Modified Files:" editor-input &&
	grep -x "TRK: Added Files:" editor-input &&
	grep -x "Argument typed message" fd/requests.log.1 &&
	grep "Up-to-date check failed" out &&
	saved=$(sed -n "s/^trk commit: saving log message in //p" out) &&
	test -n "$saved" && echo "typed message" >expect && test_cmp expect "$saved" &&
	rm -f "$saved"
'

test_expect_success 'add: the options, new directories get TRK files here, files go without contents' '
	fresh fd &&
	echo n >proj/new && mkdir proj/newdir proj/sub/deep &&
	cat >fd/responses.1 <<-EOF &&
	Checked-in ./
	/repo/proj/new
	/new/0/Initial new/-kb/
	E trk add: scheduling file \`new'"'"' for addition
	M Directory /repo/proj/newdir added to the repository
	ok
	EOF
	(cd proj && FAKE_DIR=$PWD/../fd trk add -kb -m "desc" new newdir >../out 2>../err) &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	wrapper-sendme-rcsOptions
	Argument -kb
	Argument -m
	Argument desc
	Argument --
	Directory .
	/repo/proj
	Is-modified new
	Directory newdir
	/repo/proj/newdir
	Directory .
	/repo/proj
	Argument new
	Argument newdir
	add
	EOF
	test_cmp expect actual &&
	echo "proj/newdir" >expect && test_cmp expect proj/newdir/TRK/Repository &&
	echo ":fork:/repo" >expect && test_cmp expect proj/newdir/TRK/Root &&
	grep "D/newdir////\$" proj/TRK/Entries* &&
	grep "^/new/0/" proj/TRK/Entries &&
	grep "scheduling file .new. for addition" err &&
	grep -x "Directory /repo/proj/newdir added to the repository" out
'

test_expect_success 'add with a directory part describes the top first; a sticky tag goes to the new directory' '
	fresh fd &&
	echo Tbr >proj/sub/TRK/Tag &&
	(cd proj && FAKE_DIR=$PWD/../fd trk add sub/deep >../out 2>&1) &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	wrapper-sendme-rcsOptions
	Argument --
	Directory .
	/repo/proj
	Directory sub
	/repo/proj/sub
	Sticky Tbr
	Directory sub/deep
	/repo/proj/sub/deep
	Sticky Tbr
	Directory .
	/repo/proj
	Argument sub/deep
	add
	EOF
	test_cmp expect actual &&
	echo "proj/sub/deep" >expect && test_cmp expect proj/sub/deep/TRK/Repository &&
	echo Tbr >expect && test_cmp expect proj/sub/deep/TRK/Tag &&
	grep "D/deep////\$" proj/sub/TRK/Entries*
'

test_expect_success 'add: special names and directories that already have TRK stay here' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd test_must_fail trk add . TRK >../out 2>&1) &&
	grep "cannot add special file .\..; skipping" out &&
	grep "cannot add special file .TRK.; skipping" out &&
	(cd proj && FAKE_DIR=$PWD/../fd trk add newdir >../out 2>&1) &&
	grep -x "trk add: newdir/TRK already exists" out &&
	test_path_is_missing fd/requests.log.1
'

test_expect_success 'remove -f deletes the known files first; unknown files stay' '
	fresh fd &&
	cat >fd/responses.1 <<-EOF &&
	Checked-in ./
	/repo/proj/a
	/a/-1.1/dummy timestamp//
	E trk remove: scheduling \`a'"'"' for removal
	ok
	EOF
	(cd proj && FAKE_DIR=$PWD/../fd trk remove -f -l a u >../out 2>&1) &&
	test_path_is_missing proj/a && test_path_is_file proj/u &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	Argument -l
	Argument --
	Directory .
	/repo/proj
	Entry /a/1.1///
	Modified u
	u=rw,g=r,o=r
	2
	<2 bytes>
	Argument a
	Argument u
	remove
	EOF
	test_cmp expect actual &&
	grep "^/a/-1.1/" proj/TRK/Entries && grep "scheduling .a. for removal" out
'

test_expect_success 'remove -n deletes nothing' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd trk -n remove -f b) &&
	test_path_is_file proj/b && grep -x "Global_option -n" fd/requests.log.1
'

test_done
