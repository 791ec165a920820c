#!/bin/bash
# Every command with a client half, end to end over :fork: against the
# real server: what lands in the repository, in the working directory,
# and on the terminal.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRK_SERVER=$T_TRK_BIN
export TRK_SERVER
F=":fork:$R"

# The server answers valid-requests once it is built into this program.
if printf "valid-requests\n" | trk server 2>/dev/null | grep -q "^Valid-requests "; then
	test_set_prereq SERVER
else
	say "# the server is not built into this trk: every test here is skipped"
fi

# tick FILE...: a fresh modification time, also across tests (test_tick's
# clock does not survive a test body run in a subshell, as under -v).
tick() {
	local n
	n=$(cat "$TRASH_DIRECTORY/.tick" 2>/dev/null || echo 200000)
	n=$((n + 1))
	echo "$n" >"$TRASH_DIRECTORY/.tick" &&
	touch -d "@$(($(date +%s) + n))" "$@"
}

test_expect_success SERVER 'init and import through the server' '
	trk -d "$F" init && test_path_is_file repo/TRKROOT/modules,v &&
	mkdir vendor && echo one >vendor/a.c && mkdir vendor/sub && echo two >vendor/sub/b.h &&
	echo junk >vendor/x.o &&
	(cd vendor && trk -d "$F" import -m "first drop" proj V R1 >../out) &&
	grep -x "N proj/a.c" out && grep -x "N proj/sub/b.h" out && grep -x "I proj/x.o" out &&
	test_path_is_file repo/proj/a.c,v && test_path_is_file repo/proj/sub/b.h,v &&
	rlog -r1.1.1.1 repo/proj/a.c,v | grep -x "first drop"
'

test_expect_success SERVER 'checkout, then commit a change through the server' '
	trk -d "$F" checkout proj >/dev/null 2>&1 &&
	echo more >>proj/a.c && tick proj/a.c &&
	(cd proj && trk commit -m "second" >../out 2>&1) &&
	rlog -r1.2 repo/proj/a.c,v | grep -x "second" &&
	grep "^/a.c/1.2/" proj/TRK/Entries &&
	(cd proj && trk status a.c) | grep "Status: Up-to-date"
'

test_expect_success SERVER 'add and remove, then commit them' '
	echo new >proj/n.c && mkdir proj/nd &&
	(cd proj && trk add n.c nd >../out 2>&1) &&
	grep "scheduling file .n.c. for addition" out &&
	test_path_is_dir repo/proj/nd && test_path_is_file proj/nd/TRK/Repository &&
	grep "^/n.c/0/" proj/TRK/Entries &&
	(cd proj && trk remove -f sub/b.h >../out 2>&1) && test_path_is_missing proj/sub/b.h &&
	grep "^/b.h/-1.1.1.1/" proj/sub/TRK/Entries &&
	(cd proj && trk commit -m "add and remove" >../out 2>&1) &&
	test_path_is_file repo/proj/n.c,v && test_path_is_file repo/proj/sub/Attic/b.h,v &&
	grep "^/n.c/1.1/" proj/TRK/Entries && ! grep "^/b.h/" proj/sub/TRK/Entries
'

# The template travels with the checkout; the editor runs on this side.
test_expect_success SERVER 'commit with the editor: the rcsinfo template arrives, the message goes' '
	echo "Bug:" >repo/TRKROOT/tmpl && echo "^proj $R/TRKROOT/tmpl" >repo/TRKROOT/rcsinfo &&
	trk -d "$F" checkout -d wc2 proj >/dev/null 2>&1 &&
	test_cmp repo/TRKROOT/tmpl wc2/TRK/Template &&
	cat >"$TEST_BIN/ed-bug" <<-\EOF &&
	#!/bin/sh
	cp "$1" "$HOME/editor-input"
	echo "Bug: 42" >"$1"
	EOF
	chmod +x "$TEST_BIN/ed-bug" &&
	echo change >>wc2/a.c && tick wc2/a.c &&
	(cd wc2 && TRKEDITOR=ed-bug trk commit >../out 2>&1) &&
	grep -x "Bug:" editor-input && grep -x "TRK: Modified Files:" editor-input &&
	rlog -r1.3 repo/proj/a.c,v | grep -x "Bug: 42"
'

test_expect_success SERVER 'an out-of-date commit is refused by the server; the edited message is saved' '
	echo stale >>proj/a.c && tick proj/a.c &&
	(cd proj && TRKEDITOR=ed-bug test_must_fail trk commit >../out 2>&1) &&
	grep "Up-to-date check failed for .a.c." out &&
	saved=$(sed -n "s/^trk commit: saving log message in //p" out) &&
	echo "Bug: 42" >expect && test_cmp expect "$saved" && rm -f "$saved" &&
	(cd proj && trk update a.c >/dev/null 2>&1) && grep "^/a.c/1.3/" proj/TRK/Entries
'

test_expect_success SERVER 'tag and rtag through the server' '
	(cd proj && trk tag T1 >../out 2>&1) && grep -x "T a.c" out &&
	rlog -h repo/proj/a.c,v | grep "T1: 1.3" &&
	trk -d "$F" rtag -r T1 RT proj >/dev/null 2>&1 &&
	rlog -h repo/proj/a.c,v | grep "RT: 1.3"
'

test_expect_success SERVER 'admin through the server: -t FILE goes as text, -kb' '
	echo "the description" >desc &&
	(cd proj && trk admin -t../desc -kb n.c >../out 2>&1) &&
	rlog -t repo/proj/n.c,v | grep -x "the description" &&
	rlog -h repo/proj/n.c,v | grep "keyword substitution: b"
'

test_expect_success SERVER 'watch, edit, editors, unedit and watchers through the server' '
	(cd proj && trk watch add -a commit a.c && trk watchers a.c >../out) &&
	printf "a.c\t$TEST_USER\tcommit\n" >expect && test_cmp expect out &&
	(cd proj && trk edit a.c && trk editors a.c >../out) &&
	grep "^a.c	$TEST_USER	" out && test_path_is_missing proj/TRK/Notify &&
	(cd proj && trk unedit a.c && trk editors a.c >../out) &&
	test_must_be_empty out && test_path_is_missing proj/TRK/Notify
'

test_expect_success SERVER 'history and release through the server' '
	trk -d "$F" history -a -c >out && grep "^M .* 1.2 *a.c " out &&
	trk -d "$F" checkout -d other proj >/dev/null 2>&1 &&
	echo y | trk -d "$F" release -d other >out 2>&1 &&
	test_path_is_missing other &&
	trk -d "$F" history -a -x F >out && grep "=other=" out
'

test_expect_success SERVER 'file arguments above the current directory go through the server' '
	echo base >proj/top.c && (cd proj && trk add top.c && trk commit -m top top.c) >/dev/null 2>&1 &&
	echo above >>proj/top.c && tick proj/top.c &&
	(cd proj/nd && TRK_CLIENT_LOG=../../wire trk diff ../top.c >../../out 2>&1; test $? = 1) &&
	grep "^> above" out &&
	sed -n "/^Max-dotdot\|^Directory/{p;q}" wire.in >first && echo "Max-dotdot 1" >expect &&
	test_cmp expect first &&
	(cd proj/nd && trk update ../top.c >../../out 2>&1) && grep -x "M ../top.c" out &&
	(cd proj/nd && trk commit -m above ../top.c >../../out 2>&1) &&
	co -p repo/proj/top.c,v 2>/dev/null | tail -n 1 | grep -x above &&
	grep "^/top.c/1.2/" proj/TRK/Entries && test_path_is_missing proj/nd/top.c
'

test_done
