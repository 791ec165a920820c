#!/bin/bash
# init and import as clients, against the scripted server.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-client.sh"

test_expect_success 'init sends no Root, only the init request with the root' '
	fresh fd &&
	FAKE_DIR=$PWD/fd trk -d :fork:/new/repo init &&
	sed -n 1p fd/requests.log.1 >first &&
	case $(cat first) in Valid-responses*) ;; *) false ;; esac &&
	! grep "^Root" fd/requests.log.1 &&
	tail -n 1 fd/requests.log.1 >last && echo "init /new/repo" >expect && test_cmp expect last
'

test_expect_success 'init takes the server failure as its status' '
	fresh fd &&
	printf "E cannot make directory /new/repo/TRKROOT/Emptydir\nerror  \n" >fd/responses.1 &&
	FAKE_DIR=$PWD/fd test_must_fail trk -d :fork:/new/repo init 2>err &&
	grep -x "cannot make directory /new/repo/TRKROOT/Emptydir" err
'

# A vendor tree with a subdirectory, an ignored file, a symbolic link
# and a binary file.
test_expect_success 'setup' '
	mkdir -p src/sub &&
	echo one >src/one.c && echo two >src/sub/two.h && echo junk >src/junk.o &&
	printf "\0\1\2" >src/pic.gif && ln -s one.c src/link &&
	touch -d "2020-03-04 05:06:07 UTC" src/one.c
'

test_expect_success 'import: options, wrapper rules, every file uploaded under its directory' '
	fresh fd &&
	cat >fd/responses.1 <<-EOF &&
	M N proj/one.c
	M N proj/sub/two.h
	M
	M No conflicts created by this import
	M
	ok
	EOF
	(cd src && FAKE_DIR=$PWD/../fd test_must_fail trk -d :fork:/repo import -b 1.1.3 -m "vendor drop" \
		-W "*.gif -k '"'"'b'"'"'" proj V R1 >../out 2>../err) &&
	grep -x "I proj/junk.o" out && grep -x "L proj/link" out && grep -x "N proj/one.c" out &&
	requests 1 | grep -v "^<" >actual &&
	sed -n "/^wrapper-sendme/,\$p" actual >tail &&
	test "$(grep -c "^Modified " actual)" = 3 && ! grep "junk\|link" actual &&
	grep -x -A1 "Directory sub" actual | grep -x "/repo/proj/sub" &&
	grep -x -A1 "Modified two.h" actual | grep -x "u=rw,g=r,o=r" &&
	grep -x -B1 "Modified pic.gif" actual | grep -x "Kopt -kb" &&
	! grep -x -B1 "Modified one.c" actual | grep Kopt &&
	! grep Checkin-time actual &&
	head -n 12 tail >args &&
	cat >expect <<-EOF &&
	wrapper-sendme-rcsOptions
	Argument -b
	Argument 1.1.3
	Argument -m
	Argument vendor drop
	Argumentx 
	Argument -W
	Argument *.gif -k '"'"'b'"'"'
	Argument proj
	Argument V
	Argument R1
	Directory .
	EOF
	test_cmp expect args &&
	grep -x -A1 "Directory sub" actual | grep -x "/repo/proj/sub" &&
	tail -n 3 actual >last &&
	printf "Directory .\n/repo/proj\nimport\n" >expect && test_cmp expect last &&
	cmp src/pic.gif fd/file.1.pic.gif
'

test_expect_success 'import -d sends the files times, -kb marks every file binary, -I ! goes along' '
	fresh fd &&
	(cd src && FAKE_DIR=$PWD/../fd test_must_fail trk -d :fork:/repo import -d -kb -I ! -m m proj V R2 >../out 2>&1) &&
	requests 1 >actual &&
	grep -x "Argument -k" actual && grep -x -A1 "Argument -k" actual | grep -x "Argument b" &&
	grep -x -A1 "Argument -I" actual | grep -x "Argument !" &&
	test "$(grep -c "^Kopt -kb" actual)" = 4 &&
	grep -x -B1 "Modified one.c" actual | grep -x "Checkin-time 4 Mar 2020 05:06:07 -0000" &&
	grep -x "Modified junk.o" actual
'

test_expect_success 'import: the editor runs for the message; the server conflict advice is printed' '
	fresh fd &&
	cat >"$TEST_BIN/ed-imp" <<-\EOF &&
	#!/bin/sh
	echo "edited import" >"$1"
	EOF
	chmod +x "$TEST_BIN/ed-imp" &&
	cat >fd/responses.1 <<-EOF &&
	MT +importmergecmd
	MT conflicts 2
	MT mergetag1 V:yesterday
	MT mergetag2 V
	MT repository proj
	MT -importmergecmd
	ok
	EOF
	rm src/link &&
	(cd src && FAKE_DIR=$PWD/../fd TRKEDITOR=ed-imp trk -d :fork:/repo import proj V R3 >../out 2>&1) &&
	grep -x "Argument edited import" fd/requests.log.1 &&
	grep -x "2 conflicts created by this import." out &&
	grep -x "	trk -d :fork:/repo checkout -jV:yesterday -jV proj" out
'

test_done
