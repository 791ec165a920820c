#!/bin/bash
# tag, rtag and admin as clients, against the scripted server.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-client.sh"

test_expect_success 'setup' '
	mkwc proj proj && echo a >proj/a && echo b >proj/b &&
	ent proj a 1.1 && ent proj b 1.2 && test_tick proj/b
'

test_expect_success 'tag: the options, the tag after --, files without contents' '
	fresh fd &&
	printf "M T a\nM T b\nok\n" >fd/responses.1 &&
	(cd proj && FAKE_DIR=$PWD/../fd trk tag -l -b -F -f -r REL1 NEWTAG >../out 2>&1) &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	Argument -f
	Argument -l
	Argument -b
	Argument -F
	Argument -r
	Argument REL1
	Argument --
	Argument NEWTAG
	Directory .
	/repo/proj
	Entry /a/1.1///
	Unchanged a
	Entry /b/1.2///
	Is-modified b
	tag
	EOF
	test_cmp expect actual &&
	printf "T a\nT b\n" >expect && test_cmp expect out
'

test_expect_success 'tag -c sends the contents to be checked; -d and -D go along' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd trk tag -c -d -D "2020-03-04 05:06:07" OLD b) &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	Argument -d
	Argument -c
	Argument -D
	Argument 4 Mar 2020 05:06:07 -0000
	Argument --
	Argument OLD
	Directory .
	/repo/proj
	Entry /b/1.2///
	Modified b
	u=rw,g=r,o=r
	2
	<2 bytes>
	Argument b
	tag
	EOF
	test_cmp expect actual
'

test_expect_success 'tag refuses a bad tag and -r with -D before connecting' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd test_must_fail trk tag 1bad 2>../err) &&
	(cd proj && FAKE_DIR=$PWD/../fd test_must_fail trk tag -r R -D now T 2>../err2) &&
	grep -- "-r and -D options are mutually exclusive" err2 &&
	test_path_is_missing fd/requests.log.1
'

test_expect_success 'rtag: the options, the tag and the modules; no working files' '
	fresh fd &&
	FAKE_DIR=$PWD/fd trk -d :fork:/repo rtag -a -n -d -l RTAG mod1 mod2 2>err &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	Argument -l
	Argument -d
	Argument -n
	Argument -a
	Argument --
	Argument RTAG
	Argument mod1
	Argument mod2
	rtag
	EOF
	test_cmp expect actual
'

test_expect_success 'admin: the options in the order the server reads them, -t FILE as text' '
	fresh fd &&
	printf "the\ndescription\n" >desc &&
	(cd proj && FAKE_DIR=$PWD/../fd trk admin -nrel:1.1 -q -kb -t../desc -U -o1.1::1.3 -b1.1.1 \
		-cxx -l "-mfoo:two words" a) &&
	requests 1 >actual &&
	cat >expect <<-EOF &&
	Argument -b1.1.1
	Argument -cxx
	Argument -U
	Argument -o1.1::1.3
	Argument -t-the
	Argumentx description
	Argumentx 
	Argument -q
	Argument -kb
	Argument -nrel:1.1
	Argument -l
	Argument -mfoo:two words
	Argument --
	Directory .
	/repo/proj
	Entry /a/1.1///
	Unchanged a
	Argument a
	admin
	EOF
	test_cmp expect actual
'

test_expect_success 'admin -t reads standard input here; -t-text goes as it is' '
	fresh fd &&
	(cd proj && echo "from stdin" | FAKE_DIR=$PWD/../fd trk admin -t a &&
	 FAKE_DIR=$PWD/../fd trk admin -L "-t-inline text" a) &&
	grep -x "Argument -t-from stdin" fd/requests.log.1 &&
	grep -x "Argument -L" fd/requests.log.2 &&
	grep -x "Argument -t-inline text" fd/requests.log.2
'

test_expect_success 'admin refuses -I and an unreadable -t file before connecting' '
	fresh fd &&
	(cd proj && FAKE_DIR=$PWD/../fd test_must_fail trk admin -I a 2>../err) &&
	grep -- "-I option not useful with client/server" err &&
	(cd proj && FAKE_DIR=$PWD/../fd test_must_fail trk admin -t../nothere a 2>../err) &&
	grep "nothere" err &&
	test_path_is_missing fd/requests.log.1
'

test_done
