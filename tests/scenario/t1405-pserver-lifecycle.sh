#!/bin/bash
# A project's life over :pserver: behind socat: import, two working copies,
# commits, merges, additions and removals, reports. The session runs as the
# mapped account, commits under the repository user's name, creates files
# with the configured umask (its triggers too), and a user in the readers
# file cannot write.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/t14-pserver-lib.bash"

ps_setup
if test_have_prereq PSERVER; then
	trk -d "$PS_REPO" init &&
	ps_passwd "bob:$(ps_md5 secret):$PS_USER" "eve:$(ps_md5 evil):$PS_USER" &&
	echo eve >"$PS_REPO/TRKROOT/readers" &&
	cat >"$PS_DIR/loginfo.sh" <<-EOF &&
	#!/bin/sh
	echo "uid=\$(id -un) LOGNAME=\$LOGNAME USER=\$USER umask=\$(umask)" >>"$PS_DIR/log/loginfo"
	cat >/dev/null
	EOF
	chmod 755 "$PS_DIR/loginfo.sh" &&
	echo "DEFAULT $PS_DIR/loginfo.sh" >>"$PS_REPO/TRKROOT/loginfo" &&
	if test "$(id -u)" = 0; then chown -R "$PS_USER" "$PS_REPO"; fi &&
	ps_start_socat
fi
EVE=":pserver:eve@$PS_ADDR:$PS_REPO"

no_leftovers() {
	test -z "$(find "$PS_REPO" -name '#trk.*')" || { find "$PS_REPO" -name '#trk.*'; return 1; }
	test -z "$(ls "$PS_DIR/tmp")" || { ls -l "$PS_DIR/tmp"; return 1; }
}

test_expect_success SOCAT,SERVER 'login, then import a project' '
	ps_login secret -d "$PS_ROOT" >out 2>&1 &&
	mkdir src && (cd src && printf "one\ntwo\nthree\n" >a.txt && mkdir sub &&
		echo bee >sub/b.txt && echo cee >c.txt &&
		trk -d "$PS_ROOT" import -m "first import" proj vendor start >../out 2>&1) &&
	grep "^N proj/a.txt" out && grep "^N proj/sub/b.txt" out &&
	test -f "$PS_REPO/proj/a.txt,v" && no_leftovers
'

test_expect_success SOCAT,SERVER 'two working copies' '
	trk -d "$PS_ROOT" checkout -d wc1 proj >out 2>&1 &&
	trk -d "$PS_ROOT" checkout -d wc2 proj >out 2>&1 &&
	test_cmp src/a.txt wc1/a.txt && test_cmp src/sub/b.txt wc2/sub/b.txt &&
	echo "$PS_ROOT" >expect && test_cmp expect wc1/TRK/Root
'

test_expect_success SOCAT,SERVER 'a commit runs as the account but is authored by the repository user' '
	(cd wc1 && printf "zero\none\ntwo\nthree\n" >a.txt && test_tick a.txt &&
	 trk commit -m "add zero" a.txt >../out 2>&1) &&
	grep "new revision: 1.2" out &&
	(cd wc1 && trk log -r1.2 a.txt >../log 2>&1) &&
	grep "author: bob;" log &&
	tail -n 1 "$PS_DIR/log/loginfo" >last &&
	echo "uid=$PS_USER LOGNAME=$PS_USER USER=$PS_USER umask=0002" >expect && test_cmp expect last &&
	test "$(stat -c %U "$PS_REPO/proj/a.txt,v")" = "$PS_USER" &&
	grep "|bob|" "$PS_REPO/TRKROOT/history" && no_leftovers
'

test_expect_success SOCAT,SERVER 'update merges the change into a modified copy' '
	(cd wc2 && echo four >>a.txt && test_tick a.txt && trk update >../out 2>&1) &&
	grep "^M a.txt" out &&
	printf "zero\none\ntwo\nthree\nfour\n" >expect && test_cmp expect wc2/a.txt &&
	(cd wc2 && trk commit -m "add four" >../out 2>&1) && grep "new revision: 1.3" out &&
	(cd wc1 && trk update >../out 2>&1) && grep "^[UP] a.txt" out && test_cmp expect wc1/a.txt
'

test_expect_success SOCAT,SERVER 'additions and removals; the server creates them with the umask' '
	(cd wc1 && mkdir newdir && echo new >newdir/n.txt && echo d >d.txt &&
	 trk add newdir >../out 2>&1 && trk add newdir/n.txt d.txt >>../out 2>&1 &&
	 rm c.txt && trk remove c.txt >>../out 2>&1 &&
	 trk commit -m "add and remove" >>../out 2>&1) &&
	test -f "$PS_REPO/proj/newdir/n.txt,v" && test -f "$PS_REPO/proj/Attic/c.txt,v" &&
	test "$(stat -c %a "$PS_REPO/proj/newdir")" = 775 &&
	(cd wc2 && trk update -d >../out 2>&1) &&
	test_cmp wc1/newdir/n.txt wc2/newdir/n.txt && test_path_is_missing wc2/c.txt &&
	grep "^U d.txt" out
'

test_expect_success SOCAT,SERVER 'reports: status, diff, log' '
	(cd wc2 && echo changed >d.txt && test_tick d.txt &&
	 trk status d.txt >../st 2>&1; trk diff d.txt >../df 2>&1; trk log a.txt >../lg 2>&1; true) &&
	grep "Status: Locally Modified" st && grep "^> changed" df && grep "^< d" df &&
	grep "add four" lg && grep "first import" lg
'

test_expect_success SOCAT,SERVER 'a user of the readers file reads but cannot commit' '
	ps_login evil -d "$EVE" >out 2>&1 &&
	trk -d "$EVE" checkout -d wc3 proj >out 2>&1 && test_cmp wc1/a.txt wc3/a.txt &&
	(cd wc3 && echo more >>a.txt && test_tick a.txt &&
	 test_must_fail trk commit -m "not allowed" >../out 2>&1) &&
	grep "\"commit\" requires write access to the repository" out &&
	(cd wc1 && trk log -h a.txt >../out) && grep "head: 1.3" out && no_leftovers
'

test_done
