#!/bin/bash
# The client against a scripted server (t12-fakeserver.py, started by the
# fork method): the opening exchange, files, modes and times, directories,
# binary data, patches with checksums and the refetch.
. "$(dirname "$0")/lib.sh"

cp "$TEST_DIRECTORY/t12-fakeserver.py" "$TEST_BIN/fakeserver" && chmod +x "$TEST_BIN/fakeserver"
TRK_SERVER=$TEST_BIN/fakeserver
export TRK_SERVER

# fresh NAME: an empty script directory for the scripted server.
fresh() {
	rm -rf "$1" && mkdir "$1"
}

# entries DIR: DIR's entries with its journal applied, one line each.
entries() {
	{ cat "$1/TRK/Entries"; test ! -f "$1/TRK/Entries.Log" || cat "$1/TRK/Entries.Log"; } |
	awk '{ op = "A"; line = $0 }
	     /^[AR] / { op = substr($0, 1, 1); line = substr($0, 3) }
	     { split(line, f, "/"); key = f[1] ":" f[2]
	       if (op == "R") delete e[key]; else { if (!(key in e)) order[n++] = key; e[key] = line } }
	     END { for (i = 0; i < n; i++) if (order[i] in e) print e[order[i]] }'
}

VALID_RESPONSES="Valid-responses ok error Valid-requests Checked-in New-entry Checksum Copy-file Updated Created Update-existing Merged Patched Rcs-diff Mode Mod-time Removed Remove-entry Set-static-directory Clear-static-directory Set-sticky Clear-sticky Template Set-checkin-prog Set-update-prog Notified Module-expansion Wrapper-rcsOption M Mbinary E F MT"

test_expect_success 'checkout: the opening exchange and the requests, as the log records them' '
	fresh fd && mkdir src && printf "hello\n" >src/a.txt &&
	cat >fd/responses.1 <<-EOF &&
	Mod-time 1 Jan 2020 12:00:00 -0000
	Updated proj/
	/repo/proj/a.txt
	/a.txt/1.1///
	u=rw,g=r,o=r
	@data $PWD/src/a.txt
	M checked out
	ok
	EOF
	FAKE_DIR=$PWD/fd TRK_CLIENT_LOG=$PWD/log trk -d :fork:/repo checkout proj >out 2>err &&
	cat >expect <<-EOF &&
	Root /repo
	$VALID_RESPONSES
	valid-requests
	UseUnchanged
	Argument proj
	Directory .
	/repo
	expand-modules
	Argument -N
	Argument proj
	Directory .
	/repo
	co
	EOF
	test_cmp expect log.in &&
	head -c 15 log.out >start && printf "Valid-requests " >expect && test_cmp expect start &&
	echo "checked out" >expect && test_cmp expect out &&
	test_cmp src/a.txt proj/a.txt &&
	echo ":fork:/repo" >expect && test_cmp expect proj/TRK/Root &&
	echo "proj" >expect && test_cmp expect proj/TRK/Repository &&
	printf "/a.txt/1.1/Wed Jan  1 12:00:00 2020//\nD\n" >expect && test_cmp expect proj/TRK/Entries &&
	test "$(stat -c %Y proj/a.txt)" = 1577880000
'

test_expect_success 'global options go out as Global_option requests' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd trk -q -r -t -l status >../out 2>&1) &&
	grep -x "Global_option -q" fd/requests.log.1 &&
	grep -x "Global_option -r" fd/requests.log.1 &&
	grep -x "Global_option -t" fd/requests.log.1 &&
	grep -x "Global_option -l" fd/requests.log.1 &&
	! grep -x "Global_option -n" fd/requests.log.1 &&
	grep -x "Entry /a.txt/1.1///" fd/requests.log.1 &&
	grep -x "Unchanged a.txt" fd/requests.log.1 &&
	tail -n 1 fd/requests.log.1 >last && echo status >expect && test_cmp expect last
'

test_expect_success 'modes and time stamps are applied; nested directories get administrative files' '
	fresh fd &&
	cat >fd/responses.1 <<-EOF &&
	Mode u=rwx,g=rx,o=
	Mod-time 2 Feb 2021 03:04:05 -0000
	Checked-in proj/
	/repo/proj/a.txt
	/a.txt/1.1///
	Updated proj/a/
	/repo/proj/a/f1
	/f1/1.1///
	u=r,g=,o=
	@data $PWD/src/a.txt
	Updated proj/a/b/
	/repo/proj/a/b/f2
	/f2/1.2///T1.2
	u=rw,g=rw,o=rw
	@data $PWD/src/a.txt
	Updated proj/a/b/c/
	/repo/proj/a/b/c/f3
	/f3/1.4///Tbranch
	u=rw,g=r,o=r
	@data $PWD/src/a.txt
	ok
	EOF
	FAKE_DIR=$PWD/fd trk -d :fork:/repo update -d proj >out 2>&1 &&
	test "$(stat -c %a proj/a.txt)" = 750 &&
	test "$(stat -c %Y proj/a.txt)" = 1612235045 &&
	test "$(stat -c %a proj/a/f1)" = 400 &&
	test "$(stat -c %a proj/a/b/f2)" = 644 &&
	for d in a a/b a/b/c; do test -d proj/$d/TRK || return 1; done &&
	echo "proj/a/b/c" >expect && test_cmp expect proj/a/b/c/TRK/Repository &&
	entries proj/a/b/c | grep "^/f3/1.4/.*/Tbranch\$" &&
	entries proj | grep -x "D/a////" &&
	entries proj/a | grep -x "D/b////" &&
	entries proj/a/b | grep -x "D/c////" &&
	! grep "one at a time" out
'

test_expect_success 'binary data with NUL and CR LF is kept exactly' '
	fresh fd &&
	printf "a\0b\r\nc\r\n\0\0\377\n" >src/bin &&
	cat >fd/responses.1 <<-EOF &&
	Created proj/
	/repo/proj/bin
	/bin/1.1//-kb/
	u=rw,g=r,o=r
	@data $PWD/src/bin
	ok
	EOF
	FAKE_DIR=$PWD/fd trk -d :fork:/repo update proj >out 2>&1 &&
	cmp src/bin proj/bin &&
	entries proj | grep "^/bin/1.1/.*/-kb/\$"
'

test_expect_success 'Created for a file that exists: moved away, the rest goes on, failure' '
	fresh fd &&
	printf "other\n" >src/b.txt &&
	cat >fd/responses.1 <<-EOF &&
	Created proj/
	/repo/proj/bin
	/bin/1.1//-kb/
	u=rw,g=r,o=r
	@data $PWD/src/b.txt
	Updated proj/
	/repo/proj/b.txt
	/b.txt/1.1///
	u=rw,g=r,o=r
	@data $PWD/src/b.txt
	ok
	EOF
	FAKE_DIR=$PWD/fd test_must_fail trk -d :fork:/repo update proj >out 2>&1 &&
	grep "move away proj/bin; it is in the way" out &&
	cmp src/bin proj/bin &&
	test_cmp src/b.txt proj/b.txt
'

# The newest text and an RCS change text from a.txt ("hello") to it.
test_expect_success 'Rcs-diff with the right checksum patches the file' '
	fresh fd &&
	printf "hello\nworld\n" >src/a2 &&
	printf "a1 1\nworld\n" >src/a.diff &&
	cat >fd/responses.1 <<-EOF &&
	@md5 $PWD/src/a2
	Rcs-diff proj/
	/repo/proj/a.txt
	/a.txt/1.2///
	u=rw,g=r,o=r
	@data $PWD/src/a.diff
	ok
	EOF
	FAKE_DIR=$PWD/fd trk -d :fork:/repo update proj/a.txt >out 2>&1 &&
	test_cmp src/a2 proj/a.txt &&
	entries proj | grep "^/a.txt/1.2/" &&
	test_path_is_missing fd/requests.log.2
'

test_expect_success 'a wrong checksum after Rcs-diff leaves the file and refetches it whole' '
	fresh fd &&
	cp proj/a.txt before &&
	printf "hello\nworld\nagain\n" >src/a3 &&
	printf "a2 1\nagain\n" >src/a3.diff &&
	cat >fd/responses.1 <<-EOF &&
	Checksum 0123456789abcdef0123456789abcdef
	Rcs-diff proj/
	/repo/proj/a.txt
	/a.txt/1.3///
	u=rw,g=r,o=r
	@data $PWD/src/a3.diff
	ok
	EOF
	cat >fd/responses.2 <<-EOF &&
	Updated proj/
	/repo/proj/a.txt
	/a.txt/1.3///
	u=rw,g=r,o=r
	@data $PWD/src/a3
	ok
	EOF
	FAKE_DIR=$PWD/fd trk -d :fork:/repo update proj >out 2>&1 &&
	grep "checksum failure after patch to proj/a.txt; will refetch" out &&
	grep "trk client: refetching unpatchable files" out &&
	test_cmp src/a3 proj/a.txt &&
	grep -x "Argument proj/a.txt" fd/requests.log.2 &&
	! grep -x "Argument -u" fd/requests.log.2 &&
	grep -x "Argument -u" fd/requests.log.1 &&
	entries proj | grep "^/a.txt/1.3/"
'

test_expect_success 'a wrong checksum on a whole file is fatal' '
	fresh fd &&
	cat >fd/responses.1 <<-EOF &&
	Checksum 0123456789abcdef0123456789abcdef
	Updated proj/
	/repo/proj/a.txt
	/a.txt/1.4///
	u=rw,g=r,o=r
	@data $PWD/src/a.txt
	ok
	EOF
	FAKE_DIR=$PWD/fd test_must_fail trk -d :fork:/repo update proj >out 2>&1 &&
	grep "checksum failure on proj/a.txt" out
'

# A name of an updated-file group is printed when its file arrives or,
# as here, at the end of the responses.
test_expect_success 'messages: M, E, MT groups, Mbinary, error text' '
	fresh fd &&
	printf "raw\0bytes" >src/mb &&
	cat >fd/responses.1 <<-EOF &&
	M plain
	E to stderr
	MT +updated
	MT fname proj/x
	MT -updated
	MT text tagged
	MT newline
	MT fname outside
	MT newline
	Mbinary
	@data $PWD/src/mb
	error 1 it failed
	EOF
	(cd proj && FAKE_DIR=$PWD/../fd test_must_fail trk status >../out 2>../err) &&
	printf "plain\ntagged\noutside\nraw\0bytesU proj/x\n" >expect && test_cmp expect out &&
	grep -x "to stderr" err && grep -x "it failed" err
'

test_expect_success 'Set-sticky, Clear-sticky, static directories, templates, deferred programs' '
	fresh fd &&
	printf "template text\n" >src/tmpl &&
	cat >fd/responses.1 <<-EOF &&
	Set-sticky proj/
	/repo/proj/
	Tbranch
	Set-static-directory proj/
	/repo/proj/
	Template proj/
	/repo/proj/
	@data $PWD/src/tmpl
	Set-checkin-prog proj
	ci-prog
	Set-update-prog proj
	up-prog
	ok
	EOF
	FAKE_DIR=$PWD/fd trk -d :fork:/repo update proj >out 2>&1 &&
	echo Tbranch >expect && test_cmp expect proj/TRK/Tag &&
	test_path_is_file proj/TRK/Entries.Static &&
	test_cmp src/tmpl proj/TRK/Template &&
	echo ci-prog >expect && test_cmp expect proj/TRK/Checkin.prog &&
	echo up-prog >expect && test_cmp expect proj/TRK/Update.prog &&
	fresh fd &&
	cat >fd/responses.1 <<-EOF &&
	Clear-sticky proj/
	/repo/proj/
	Clear-static-directory proj/
	/repo/proj/
	ok
	EOF
	FAKE_DIR=$PWD/fd trk -d :fork:/repo update proj >out 2>&1 &&
	grep -x "Sticky Tbranch" fd/requests.log.1 &&
	grep -x "Static-directory" fd/requests.log.1 &&
	grep -x "Checkin-prog ci-prog" fd/requests.log.1 &&
	test_path_is_missing proj/TRK/Tag &&
	test_path_is_missing proj/TRK/Entries.Static
'

test_expect_success 'Removed and Remove-entry, Copy-file' '
	fresh fd &&
	cat >fd/responses.1 <<-EOF &&
	Copy-file proj/
	/repo/proj/b.txt
	b.copy
	Removed proj/
	/repo/proj/b.txt
	Remove-entry proj/
	/repo/proj/bin
	ok
	EOF
	FAKE_DIR=$PWD/fd trk -d :fork:/repo update proj >out 2>&1 &&
	test_path_is_missing proj/b.txt &&
	test_cmp src/b.txt proj/b.copy &&
	cmp src/bin proj/bin &&
	entries proj >ents && ! grep "^/b.txt/\|^/bin/" ents && grep "^/a.txt/" ents
'

test_expect_success 'above the working directories, their names go as arguments' '
	fresh fd && mkdir above && cp -R proj above/proj && cp -R proj above/other &&
	(cd above && FAKE_DIR=$PWD/../fd trk -d :fork:/repo status >../out 2>&1) &&
	grep -x "Argument proj" fd/requests.log.1 &&
	grep -x "Argument other" fd/requests.log.1 &&
	grep -x "Directory proj" fd/requests.log.1
'

test_done
