#!/bin/bash
# A server can only write inside the working tree: every hostile response
# is refused before anything is written. Also compression both ways, and
# roots whose host or user could pass for an option.
. "$(dirname "$0")/lib.sh"

cp "$TEST_DIRECTORY/t12-fakeserver.py" "$TEST_BIN/fakeserver" && chmod +x "$TEST_BIN/fakeserver"
TRK_SERVER=$TEST_BIN/fakeserver
export TRK_SERVER

fresh() {
	rm -rf "$1" && mkdir "$1"
}

test_expect_success 'setup: a working directory from the scripted server' '
	fresh fd && mkdir src outside && printf "hello\n" >src/a.txt &&
	cat >fd/responses.1 <<-EOF &&
	Updated proj/
	/repo/proj/a.txt
	/a.txt/1.1///
	u=rw,g=r,o=r
	@data $PWD/src/a.txt
	ok
	EOF
	FAKE_DIR=$PWD/fd trk -d :fork:/repo checkout proj >out 2>&1 &&
	test_cmp src/a.txt proj/a.txt &&
	cp -R proj proj.orig
'

# Each row: a name, the response lines, and a message the client must give.
# "@data" lines are expanded by the scripted server.
while IFS='|' read -r name lines message; do
	test_expect_success "refused: $name" '
		fresh fd &&
		rm -rf proj && cp -R proj.orig proj &&
		printf "%b" "$lines" | sed "s|@SRC|$PWD/src|g; s|@OUT|$PWD/outside|g" >fd/responses.1 &&
		(cd proj && FAKE_DIR=$PWD/../fd test_must_fail trk update >../out 2>&1) &&
		grep "$message" out &&
		test -z "$(ls -A outside)" &&
		test_path_is_missing x && test_path_is_missing ../x &&
		diff -r proj.orig proj >/dev/null 2>&1 || { diff -r proj.orig proj; false; }
	'
done <<'EOF'
climbing directory|Updated ../x/\n/repo/x/f\n/f/1.1///\nu=rw,g=r,o=r\n@data @SRC/a.txt\nok\n|outside the working directory
absolute directory|Updated @OUT/\n/repo/proj/f\n/f/1.1///\nu=rw,g=r,o=r\n@data @SRC/a.txt\nok\n|absolute directory
climbing through a subdirectory|Updated sub/../../x/\n/repo/x/f\n/f/1.1///\nu=rw,g=r,o=r\n@data @SRC/a.txt\nok\n|outside the working directory
TRK/Root as a file|Updated TRK/\n/repo/proj/TRK/Root\n/Root/1.1///\nu=rw,g=r,o=r\n@data @SRC/a.txt\nok\n|cannot create a directory named TRK
a file named TRK|Updated ./\n/repo/proj/TRK\n/TRK/1.1///\nu=rw,g=r,o=r\n@data @SRC/a.txt\nok\n|the server named the file
a TRK directory to create|Updated sub/TRK/x/\n/repo/proj/sub/TRK/x/f\n/f/1.1///\nu=rw,g=r,o=r\n@data @SRC/a.txt\nok\n|because TRK uses
a file named ..|Removed ./\n/repo/proj/..\nok\n|the server named the file
Set-checkin-prog climbing|Set-checkin-prog ../../x\nprog\nok\n|outside the working directory
Set-update-prog absolute|Set-update-prog @OUT\nprog\nok\n|absolute directory
Set-checkin-prog into TRK|Set-checkin-prog TRK\nprog\nok\n|cannot create a directory named TRK
Copy-file into a directory|Copy-file ./\n/repo/proj/a.txt\nsub/b\nok\n|Copy-file tried to specify directory
Copy-file onto TRK|Copy-file ./\n/repo/proj/a.txt\nTRK\nok\n|the server named the file
non-decimal length|Updated ./\n/repo/proj/a.txt\n/a.txt/1.2///\nu=rw,g=r,o=r\n12a\nhello\nok\n|invalid length
negative length|Updated ./\n/repo/proj/a.txt\n/a.txt/1.2///\nu=rw,g=r,o=r\n-5\nok\n|invalid length
huge length|Updated ./\n/repo/proj/a.txt\n/a.txt/1.2///\nu=rw,g=r,o=r\n99999999999999999999999\nok\n|too large
empty length|Updated ./\n/repo/proj/a.txt\n/a.txt/1.2///\nu=rw,g=r,o=r\n\nok\n|empty length
huge compressed length|Updated ./\n/repo/proj/a.txt\n/a.txt/1.2///\nu=rw,g=r,o=r\nz18446744073709551617\nok\n|too large
signed Mbinary length|Mbinary\n+3\nabc\nok\n|invalid length
bad entries line|Updated ./\n/repo/proj/a.txt\na.txt/1.2///\nu=rw,g=r,o=r\n6\nhello\nok\n|bad entries line
bad checksum text|Checksum 12345\nok\n|Invalid Checksum response
duplicate Mode|Mode u=rw\nMode u=r\nok\n|duplicate Mode
module expansion climbing|Module-expansion ../x\nok\n|climbs
module expansion absolute|Module-expansion /etc\nok\n|absolute path
compressed change text|Rcs-diff ./\n/repo/proj/a.txt\n/a.txt/1.2///\nu=rw,g=r,o=r\nz10\n0123456789ok\n|gzip invalid with RCS change text
EOF

test_expect_success 'a compressed body that is not gzip is refused' '
	fresh fd &&
	rm -rf proj && cp -R proj.orig proj &&
	printf "Updated ./\n/repo/proj/a.txt\n/a.txt/1.2///\nu=rw,g=r,o=r\nz6\nhello\nok\n" >fd/responses.1 &&
	(cd proj && FAKE_DIR=$PWD/../fd test_must_fail trk update >../out 2>&1) &&
	grep "gzipped data does not start with gzip identification" out &&
	grep "aborting due to compression error" out &&
	test_cmp src/a.txt proj/a.txt
'

# This server answers the opening exchange, then sends one endless line.
test_expect_success 'a line longer than the bound is refused without reading on' '
	cat >"$TEST_BIN/endless-line" <<-\EOF &&
	#!/usr/bin/env python3
	import sys
	out = sys.stdout.buffer
	for line in sys.stdin.buffer:
	    if line.startswith(b"valid-requests"):
	        out.write(b"Valid-requests Root Valid-responses valid-requests Directory Entry "
	                  b"Modified Unchanged Argument Argumentx ci co update status\nok\n")
	        out.flush()
	    if line.startswith(b"status"):
	        out.write(b"M ")
	        chunk = b"x" * (1 << 20)
	        try:
	            for _ in range(1024):
	                out.write(chunk)
	        except BrokenPipeError:
	            pass
	        sys.exit(0)
	EOF
	chmod +x "$TEST_BIN/endless-line" &&
	(cd proj && TRK_SERVER=$TEST_BIN/endless-line test_must_fail trk status >/dev/null 2>../out) &&
	grep "a line from the server is longer than" out
'

test_expect_success '-z: Gzip-stream compresses both directions, the log keeps the raw bytes' '
	fresh fd &&
	printf "hello\nagain\n" >src/a2 &&
	cat >fd/responses.1 <<-EOF &&
	Updated ./
	/repo/proj/a.txt
	/a.txt/1.2///
	u=rw,g=r,o=r
	@data $PWD/src/a2
	M compressed
	ok
	EOF
	printf "changed\n" >proj/a.txt && touch -d "2001-01-01" proj/a.txt &&
	(cd proj && FAKE_DIR=$PWD/../fd TRK_CLIENT_LOG=$PWD/../log trk -z 4 update >../out 2>&1) &&
	grep -x compressed out &&
	! grep "dying gasps\|shutting down" out &&
	test_cmp src/a2 proj/a.txt &&
	grep -ax "Gzip-stream 4" log.in &&
	! grep -a "^Modified a.txt" log.in &&
	grep -x "Modified a.txt" fd/requests.log.1 &&
	echo changed >expect && test_cmp expect fd/file.1.a.txt &&
	! grep -a "^M compressed" log.out
'

test_expect_success 'gzip-file-contents: files over 100 bytes go compressed both ways' '
	fresh fd &&
	FAKE_REQUESTS="Root Valid-responses valid-requests Directory Entry Modified Unchanged Argument Argumentx Global_option gzip-file-contents ci co update UseUnchanged Questionable" &&
	export FAKE_REQUESTS &&
	head -c 5000 /dev/urandom >src/big &&
	cat >fd/responses.1 <<-EOF &&
	Updated ./
	/repo/proj/big
	/big/1.1//-kb/
	u=rw,g=r,o=r
	@gzip $PWD/src/big
	ok
	EOF
	(cd proj &&
	 : >f0 && head -c 100 /dev/zero | tr "\0" a >f100 && head -c 101 /dev/zero | tr "\0" b >f101 &&
	 printf "/f0/0///\n/f100/0///\n/f101/0///\n" >>TRK/Entries &&
	 FAKE_DIR=$PWD/../fd trk -z 3 update >../out 2>&1) &&
	unset FAKE_REQUESTS &&
	grep -x "gzip-file-contents 3" fd/requests.log.1 &&
	grep -A2 -x "Modified f0" fd/requests.log.1 | tail -n 1 | grep -x "0" &&
	grep -A2 -x "Modified f100" fd/requests.log.1 | tail -n 1 | grep -x "100" &&
	grep -A2 -x "Modified f101" fd/requests.log.1 | tail -n 1 | grep "^z" &&
	grep -A3 -x "Modified f101" fd/requests.log.1 | grep -x "<gzip of 101 bytes>" &&
	cmp proj/f101 fd/file.1.f101 &&
	cmp src/big proj/big
'

test_expect_success 'roots whose host or user begins with - are refused before any program runs' '
	cat >"$TEST_BIN/marking-rsh" <<-EOF &&
	#!/bin/sh
	touch "$PWD/marker"
	exit 1
	EOF
	chmod +x "$TEST_BIN/marking-rsh" &&
	for root in ":ext:-oProxyCommand=x:/repo" ":ext:-luser@host:/repo" ":ext:user@-host:/repo" \
	            "-oProxyCommand=x:/repo"; do
		TRK_RSH=marking-rsh test_must_fail trk -d "$root" checkout proj >out 2>&1 &&
		grep "invalid user name\|invalid host name" out || return 1
	done &&
	test_path_is_missing marker &&
	(cd proj && echo ":ext:-oProxyCommand=x:/repo" >TRK/Root &&
	 TRK_RSH=marking-rsh test_must_fail trk update >../out 2>&1) &&
	test_path_is_missing marker &&
	TRK_RSH=marking-rsh test_must_fail trk -d ":ext:user@host:/repo" checkout proj >out 2>&1 &&
	test_path_is_file marker
'

test_done
