#!/bin/bash
# Watches and edits: watch on/off/add/remove, watchers, editors, edit and
# unedit with their working-directory files, the notify trigger as two
# users see it, and the read-only delivery of watched files.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export TRKROOT
mkdir -p repo/TRKROOT repo/proj
A=$R/proj/TRK/fileattr

# Two users: trk takes the superuser's LOGNAME as the caller, so the
# two-user tests need the ROOT prerequisite.
as_amy() { LOGNAME=amy USER=amy "$@"; }
as_bob() { LOGNAME=bob USER=bob "$@"; }
# Commit acts for accounts that exist: the commit scenario takes the test
# user and one more ordinary account.
U1=$TEST_USER
U2=
if test_have_prereq ROOT; then
	U2=$(getent passwd | awk -F: -v me="$U1" '$3 != 0 && $1 != me { print $1; exit }')
fi
test -n "$U2" && test_set_prereq TWO_ACCOUNTS
as_u1() { LOGNAME=$U1 USER=$U1 "$@"; }
as_u2() { LOGNAME=$U2 USER=$U2 "$@"; }
# The mode bits (the superuser writes read-only files too).
mode() { stat -c %A "$1"; }
# Editor values carry the time of the edit: shown as TIME.
untime() { sed 's/[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} [0-9]\{4\} GMT/TIME/'; }

# The notify trigger records its argument and what it reads.
cat >notify.sh <<EOF
#!/bin/sh
{ echo "to: \$*"; cat; } >>"$TRASH_DIRECTORY/notified"
EOF
echo "ALL sh $TRASH_DIRECTORY/notify.sh %s" >repo/TRKROOT/notify
printf 'bob:bob@example.org:Bob\neve:x; touch %s/pwned #\n' "$TRASH_DIRECTORY" >repo/TRKROOT/users

test_expect_success 'watch on marks every file and the defaults; checkout delivers read-only' '
	rcs_put proj/a "a1" && rcs_put proj/b "b1" &&
	trk -Q checkout -d wc1 proj && test "$(mode wc1/a)" = -rw-r--r-- &&
	(cd wc1 && trk watch on) &&
	printf "Fa\t_watched=\nFb\t_watched=\nD\t_watched=\n" >expect && test_cmp expect "$A" &&
	trk -Q checkout -d wc2 proj &&
	test "$(mode wc2/a)" = -r--r--r-- && test "$(mode wc2/b)" = -r--r--r--
'

test_expect_success 'update delivers watched files read-only too' '
	rcs_put proj/a "a2" && (cd wc1 && trk -Q update) &&
	echo a2 >expect && test_cmp expect wc1/a && test "$(mode wc1/a)" = -r--r--r--
'

test_expect_success 'watch off with file arguments leaves the defaults' '
	(cd wc1 && trk watch off b) &&
	printf "Fa\t_watched=\nD\t_watched=\n" >expect && test_cmp expect "$A" &&
	(cd wc1 && trk watch on b)
'

test_expect_success ROOT 'watch add and remove, and watchers' '
	(cd wc2 && as_bob trk watch add -a edit -a unedit a && as_bob trk watch add -a none b &&
	 as_amy trk watch add b && as_bob trk watchers >../out) &&
	printf "a\tbob\tedit\tunedit\nb\tamy\tedit\tunedit\tcommit\n" >expect && test_cmp expect out &&
	(cd wc2 && as_bob trk watch remove -a unedit a && as_bob trk watch add -a commit a &&
	 as_amy trk watch remove && trk watchers a b >../out) &&
	printf "a\tbob\tedit\tcommit\n" >expect && test_cmp expect out &&
	grep "^D	_watched=\$" "$A"
'

test_expect_success ROOT 'edit: writable, a base copy, notification of the watchers but not of oneself' '
	(cd wc2 && as_bob trk watch add -a edit b) && (cd wc1 && as_amy trk watch add -a edit a) &&
	rm -f notified && (cd wc1 && as_amy trk edit a) &&
	test "$(mode wc1/a)" = -rw-r--r-- && test_cmp wc1/a wc1/TRK/Base/a &&
	echo "Ba/1.2/" >expect && test_cmp expect wc1/TRK/Baserev &&
	test_path_is_missing wc1/TRK/Notify &&
	cat >expect <<-EOF &&
	to: bob@example.org
	proj a
	---
	Triggered edit watch on $R/proj
	By amy
	EOF
	test_cmp expect notified &&
	(cd wc2 && trk editors >../out) && untime <out >actual &&
	printf "a\tamy\tTIME\t%s\t%s\n" "$(hostname)" "$TRASH_DIRECTORY/wc1" >expect &&
	test_cmp expect actual
'

test_expect_success ROOT 'edit twice leaves one editor entry; the editor watches while editing' '
	(cd wc1 && as_amy trk edit a && trk editors a >../out) &&
	test $(wc -l <out) = 1 &&
	grep "^Fa	.*_watchers=bob>edit+commit,amy>edit+tedit+tunedit+tcommit" "$A"
'

test_expect_success ROOT 'the editor hears of the others: a permanent watch wins over a temporary one' '
	rm -f notified && (cd wc2 && as_bob trk edit -a none a && as_bob trk unedit a) &&
	cat >expect <<-EOF &&
	to: amy
	proj a
	---
	Triggered edit watch on $R/proj
	By bob
	to: amy
	proj a
	---
	Triggered temporary unedit watch on $R/proj
	By bob
	EOF
	test_cmp expect notified &&
	grep "^Fa	.*_watchers=bob>edit+commit,amy>edit+tedit+tunedit+tcommit" "$A"
'

test_expect_success ROOT 'unedit of an unmodified file restores it silently, read-only' '
	rm -f notified && (cd wc1 && as_amy trk unedit a >../out 2>&1) && test_must_be_empty out &&
	test "$(mode wc1/a)" = -r--r--r-- && test_path_is_missing wc1/TRK/Base/a &&
	test_must_be_empty wc1/TRK/Baserev &&
	test_path_is_missing notified &&
	(cd wc1 && trk editors a >../out) && test_must_be_empty out &&
	grep "^Fa	.*_watchers=bob>edit+commit,amy>edit\$" "$A"
'

test_expect_success 'unedit of a modified file asks: no keeps the change, yes reverts it' '
	(cd wc1 && trk edit b && echo mine >b && test_tick b &&
	 echo n | trk unedit b >../out) &&
	printf "b has been modified; revert changes? " >expect && test_cmp expect out &&
	echo mine >expect && test_cmp expect wc1/b && test_path_is_file wc1/TRK/Base/b &&
	(cd wc1 && trk unedit b </dev/null) && test_cmp expect wc1/b &&
	(cd wc1 && echo yes | trk unedit b >/dev/null) &&
	echo b1 >expect && test_cmp expect wc1/b && test "$(mode wc1/b)" = -r--r--r-- &&
	grep "^/b/1.1/" wc1/TRK/Entries
'

test_expect_success 'unedit without a recorded base revision keeps the restored file' '
	(cd wc1 && trk edit b && : >TRK/Baserev && echo mine >b && test_tick b &&
	 echo y | trk unedit b >/dev/null 2>../err) &&
	cat >expect <<-EOF &&
	trk unedit: b not mentioned in TRK/Baserev
	trk unedit: run update to complete the unedit
	EOF
	test_cmp expect err && echo b1 >expect && test_cmp expect wc1/b &&
	(cd wc1 && trk -Q update b) && test_cmp expect wc1/b
'

test_expect_success 'edit of a file that is not there, and under -n' '
	(cd wc1 && trk edit nothere 2>../err) &&
	echo "trk edit: no such file nothere; ignored" >expect && test_cmp expect err &&
	(cd wc1 && trk -n edit a) && test "$(mode wc1/a)" = -r--r--r-- &&
	test_path_is_missing wc1/TRK/Base/a && test_path_is_missing wc1/TRK/Notify
'

test_expect_success ROOT 'an address with shell metacharacters is refused, plain ones pass' '
	(cd wc2 && LOGNAME=eve trk watch add -a edit a) &&
	rm -f notified && (cd wc1 && as_amy trk edit a 2>../err) &&
	echo "trk edit: address \`x; touch $TRASH_DIRECTORY/pwned #'"'"' of watcher eve holds a shell metacharacter; not notified" >expect &&
	test_cmp expect err && test_path_is_missing pwned && grep "^to: bob@example.org\$" notified &&
	(cd wc1 && as_amy trk unedit a) && (cd wc2 && LOGNAME=eve trk watch remove a) &&
	echo "ALL sh $TRASH_DIRECTORY/notify.sh '"'"'%s'"'"'" >repo/TRKROOT/notify &&
	rm -f notified && (cd wc1 && as_amy trk edit a && as_amy trk unedit a) &&
	grep "^to: bob@example.org\$" notified
'

test_expect_success 'the store goes when its last attribute goes' '
	(cd wc1 && trk watch off && as_bob trk watch remove && as_amy trk watch remove) &&
	test_path_is_missing "$A" && test_path_is_missing "$R/proj/TRK"
'

test_expect_success 'the store is written under the repository mask, through a new file' '
	(cd wc1 && TRKUMASK=002 trk watch on a) &&
	test "$(stat -c %a "$R/proj/TRK")" = 775 && test "$(stat -c %a "$A")" = 664 &&
	ls "$R/proj/TRK" >list && echo fileattr >expect && test_cmp expect list &&
	(cd wc1 && trk watch off a) && test_path_is_missing "$R/proj/TRK"
'

test_expect_success TWO_ACCOUNTS 'two users: one watches, the other edits, unedits and commits' '
	echo "ALL sh $TRASH_DIRECTORY/notify.sh %s" >repo/TRKROOT/notify &&
	printf "%s:%s@example.org\n" "$U1" "$U1" >repo/TRKROOT/users &&
	rm -rf wc1 wc2 && as_u1 trk -Q checkout -d wc1 proj && as_u2 trk -Q checkout -d wc2 proj &&
	(cd wc1 && as_u1 trk watch on && as_u1 trk watch add a) &&
	rm -f notified && (cd wc2 && as_u2 trk edit a && as_u2 trk unedit a) &&
	cat >expect <<-EOF &&
	to: $U1@example.org
	proj a
	---
	Triggered edit watch on $R/proj
	By $U2
	to: $U1@example.org
	proj a
	---
	Triggered unedit watch on $R/proj
	By $U2
	EOF
	test_cmp expect notified &&
	rm -f notified && (cd wc2 && as_u2 trk edit a && echo a3 >a && test_tick a &&
	 as_u2 trk -Q commit -m three a) &&
	sed -n "/^---\$/,\$p" notified | head -3 >actual &&
	printf -- "---\nTriggered edit watch on %s\nBy %s\n" "$R/proj" "$U2" >expect &&
	test_cmp expect actual &&
	grep -x "Triggered commit watch on $R/proj" notified &&
	test "$(mode wc2/a)" = -r--r--r-- && test_path_is_missing wc2/TRK/Base/a &&
	(cd wc2 && trk editors a >../out) && test_must_be_empty out &&
	! grep "$U2>" "$A" &&
	(cd wc1 && as_u1 trk -Q update a) && echo a3 >expect && test_cmp expect wc1/a &&
	test "$(mode wc1/a)" = -r--r--r--
'

test_expect_success TWO_ACCOUNTS 'a file added to a watched directory is delivered read-only' '
	(cd wc2 && echo n1 >new && as_u2 trk -Q add new && as_u2 trk -Q commit -m new new) &&
	grep "^Fnew	_watched=\$" "$A" && test "$(mode wc2/new)" = -r--r--r-- &&
	(cd wc1 && as_u1 trk -Q update) && test "$(mode wc1/new)" = -r--r--r-- &&
	(cd wc1 && as_u1 trk watch off && as_u1 trk watch remove) && test_path_is_missing "$A"
'

test_expect_success 'watch needs a known subcommand' '
	test_must_fail trk watch 2>err && grep "^Usage: trk watch {on|off|add|remove}" err &&
	(cd wc1 && test_must_fail trk watch maybe 2>../err) && grep "^Usage: trk watch" err &&
	(cd wc1 && test_must_fail trk watch add -a sometimes 2>../err) && grep "^Usage: trk watch" err
'

test_done
