#!/bin/bash
# The server's side of the protocol, spoken raw on a pipe: the opening
# exchange, a checkout's responses byte for byte, the pending errors, and
# how Max-dotdot and ".." paths are measured.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/t13-lib.bash"

test_expect_success 'setup' '
	srv_repo
'

test_expect_success 'the opening exchange: Valid-requests lists the table in order, then ok' '
	srv_open | trk server >out &&
	srv_opening_answer >expect &&
	test_cmp expect out &&
	no_mirror
'

test_expect_success 'valid-requests needs no Root' '
	echo valid-requests | trk server >out &&
	srv_opening_answer >expect && test_cmp expect out
'

test_expect_success 'a checkout: every response byte for byte' '
	{ srv_open; printf "Argument proj\nDirectory .\n%s\nco\n" "$R"; } | trk server >out &&
	srv_answer out >actual &&
	cat >expect <<-EOF &&
	Clear-sticky proj/
	$R/proj/
	Clear-static-directory proj/
	$R/proj/
	E trk checkout: Updating proj
	Mod-time 3 Jan 2020 03:04:05 -0000
	MT +updated
	MT text U 
	MT fname proj/a.txt
	MT newline
	MT -updated
	Created proj/
	$R/proj/a.txt
	/a.txt/1.2///
	u=rw,g=rw,o=rw
	18
	line one
	line two
	Clear-sticky proj/sub/
	$R/proj/sub/
	Clear-static-directory proj/sub/
	$R/proj/sub/
	E trk checkout: Updating proj/sub
	Mod-time 4 Jan 2020 03:04:05 -0000
	MT +updated
	MT text U 
	MT fname proj/sub/b.txt
	MT newline
	MT -updated
	Created proj/sub/
	$R/proj/sub/b.txt
	/b.txt/1.1///
	u=rw,g=rw,o=rw
	4
	bee
	Clear-sticky proj/sub/
	$R/proj/sub/
	ok
	EOF
	test_cmp expect actual &&
	no_mirror && no_locks
'

test_expect_success 'a client without Created and Update-existing gets Updated; one it has gets Update-existing' '
	{ printf "Root %s\n" "$R"; echo "$VR" | sed "s/ Created Update-existing//";
	  printf "Argument -l\nArgument proj\nDirectory .\n%s\nco\n" "$R"; } | trk server >out &&
	grep "^Updated proj/\$" out && ! grep "^Created" out &&
	{ srv_open; printf "Directory .\n%s/proj\nEntry /a.txt/1.1///\nUnchanged a.txt\nupdate\n" "$R"; } |
		trk server >out &&
	grep "^Update-existing ./\$" out
'

test_expect_success 'co without any Directory runs in checkout-dir of the mirror' '
	{ srv_open; printf "Argument -l\nArgument proj\nco\n"; } | trk server >out &&
	grep "^Created proj/\$" out && tail -n 1 out | grep -x ok
'

test_expect_success 'an update of a file unchanged at an older revision comes as Rcs-diff with its checksum' '
	{ srv_open; printf "Argument -u\nDirectory .\n%s/proj\nEntry /a.txt/1.1///\nUnchanged a.txt\nupdate\n" "$R"; } |
		trk server >out &&
	sum=$(printf "line one\nline two\n" | md5sum | cut -d" " -f1) &&
	grep -x "Checksum $sum" out &&
	sed -n "/^Rcs-diff/,/^ok/p" out >actual &&
	cat >expect <<-EOF &&
	Rcs-diff ./
	$R/proj/a.txt
	/a.txt/1.2///
	u=rw,g=r,o=r
	14
	a1 1
	line two
	ok
	EOF
	test_cmp expect actual
'

test_expect_success 'a conflicting merge: the backup copy, then Merged with the conflict mark' '
	{ srv_open; printf "Directory .\n%s/proj\nEntry /a.txt/1.1///\nModified a.txt\nu=rw,g=r,o=r\n9\nline ONE\nupdate\n" "$R"; } |
		trk server >out &&
	sed -n "/^Copy-file/,/^>>>>>>>/p" out >actual &&
	cat >expect <<-EOF &&
	Copy-file ./
	$R/proj/a.txt
	.#a.txt.1.1
	Merged ./
	$R/proj/a.txt
	/a.txt/1.2/+=//
	u=rw,g=r,o=r
	61
	<<<<<<< a.txt
	line ONE
	=======
	line one
	line two
	>>>>>>> 1.2
	EOF
	test_cmp expect actual &&
	grep -x "MT text C " out && tail -n 1 out | grep -x ok
'

test_expect_success 'sticky tags: Set-sticky with T for a branch or head, N for a revision the tag does not branch' '
	{ srv_open; printf "Argument -rHEAD\nDirectory .\n%s/proj\nEntry /a.txt/1.2///\nUnchanged a.txt\nupdate\n" "$R"; } |
		trk server >out &&
	grep -A2 "^Set-sticky" out | tail -n 3 >actual &&
	printf "Set-sticky ./\n%s/proj/\nNHEAD\n" "$R" >expect && test_cmp expect actual &&
	grep -x "/a.txt/1.2///THEAD" out
'

test_expect_success 'a file gone from the repository: Removed when the client has it, Remove-entry when not' '
	rcs_put proj/gone.txt "x" "2020/01/05 00:00:00" &&
	rcs_put proj/gone.txt "x" "2020/01/06 00:00:00" dead &&
	{ srv_open; printf "Directory .\n%s/proj\nEntry /gone.txt/1.1///\nUnchanged gone.txt\nupdate\n" "$R"; } |
		trk server >out &&
	grep -A1 "^Removed ./\$" out | tail -n 1 | grep -x "$R/proj/gone.txt" &&
	{ srv_open; printf "Directory .\n%s/proj\nEntry /gone.txt/1.1///\nupdate\n" "$R"; } |
		trk server >out &&
	grep -A1 "^Remove-entry ./\$" out | tail -n 1 | grep -x "$R/proj/gone.txt" &&
	rm "$R/proj/gone.txt,v"
'

test_expect_success 'the log-message template of the rcsinfo table comes with the directory' '
	echo "ALL $R/TRKROOT/tmpl" >"$R/TRKROOT/rcsinfo" && printf "Summary:\n" >"$R/TRKROOT/tmpl" &&
	{ srv_open; printf "Argument -l\nArgument proj\nDirectory .\n%s\nco\n" "$R"; } | trk server >out &&
	grep -A3 "^Template" out >actual &&
	printf "Template proj/\n%s/proj/\n9\nSummary:\n" "$R" >expect &&
	test_cmp expect actual &&
	rm "$R/TRKROOT/rcsinfo" "$R/TRKROOT/tmpl"
'

test_expect_success 'init makes a repository for the root it names, needing no Root' '
	{ printf "%s\nvalid-requests\ninit %s/newrepo\n" "$VR" "$TRASH_DIRECTORY"; } | trk server >out &&
	tail -n 1 out | grep -x ok && test_path_is_dir newrepo/TRKROOT &&
	printf "%s\ninit newrepo\n" "$VR" | trk server >out &&
	printf "E Root newrepo must be an absolute pathname\nerror  \n" >expect &&
	test_cmp expect out
'

# Each row: what comes after the opening, and the answer to the command
# that follows it (the pending error and "error  ").
while IFS='|' read -r name requests answer; do
	test_expect_success "pending error: $name" '
		printf "%b" "$requests" | sed "s|@R|$R|g" >req &&
		trk server <req >out &&
		printf "%b" "$answer" | sed "s|@R|$R|g" >expect &&
		tail -n $(printf "%b" "$answer" | wc -l) out >actual &&
		test_cmp expect actual &&
		no_mirror
	'
done <<'EOF'
Directory before Root|Directory .\n@R\nnoop\n|E Protocol error: Root request missing\nerror  \n
a relative Root|Root repo\nnoop\n|E Root repo must be an absolute pathname\nerror  \n
a second Root|Root @R\nRoot /elsewhere\nnoop\n|E Protocol error: Duplicate Root request, for /elsewhere\nerror  \n
a root without TRKROOT|Root /nonexistent/repo\nnoop\n|E Cannot access /nonexistent/repo/TRKROOT\nerror  No such file or directory\n
the obsolete Repository|Root @R\nRepository x\nnoop\n|E Repository request is obsolete; aborted\nerror  \n
a bad global option|Root @R\nGlobal_option -x\nnoop\n|E Protocol error: bad global option -x\nerror  \n
a global option of two letters|Root @R\nGlobal_option -qq\nnoop\n|E Protocol error: bad global option -qq\nerror  \n
two Kopt requests|Root @R\nDirectory .\n@R\nKopt -kb\nKopt -ko\nnoop\n|E protocol error: duplicate Kopt request: -ko\nerror  \n
a Kopt too long|Root @R\nKopt -kbbbbbbbbbb\nnoop\n|E protocol error: invalid Kopt request: -kbbbbbbbbbb\nerror  \n
Kopt with an Entry|Root @R\nDirectory .\n@R/proj\nEntry /a.txt/1.1///\nKopt -kb\nIs-modified a.txt\nnoop\n|E protocol error: both Kopt and Entry for a.txt\nerror  \n
an unparsable Checkin-time|Root @R\nCheckin-time not a date\nnoop\n|E cannot parse date not a date\nerror  \n
two Checkin-time requests|Root @R\nCheckin-time 1 Jan 2020 00:00:00 -0000\nCheckin-time 2 Jan 2020 00:00:00 -0000\nnoop\n|E protocol error: duplicate Checkin-time request: 2 Jan 2020 00:00:00 -0000\nerror  \n
a repository outside the root|Root @R\nDirectory .\n/etc\nnoop\n|E protocol error: directory '/etc' not within root '@R'\nerror  \n
a repository climbing out of the root|Root @R\nDirectory .\n@R/proj/../../etc\nnoop\n|E protocol error: directory '@R/proj/../../etc' not within root '@R'\nerror  \n
a relative repository|Root @R\nDirectory .\nproj\nnoop\n|E protocol error: proj is not absolute\nerror  \n
an absolute directory|Root @R\nDirectory /tmp/x\n@R\nnoop\n|E absolute pathname `/tmp/x' illegal for server\nerror  \n
a directory ending in a slash|Root @R\nDirectory sub/\n@R\nnoop\n|E protocol error: invalid directory syntax in sub/\nerror  \n
a misformed Notify|Root @R\nDirectory .\n@R/proj\nNotify a.txt\nE\tno tabs\nnoop\n|E Protocol error; misformed Notify request\nerror  \n
a Notify holding +|Root @R\nDirectory .\n@R/proj\nNotify a.txt\nE\t1+2\thost\t/dir\tEUC\nnoop\n|E Protocol error; misformed Notify request\nerror  \n
a file before any Directory|Root @R\nUnchanged a.txt\nnoop\n|E Protocol error: 'Directory' missing\nerror  \n
a file name with a slash|Root @R\nDirectory .\n@R\nUnchanged sub/a.txt\nnoop\n|E protocol error: directory 'sub/a.txt' not within current directory\nerror  \n
Argumentx without Argument|Root @R\nArgumentx more\nnoop\n|E Protocol error: Argumentx without Argument\nerror  \n
EOF

test_expect_success 'only the first error is reported, and the next command runs again' '
	{ printf "Root %s\n%s\n" "$R" "$VR"; printf "Global_option -x\nKopt -kbbbbbbbbbbbbb\nnoop\nnoop\n"; } |
		trk server >out &&
	printf "E Protocol error: bad global option -x\nerror  \nok\n" >expect &&
	test_cmp expect out
'

test_expect_success 'before Root, a command is answered at once and file data is passed over' '
	printf "Modified f\nu=rw,g=r,o=r\n5\nco\nx\nnoop\nRoot %s\nnoop\n" "$R" | trk server >out &&
	printf "E Protocol error: Root request missing\nerror  \nok\n" >expect &&
	test_cmp expect out
'

test_expect_success 'an unknown request is answered at once' '
	printf "Root %s\nfrobnicate now\nnoop\n" "$R" | trk server >out &&
	printf "error  unrecognized request \`frobnicate now'"'"'\nok\n" >expect &&
	test_cmp expect out
'

test_expect_success 'a client without Checked-in is sent away' '
	{ printf "Root %s\n" "$R"; echo "$VR" | sed "s/ Checked-in//"; echo noop; } >req &&
	test_expect_code 1 trk server <req >out &&
	printf "E response \`Checked-in'"'"' not supported by client\nerror  \n" >expect &&
	test_cmp expect out && no_mirror
'

test_expect_success 'a Modified file of length 0 is an empty file' '
	{ srv_open; printf "Directory .\n%s/proj\nEntry /a.txt/1.2///\nModified a.txt\nu=rw,g=r,o=r\n0\ndiff\n" "$R"; } |
		trk server >out &&
	grep -x "M < line one" out && grep -x "M < line two" out && grep -x "M 0a1,2\|M 1,2d0" out
'

test_expect_success 'Max-dotdot: as many leading .. as it allows, not one more' '
	{ srv_open; printf "Max-dotdot 2\nDirectory ../../x\n%s/proj\nnoop\n" "$R"; } | trk server >out &&
	tail -n 1 out | grep -x ok &&
	{ srv_open; printf "Max-dotdot 2\nDirectory ../../../x\n%s/proj\nnoop\n" "$R"; } | trk server >out &&
	printf "E protocol error: \`../../../x'"'"' has too many ..\nerror  \n" >expect &&
	tail -n 2 out >actual && test_cmp expect actual
'

test_expect_success 'the .. depth counts over the whole name: a/../../x climbs one level' '
	{ srv_open; printf "Directory a/../../x\n%s/proj\nnoop\n" "$R"; } | trk server >out &&
	printf "E protocol error: \`a/../../x'"'"' has too many ..\nerror  \n" >expect &&
	tail -n 2 out >actual && test_cmp expect actual &&
	{ srv_open; printf "Max-dotdot 1\nDirectory a/../../x\n%s/proj\nnoop\n" "$R"; } | trk server >out &&
	tail -n 1 out | grep -x ok
'

test_expect_success 'a command argument climbing further than Max-dotdot is refused' '
	{ srv_open; printf "Argument a/../../x\nDirectory .\n%s/proj\nupdate\n" "$R"; } | trk server >out &&
	grep "^E trk \[update aborted\]: than the 0 which Max-dotdot specified" out &&
	grep "protocol error: \`a/../../x'"'"' contains more leading .." out &&
	tail -n 1 out | grep -x "error  " && no_mirror
'

test_expect_success 'Max-dotdot is bounded' '
	{ srv_open; printf "Max-dotdot 100000000000\nnoop\n"; } | trk server >out &&
	tail -n 2 out | head -n 1 | grep "^E protocol error: Max-dotdot 100000000000 is not a count up to"
'

test_expect_success 'Questionable answers at once, unless the name is ignored' '
	{ srv_open; printf "Directory sub\n%s/proj/sub\nQuestionable new.c\nQuestionable x.o\nDirectory .\n%s/proj\nQuestionable top.c\nnoop\n" "$R" "$R"; } |
		trk server >out &&
	srv_answer out >actual &&
	printf "M ? sub/new.c\nM ? top.c\nok\n" >expect &&
	test_cmp expect actual
'

test_expect_success 'Gzip-stream compresses both directions' '
	python3 - "$R" "$VR" >out <<-\EOF &&
	import subprocess, sys, zlib
	root, vr = sys.argv[1], sys.argv[2]
	p = subprocess.Popen(["trk", "server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
	plain = ("Root %s\n%s\nGzip-stream 6\n" % (root, vr)).encode()
	c = zlib.compressobj(6)
	rest = c.compress(("Argument -l\nArgument proj\nDirectory .\n%s\nco\n" % root).encode())
	rest += c.flush(zlib.Z_FINISH)
	out, _ = p.communicate(plain + rest)
	d = zlib.decompressobj()
	text = d.decompress(out)
	sys.stdout.write(text.decode())
	EOF
	grep "^Created proj/\$" out && tail -n 1 out | grep -x ok
'

test_expect_success 'gzip-file-contents: a file of 100 bytes goes plain, one of 101 compressed' '
	rcs_put big/f100 "$(printf "%099d" 0)" "2020/01/05 00:00:00" &&
	rcs_put big/f101 "$(printf "%0100d" 0)" "2020/01/05 00:00:00" &&
	{ srv_open; printf "gzip-file-contents 6\nArgument -l\nArgument big\nDirectory .\n%s\nco\n" "$R"; } |
		trk server >out &&
	grep -a -A3 "^/f100/" out | sed -n 3p | grep -x 100 &&
	grep -a -A3 "^/f101/" out | sed -n 3p | grep "^z[0-9][0-9]*\$"
'

test_done
