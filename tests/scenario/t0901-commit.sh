#!/bin/bash
# commit: new revisions with their output, entries and revision files; the
# all-or-nothing check walk (stale files, unknown files, conflicts, sticky
# tags and dates); -r, -f, -F, -n; a trunk commit after a vendor import;
# keywords checked out again; history records; the trigger tables
# (commitinfo, verifymsg, loginfo), the editor per directory, Checkin.prog,
# the rebuild after a commit into TRKROOT; watched files; the superuser.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-commit.sh"

R=$TRASH_DIRECTORY/repo

test_expect_success 'set up a repository and two working copies' '
	trk -d "$R" init && mkdir "$R/proj" &&
	rcs_put proj/f "f1" && rcs_put proj/g "g1" && rcs_put proj/sub/h "h1" &&
	trk -q -d "$R" checkout -d wc1 proj && trk -q -d "$R" checkout -d wc2 proj &&
	test_path_is_file wc1/sub/h && test_path_is_file wc2/f
'

test_expect_success 'a modified file becomes the next revision; the entry follows' '
	append wc1/f f2 && (cd wc1 && trk commit -m "second f" >../out 2>../err) &&
	cat >expect <<-EOF &&
	Checking in f;
	$R/proj/f,v  <--  f
	new revision: 1.2; previous revision: 1.1
	done
	EOF
	test_cmp expect out &&
	printf "trk commit: Examining .\ntrk commit: Examining sub\n" >expect && test_cmp expect err &&
	grep "^/f/1.2/$(stamp wc1/f)//\$" wc1/TRK/Entries &&
	grep "^/g/1.1/" wc1/TRK/Entries &&
	printf "f1\nf2\n" >expect && rev_text "$R/proj/f,v" 1.2 >actual && test_cmp expect actual &&
	echo f1 >expect && rev_text "$R/proj/f,v" 1.1 >actual && test_cmp expect actual &&
	rlog -r1.2 "$R/proj/f,v" >log && grep "^second f\$" log &&
	grep "^date: .*;  author: $TEST_USER;  state: Exp;  lines: +1 -0\$" log &&
	no_locks "$R"
'

test_expect_success 'a stale file is refused and nothing at all is committed' '
	tree_state "$R" >before && cp wc2/TRK/Entries entries.before &&
	append wc2/f mine && append wc2/g g2 &&
	(cd wc2 && test_must_fail trk commit -m stale >../out 2>../err) &&
	test_must_be_empty out &&
	grep "^trk commit: Up-to-date check failed for .f.\$" err &&
	grep "^trk \[commit aborted\]: correct above errors first!\$" err &&
	! grep "Up-to-date check failed for .g" err &&
	tree_state "$R" >after && test_cmp before after &&
	test_cmp entries.before wc2/TRK/Entries && no_locks "$R"
'

test_expect_success 'unknown files are refused' '
	(cd wc2 && test_must_fail trk commit -m x nosuch 2>../err) &&
	grep "^trk commit: nothing known about .nosuch.\$" err &&
	(cd wc2 && echo new >new && test_must_fail trk commit -m x new 2>../err) &&
	grep "^trk commit: nothing known about .new.\$" err && rm wc2/new && no_locks "$R"
'

test_expect_success 'a conflict left as merged is refused; edited with markers, it goes in with a warning' '
	(cd wc2 && trk -q update f 2>/dev/null; grep "^<<<<<<< f\$" f) &&
	grep "^/f/1.2/Result of merge+" wc2/TRK/Entries &&
	(cd wc2 && test_must_fail trk commit -m conflict f 2>../err) &&
	grep "^trk commit: file .f. had a conflict and has not been modified\$" err &&
	rlog -h "$R/proj/f,v" | grep "^head: 1.2\$" &&
	tick wc2/f && (cd wc2 && trk commit -m "with markers" f >../out 2>../err) &&
	grep "^trk commit: warning: file .f. seems to still contain conflict indicators\$" err &&
	grep "^new revision: 1.3; previous revision: 1.2\$" out &&
	grep "^/f/1.3/$(stamp wc2/f)//\$" wc2/TRK/Entries &&
	rev_text "$R/proj/f,v" 1.3 >actual && test_cmp wc2/f actual &&
	put wc2/f f1 f2 mine && (cd wc2 && trk -Q commit -m resolved f) &&
	(cd wc1 && trk -Q update)
'

test_expect_success 'sticky non-branch tags and sticky dates are refused' '
	rcs -q -nrel:1.1 "$R/proj/g,v" &&
	(cd wc1 && trk -Q update -r rel g) && append wc1/g x &&
	(cd wc1 && test_must_fail trk commit -m x g 2>../err) &&
	grep "^trk commit: sticky tag .rel. for file .g. is not a branch\$" err &&
	(cd wc1 && trk -Q update -A g && grep "^/g/1.1/.*//\$" TRK/Entries &&
	 trk -Q update -D "2037-12-31" sub/h && grep "^/h/1.1/.*//D2037" sub/TRK/Entries) &&
	append wc1/sub/h x && (cd wc1 && test_must_fail trk commit -m x sub/h 2>../err) &&
	grep "^trk commit: cannot commit with sticky date for file .sub/h.\$" err &&
	put wc1/sub/h h1 && (cd wc1 && trk -Q update -A) &&
	grep "^/h/1.1/.*//\$" wc1/sub/TRK/Entries && rlog -h "$R/proj/sub/h,v" | grep "^head: 1.1\$" &&
	no_locks "$R"
'

test_expect_success 'commit -r 2.0 of the whole tree takes every file to 2.0, sticky' '
	(cd wc1 && trk commit -m two -r 2.0 >../out 2>../err) &&
	for f in f g sub/h; do
		grep "^Checking in $f;\$" out &&
		rlog -h "$R/proj/$f,v" | grep "^head: 2.0\$" || return 1
	done &&
	grep "^/f/2.0/$(stamp wc1/f)//T2.0\$" wc1/TRK/Entries &&
	grep "^/h/2.0/.*//T2.0\$" wc1/sub/TRK/Entries &&
	echo T2.0 >expect && test_cmp expect wc1/TRK/Tag && test_cmp expect wc1/sub/TRK/Tag &&
	(cd wc1 && trk -Q update -A) && test_path_is_missing wc1/TRK/Tag &&
	grep "^/g/2.0/[^/]*//\$" wc1/TRK/Entries
'

test_expect_success 'commit -f forces unchanged files in, and only in this directory' '
	(cd wc1 && trk commit -f -m forced >../out 2>../err) &&
	grep "^new revision: 2.1; previous revision: 2.0\$" out &&
	test $(grep -c "^Checking in" out) = 2 && ! grep "sub/h" out &&
	rlog -h "$R/proj/sub/h,v" | grep "^head: 2.0\$" &&
	rev_text "$R/proj/g,v" 2.1 >actual && rev_text "$R/proj/g,v" 2.0 >expect && test_cmp expect actual
'

test_expect_success 'commit -l stays in the directory; -R after it recurses again' '
	append wc1/g g2 && append wc1/sub/h h2 &&
	(cd wc1 && trk commit -l -m local >../out 2>../err) &&
	grep "^Checking in g;\$" out && ! grep "sub/h" out && ! grep "Examining sub" err &&
	(cd wc1 && trk commit -l -R -m recursive >../out) &&
	grep "^Checking in sub/h;\$" out && ! grep "^Checking in g;" out &&
	rlog -h "$R/proj/sub/h,v" | grep "^head: 2.1\$"
'

test_expect_success 'a trunk commit after an import makes the trunk the default' '
	mkdir vend && echo v1 >vend/v && echo w1 >vend/w &&
	(cd vend && trk -Q -d "$R" import -m "vendor drop" vproj VENDOR R1) &&
	rlog -h "$R/vproj/v,v" | grep "^branch: 1.1.1\$" &&
	trk -Q -d "$R" checkout -d vwc vproj && grep "^/v/1.1.1.1/" vwc/TRK/Entries &&
	append vwc/v local && (cd vwc && trk commit -m local v >../out) &&
	printf "%s\n" "Checking in v;" "$R/vproj/v,v  <--  v" \
		"new revision: 1.2; previous revision: 1.1" done >expect && test_cmp expect out &&
	rlog -h "$R/vproj/v,v" >log && grep "^head: 1.2\$" log && grep "^branch:\$" log &&
	rlog -h "$R/vproj/w,v" | grep "^branch: 1.1.1\$" &&
	grep "^/v/1.2/$(stamp vwc/v)//\$" vwc/TRK/Entries &&
	printf "v1\nlocal\n" >expect && co -q -p "$R/vproj/v,v" >actual && test_cmp expect actual &&
	rev_text "$R/vproj/v,v" 1.1.1.1 >actual && echo v1 >expect && test_cmp expect actual
'

test_expect_success 'keywords are checked out again after the check-in' '
	rcs_put proj/k "\$Id\$" && (cd wc1 && trk -Q update k && grep "^\$Id: k,v 1.1 " k) &&
	append wc1/k more && (cd wc1 && trk -Q commit -m kw k) &&
	grep "^\\\$Id: k,v 1.2 [0-9/]* [0-9:]* $TEST_USER Exp \\\$\$" wc1/k &&
	grep "^/k/1.2/$(stamp wc1/k)//\$" wc1/TRK/Entries &&
	test "$(date -u -r wc1/k +%Y.%m.%d.%H.%M.%S)" = \
	     "$(sed -n "/^1.2\$/{n;s/^date[[:space:]]*\([0-9.]*\);.*/\1/p;}" "$R/proj/k,v")" &&
	rev_text "$R/proj/k,v" 1.2 | grep "^\\\$Id: k,v 1.1 " &&
	(cd wc1 && trk -q status k) | grep "Status: Up-to-date"
'

test_expect_success 'each committed file gets a history record' '
	grep "^M[0-9a-f]\{8\}|$TEST_USER|[^|]*|proj|1.2|f\$" "$R/TRKROOT/history" &&
	grep "^M[0-9a-f]\{8\}|$TEST_USER|[^|]*|proj/sub|2.0|h\$" "$R/TRKROOT/history" &&
	grep "^M[0-9a-f]\{8\}|$TEST_USER|[^|]*|proj|1.2|k\$" "$R/TRKROOT/history"
'

test_expect_success '-F reads the message from a file; -m with -F is refused' '
	printf "from a file\nsecond line\n" >msg &&
	append wc1/f f5 && (cd wc1 && trk -Q commit -F ../msg f) &&
	rlog -r "$R/proj/f,v" >log && grep -A2 "^date:" log | tail -2 >actual &&
	printf "from a file\nsecond line\n" >expect && test_cmp expect actual &&
	(cd wc1 && test_must_fail trk commit -m x -F ../msg f 2>../err) &&
	grep "cannot specify both a message and a log file" err &&
	(cd wc1 && test_must_fail trk commit -F ../nosuch f 2>../err) &&
	grep "cannot open log file ../nosuch" err && no_locks "$R"
'

# A trigger that records its arguments, one per line, and exits with $1.
write_recorder() {
	cat >"$1" <<-EOF
	#!/bin/sh
	status=\$1; shift
	for a in "\$@"; do printf "%s\n" "\$a"; done >>"$2"
	exit \$status
	EOF
	chmod +x "$1"
}

test_expect_success 'commitinfo gets the directory and the file names as separate words' '
	write_recorder "$TRASH_DIRECTORY/precommit" "$TRASH_DIRECTORY/pre.args" &&
	echo "^proj\$ $TRASH_DIRECTORY/precommit 1" >"$R/TRKROOT/commitinfo" &&
	(cd wc1 && echo "one two" >"a b" && echo semi >"c;d" && trk -Q add "a b" "c;d" &&
	 test_must_fail trk commit -m x >../out 2>../err) &&
	grep "^trk commit: Pre-commit check failed\$" err &&
	printf "%s\n" "$R/proj" "a b" "c;d" >expect && test_cmp expect pre.args &&
	test_path_is_missing "$R/proj/a b,v" && rlog -h "$R/proj/f,v" | grep "^head: 2.2\$" &&
	no_locks "$R" && rm pre.args &&
	echo "^proj\$ $TRASH_DIRECTORY/precommit 0" >"$R/TRKROOT/commitinfo" &&
	(cd wc1 && trk -Q commit -m "with odd names") &&
	test_cmp expect pre.args && rcs_readback "$R/proj/a b,v" "$R/proj/c;d,v" &&
	echo "^proj\$ /no/such/filter" >"$R/TRKROOT/commitinfo" &&
	put wc1/f f7 && (cd wc1 && test_must_fail trk commit -m x 2>../err) &&
	grep "cannot find pre-commit filter ./no/such/filter." err &&
	: >"$R/TRKROOT/commitinfo"
'

test_expect_success 'the editor runs once per directory while the locks are held; loginfo gets the changes' '
	cat >"$TRASH_DIRECTORY/editor" <<-EOF &&
	#!/bin/sh
	grep "^TRK: Committing in" "\$1" >>"$TRASH_DIRECTORY/editor.log"
	ls -a "$R/proj" | grep "^#trk.lock\$" >>"$TRASH_DIRECTORY/editor.log"
	echo "edited message" >"\$1"
	EOF
	chmod +x editor &&
	cat >"$TRASH_DIRECTORY/logger" <<-EOF &&
	#!/bin/sh
	{ printf "ARG %s\n" "\$@"; cat; } >>"$TRASH_DIRECTORY/loginfo.out"
	EOF
	chmod +x logger &&
	echo "DEFAULT $TRASH_DIRECTORY/logger %{sVv}" >"$R/TRKROOT/loginfo" &&
	append wc1/f f8 && append wc1/sub/h h2 &&
	(cd wc1 && TRKEDITOR=$TRASH_DIRECTORY/editor trk -Q commit) &&
	printf "TRK: Committing in .\n#trk.lock\nTRK: Committing in sub\n#trk.lock\n" >expect &&
	test_cmp expect editor.log &&
	rlog -r "$R/proj/sub/h,v" | grep "^edited message\$" &&
	grep "^ARG proj f,2.2,2.3\$" loginfo.out && grep "^ARG proj/sub h,2.1,2.2\$" loginfo.out &&
	grep "^Update of $R/proj\$" loginfo.out && grep "^Modified Files:\$" loginfo.out &&
	grep "^Log Message:\$" loginfo.out && grep -c "^edited message\$" loginfo.out | grep -x 2 &&
	: >"$R/TRKROOT/loginfo"
'

test_expect_success 'a message that verifymsg refuses stops the commit before any check-in' '
	cat >"$TRASH_DIRECTORY/verify" <<-\EOF &&
	#!/bin/sh
	grep -q "^BUG-[0-9]" "$1"
	EOF
	chmod +x verify && echo "DEFAULT $TRASH_DIRECTORY/verify" >"$R/TRKROOT/verifymsg" &&
	tree_state "$R/proj" >before &&
	append wc1/f f9 && (cd wc1 && test_must_fail trk -Q commit -m "no id" 2>../err) &&
	grep "Message verification failed" err && tree_state "$R/proj" >after &&
	test_cmp before after && no_locks "$R" &&
	(cd wc1 && trk -Q commit -m "BUG-1 fixed") && rlog -h "$R/proj/f,v" | grep "^head: 2.4\$" &&
	: >"$R/TRKROOT/verifymsg"
'

test_expect_success 'Checkin.prog runs with the repository directory, not with -n' '
	write_recorder "$TRASH_DIRECTORY/ciprog" "$TRASH_DIRECTORY/ciprog.args" &&
	echo "$TRASH_DIRECTORY/ciprog 0" >wc1/TRK/Checkin.prog &&
	append wc1/f f10 && (cd wc1 && trk -q commit -m prog >../out) &&
	grep "^trk commit: Executing .$TRASH_DIRECTORY/ciprog 0 $R/proj.\$" out &&
	echo "$R/proj" >expect && test_cmp expect ciprog.args &&
	append wc1/f f11 && (cd wc1 && trk -q commit -n -m prog >../out) &&
	! grep Executing out && test_cmp expect ciprog.args && rm wc1/TRK/Checkin.prog
'

test_expect_success 'a commit into TRKROOT rebuilds the administrative files' '
	trk -q -d "$R" checkout TRKROOT && cp "$R/TRKROOT/modules" modules.before &&
	append TRKROOT/modules "projmod proj" &&
	(cd TRKROOT && trk commit -m "a module" modules >../out 2>../err) &&
	grep "^trk commit: Rebuilding administrative file database\$" out &&
	test_cmp TRKROOT/modules "$R/TRKROOT/modules" &&
	test_cmp modules.before "$R/TRKROOT/.#modules" &&
	trk -q -d "$R" checkout -d viamodule projmod && test_path_is_file viamodule/f
'

test_expect_success 'a watched file is left read-only after its commit' '
	mkdir -p "$R/proj/TRK" && printf "Fg\t_watched=\n" >"$R/proj/TRK/fileattr" &&
	append wc1/g g3 && (cd wc1 && trk -Q commit -m watched g) &&
	test "$(stat -c %a wc1/g)" = 444 &&
	append wc1/f f12 && (cd wc1 && trk -Q commit -m unwatched f) &&
	test "$(stat -c %a wc1/f)" = 644
'

test_expect_success ROOT 'the superuser cannot commit as root or as nobody known' '
	append wc1/f f13 &&
	(cd wc1 && LOGNAME=root USER=root test_must_fail trk commit -m root 2>../err) &&
	grep "^trk \[commit aborted\]: cannot commit files as .root.\$" err &&
	(cd wc1 && LOGNAME=nosuchuser9 USER=nosuchuser9 test_must_fail trk commit -m x 2>../err) &&
	grep "^trk \[commit aborted\]: you are unknown to this system\$" err &&
	no_locks "$R"
'

test_expect_success 'the RCS tools read back every revision file' '
	rcs_readback_tree "$R" && no_locks "$R"
'

test_done
