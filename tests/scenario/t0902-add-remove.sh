#!/bin/bash
# add and remove, and the commit of their results: every case of add's
# table, directories (with the failures that must leave no administrative
# files), removal and its messages, the Attic, re-added dead files,
# resurrection, files added and removed on a branch, a plain sticky tag,
# and the watch defaults a new directory and a new file inherit.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-commit.sh"

R=$TRASH_DIRECTORY/repo

test_expect_success 'set up a repository and a working copy' '
	trk -d "$R" init && mkdir "$R/proj" &&
	rcs_put proj/f "f1" && rcs_put proj/g "g1" && rcs_put proj/sub/h "h1" &&
	mkdir -p "$R/proj/three" ws3 && echo t1 >ws3/t && ci -q -t-d -m3 -wtester -r3.4 ws3/t "$R/proj/three/t,v" &&
	cat >logger <<-EOF &&
	#!/bin/sh
	{ printf "ARG %s\n" "\$@"; cat; } >>"$TRASH_DIRECTORY/loginfo.out"
	EOF
	chmod +x logger && echo "DEFAULT $TRASH_DIRECTORY/logger %{sVv}" >"$R/TRKROOT/loginfo" &&
	trk -q -d "$R" checkout -d wc proj && trk -q -d "$R" checkout -d wc2 proj
'

test_expect_success 'special names are skipped and counted' '
	(cd wc && test_must_fail trk add . .. TRK TRK/ 2>../err) &&
	cat >expect <<-\EOF &&
	trk add: cannot add special file `.'"'"'; skipping
	trk add: cannot add special file `..'"'"'; skipping
	trk add: cannot add special file `TRK'"'"'; skipping
	trk add: cannot add special file `TRK'"'"'; skipping
	EOF
	test_cmp expect err && ! grep "/0/" wc/TRK/Entries
'

test_expect_success 'a new file is scheduled with its description; twice is refused' '
	echo new1 >wc/new &&
	(cd wc && trk add -m "a new file" new >../out 2>../err) &&
	test_must_be_empty out &&
	printf "%s\n" "trk add: scheduling file \`new'"'"' for addition" \
		"trk add: use '"'"'trk commit'"'"' to add this file permanently" >expect &&
	test_cmp expect err &&
	grep "^/new/0/Initial new//\$" wc/TRK/Entries &&
	printf "a new file" >expect && test_cmp expect wc/TRK/new,t &&
	(cd wc && test_must_fail trk add new 2>../err) &&
	grep "^trk add: new has already been entered\$" err
'

test_expect_success 'unknown, committed and independently added names are refused' '
	(cd wc && test_must_fail trk add nosuch f 2>../err) &&
	grep "^trk add: nothing known about nosuch\$" err &&
	grep "^trk add: f already exists, with version number 1.1\$" err &&
	! grep "use .trk commit" err &&
	rcs_put proj/other "other" && echo mine >wc/other &&
	(cd wc && test_must_fail trk add other 2>../err) &&
	grep "^trk add: other added independently by second party\$" err && rm wc/other
'

test_expect_success 'committing added files writes 1.1 with the description; -kb is kept' '
	printf "\0bin\1" >wc/bin && (cd wc && trk -Q add -kb bin) &&
	grep "^/bin/0/Initial bin/-kb/\$" wc/TRK/Entries &&
	(cd wc && trk commit -m "added" >../out 2>../err) &&
	cat >expect <<-EOF &&
	RCS file: $R/proj/bin,v
	done
	Checking in bin;
	$R/proj/bin,v  <--  bin
	initial revision: 1.1
	done
	RCS file: $R/proj/new,v
	done
	Checking in new;
	$R/proj/new,v  <--  new
	initial revision: 1.1
	done
	EOF
	test_cmp expect out &&
	rlog "$R/proj/new,v" >log && grep -A1 "^description:\$" log | grep "^a new file\$" &&
	grep "^added\$" log && test_path_is_missing wc/TRK/new,t &&
	grep "^/new/1.1/$(stamp wc/new)//\$" wc/TRK/Entries &&
	rlog -h "$R/proj/bin,v" | grep "^keyword substitution: b\$" &&
	grep "^/bin/1.1/[^/]*/-kb/\$" wc/TRK/Entries &&
	co -q -p "$R/proj/bin,v" | cmp - wc/bin &&
	grep "^A[0-9a-f]\{8\}|$TEST_USER|[^|]*|proj|1.1|new\$" "$R/TRKROOT/history" &&
	grep "^ARG proj bin,NONE,1.1 new,NONE,1.1\$" loginfo.out && grep "^Added Files:\$" loginfo.out
'

test_expect_success 'a new file in a directory at 3.x starts at 3.1; a path argument works' '
	echo t2 >wc/three/u && (cd wc && trk -Q add three/u) &&
	grep "^/u/0/Initial u//\$" wc/three/TRK/Entries &&
	(cd wc && trk commit -m third three/u >../out) &&
	grep "^initial revision: 3.1\$" out && rlog -h "$R/proj/three/u,v" | grep "^head: 3.1\$"
'

test_expect_success 'remove: a present file is refused, -f deletes and schedules it' '
	(cd wc && trk remove f 2>../err) &&
	printf "%s\n" "trk remove: file \`f'"'"' still in working directory" \
		"trk remove: 1 file exists; remove it first" >expect && test_cmp expect err &&
	grep "^/f/1.1/" wc/TRK/Entries &&
	(cd wc && trk remove -f f 2>../err) && test_path_is_missing wc/f &&
	printf "%s\n" "trk remove: scheduling \`f'"'"' for removal" \
		"trk remove: use '"'"'trk commit'"'"' to remove this file permanently" >expect &&
	test_cmp expect err && grep "^/f/-1.1/" wc/TRK/Entries &&
	(cd wc && trk remove f 2>../err) &&
	grep "^trk remove: file .f. already scheduled for removal\$" err
'

test_expect_success 'remove -f leaves a file that has no entry alone' '
	echo precious >wc/junk && (cd wc && trk remove -f junk 2>../err) &&
	grep "^trk remove: nothing known about .junk.\$" err &&
	echo precious >expect && test_cmp expect wc/junk && rm wc/junk
'

test_expect_success 'remove of an added, never committed file drops its entry' '
	echo x >wc/x && (cd wc && trk -Q add -m desc x) && rm wc/x &&
	(cd wc && trk remove x 2>../err) && grep "^trk remove: removed .x.\$" err &&
	! grep "^/x/" wc/TRK/Entries && test_path_is_missing wc/TRK/x,t
'

test_expect_success 'remove refuses a numeric sticky tag; -l stays in the directory' '
	(cd wc2 && trk -Q update -r 1.1 g && rm g && trk remove g 2>../err) &&
	grep "^trk remove: cannot remove file .g. which has a numeric sticky tag of .1.1.\$" err &&
	(cd wc2 && trk -Q update -A g) &&
	rm wc/sub/h && (cd wc && trk remove -l 2>../err) && ! grep "sub/h" err &&
	grep "^/h/1.1/" wc/sub/TRK/Entries &&
	(cd wc && trk remove 2>../err) && grep "^trk remove: Removing sub\$" err &&
	grep "^trk remove: scheduling .sub/h. for removal\$" err && grep "^/h/-1.1/" wc/sub/TRK/Entries
'

test_expect_success 'committing a removal makes a dead revision and moves the file to the Attic' '
	(cd wc && trk commit -m gone >../out 2>../err) &&
	cat >expect <<-EOF &&
	Removing f;
	$R/proj/f,v  <--  f
	new revision: delete; previous revision: 1.1
	done
	Removing sub/h;
	$R/proj/sub/h,v  <--  h
	new revision: delete; previous revision: 1.1
	done
	EOF
	test_cmp expect out &&
	test_path_is_missing "$R/proj/f,v" && test_path_is_file "$R/proj/Attic/f,v" &&
	rlog -r1.2 "$R/proj/Attic/f,v" >log && grep "^date: .*;  author: $TEST_USER;  state: dead;" log &&
	grep "^gone\$" log && ! grep "^/f/" wc/TRK/Entries && ! grep "^/h/" wc/sub/TRK/Entries &&
	grep "^R[0-9a-f]\{8\}|$TEST_USER|[^|]*|proj|1.2|f\$" "$R/TRKROOT/history" &&
	grep "^ARG proj f,1.1,NONE\$" loginfo.out && grep "^Removed Files:\$" loginfo.out &&
	(cd wc2 && trk -Q update) && test_path_is_missing wc2/f
'

test_expect_success 'a dead file re-added continues its numbers and leaves the Attic' '
	echo back >wc/f && (cd wc && trk add f 2>../err) &&
	grep "^trk add: re-adding file f (in place of dead revision 1.2)\$" err &&
	grep "^/f/0/$(stamp wc/f)//\$" wc/TRK/Entries &&
	(cd wc && trk commit -m back f >../out) &&
	printf "%s\n" "Checking in f;" "$R/proj/f,v  <--  f" \
		"new revision: 1.3; previous revision: 1.2" done >expect && test_cmp expect out &&
	test_path_is_file "$R/proj/f,v" && test_path_is_missing "$R/proj/Attic/f,v" &&
	echo back >expect && co -q -p -r1.3 "$R/proj/f,v" >actual && test_cmp expect actual
'

test_expect_success 'a scheduled removal is undone by add: the file comes back' '
	rm wc/g && (cd wc && trk -Q remove g && trk add g >../out 2>../err) &&
	grep "^U g\$" out && grep "^trk add: g, version 1.1, resurrected\$" err &&
	echo g1 >expect && test_cmp expect wc/g && grep "^/g/1.1/$(stamp wc/g)//\$" wc/TRK/Entries &&
	rm wc/g && (cd wc && trk -Q remove g) && echo again >wc/g &&
	(cd wc && test_must_fail trk add g 2>../err) &&
	grep "^trk add: g should be removed and is still there (or is back again)\$" err &&
	rm wc/g && (cd wc && trk -Q add g) && test_path_is_file wc/g
'

test_expect_success 'add of a directory creates it in the repository at once' '
	mkdir wc/newdir && (cd wc && trk add newdir >../out 2>../err) &&
	echo "Directory $R/proj/newdir added to the repository" >expect && test_cmp expect out &&
	test_must_be_empty err && test_path_is_dir "$R/proj/newdir" &&
	echo proj/newdir >expect && test_cmp expect wc/newdir/TRK/Repository &&
	grep "^D/newdir////\$" wc/TRK/Entries &&
	grep "^ARG proj/newdir - New directory\$" loginfo.out &&
	grep "^Directory $R/proj/newdir added to the repository\$" loginfo.out &&
	(cd wc && trk add newdir 2>../err) && grep "^trk add: newdir/TRK already exists\$" err
'

test_expect_success 'a directory the repository cannot take is refused without TRK files' '
	: >"$R/proj/clash" && mkdir wc/clash &&
	(cd wc && test_must_fail trk add clash >../out 2>../err) &&
	grep "^trk add: $R/proj/clash is not a directory; clash not added\$" err &&
	test_must_be_empty out && test_path_is_missing wc/clash/TRK && ! grep "D/clash/" wc/TRK/Entries &&
	ln -s "$TRASH_DIRECTORY/nowhere" "$R/proj/dangling" && mkdir wc/dangling &&
	(cd wc && test_must_fail trk add dangling >../out 2>../err) &&
	grep "^trk add: cannot mkdir $R/proj/dangling: File exists\$" err &&
	test_must_be_empty out && test_path_is_missing wc/dangling/TRK && ! grep "D/dangling/" wc/TRK/Entries
'

test_expect_success 'set up a branch br on every file' '
	for v in "$R"/proj/*,v; do rcs -q -Nbr:1.1.0.2 "$v" || return 1; done &&
	rcs -q -Nbr:1.3.0.2 "$R/proj/f,v" &&
	(cd wc && trk -Q update -r br) && echo Tbr >expect && test_cmp expect wc/TRK/Tag
'

test_expect_success 'a file added on a branch gets a dead 1.1 and lives in the Attic' '
	printf "branch only\n" >wc/onbr && cp wc/onbr onbr.orig &&
	(cd wc && trk add onbr 2>../err) &&
	grep "^trk add: scheduling file .onbr. for addition on branch .br.\$" err &&
	grep "^/onbr/0/Initial onbr//Tbr\$" wc/TRK/Entries &&
	(cd wc && trk commit -m "on the branch" onbr >../out) &&
	cat >expect <<-EOF &&
	RCS file: $R/proj/Attic/onbr,v
	done
	Checking in onbr;
	$R/proj/Attic/onbr,v  <--  onbr
	new revision: 1.1.2.1; previous revision: 1.1
	done
	EOF
	test_cmp expect out && test_cmp onbr.orig wc/onbr &&
	test_path_is_missing "$R/proj/onbr,v" &&
	rlog "$R/proj/Attic/onbr,v" >log &&
	grep -A2 "^revision 1.1\$" log | grep "state: dead;" &&
	grep "^file onbr was initially added on branch br.\$" log &&
	grep "^	br: 1.1.0.2\$" log && grep "^on the branch\$" log &&
	co -q -p -r1.1.2.1 "$R/proj/Attic/onbr,v" | cmp - onbr.orig &&
	co -q -p -r1.1 "$R/proj/Attic/onbr,v" | test_must_be_empty /dev/stdin &&
	grep "^/onbr/1.1.2.1/$(stamp wc/onbr)//Tbr\$" wc/TRK/Entries &&
	! ls -a wc/TRK | grep "^,," && test_path_is_missing wc/TRK/onbr,t &&
	(cd wc2 && trk -Q update && test_path_is_missing onbr)
'

test_expect_success 'a removal on a branch is a dead branch revision; the trunk keeps the file' '
	rm wc/new && (cd wc && trk -Q remove new && trk commit -m "not on br" >../out) &&
	grep "^new revision: delete; previous revision: 1.1.2\$" out &&
	test_path_is_file "$R/proj/new,v" &&
	rlog -r1.1.2.1 "$R/proj/new,v" | grep "state: dead;" &&
	rlog -h "$R/proj/new,v" | grep "^head: 1.1\$" && (cd wc2 && trk -Q update) && test_path_is_file wc2/new
'

test_expect_success 'removing a file at a plain sticky tag deletes that tag instead' '
	rcs -q -nplain:1.1 "$R/proj/g,v" &&
	(cd wc2 && trk -Q update -r plain g && rm g && trk -Q remove g && trk commit -m untag >../out) &&
	! grep "^Removing" out && ! grep "^/g/" wc2/TRK/Entries &&
	rlog -h "$R/proj/g,v" >log && ! grep "plain:" log && grep "^	br: 1.1.0.2\$" log &&
	grep "^total revisions: 1\$" log
'

test_expect_success 'no file is added in a directory stuck to a plain tag' '
	rcs -q -nrel2:1.3 "$R/proj/f,v" &&
	trk -Q -d "$R" checkout -r rel2 -d wcplain proj && grep "^Nrel2\$" wcplain/TRK/Tag &&
	echo p >wcplain/newp && (cd wcplain && test_must_fail trk add newp 2>../err) &&
	grep "^trk add: cannot add file on non-branch tag rel2\$" err && ! grep "newp" wcplain/TRK/Entries
'

test_expect_success 'files added to a watched directory are delivered read-only' '
	mkdir -p "$R/proj/TRK" && printf "D\t_watched=\n" >"$R/proj/TRK/fileattr" &&
	(cd wc && trk -Q update -A) &&
	mkdir wc/wdir && (cd wc && trk -Q add wdir) &&
	printf "D\t_watched=\n" >expect && test_cmp expect "$R/proj/wdir/TRK/fileattr" &&
	echo w >wc/wdir/wf && echo w >wc/wtop &&
	(cd wc && trk -Q add wdir/wf wtop && trk -Q commit -m watched wdir/wf wtop) &&
	test "$(stat -c %a wc/wdir/wf)" = 444 && test "$(stat -c %a wc/wtop)" = 444 &&
	printf "Fwf\t_watched=\nD\t_watched=\n" >expect && test_cmp expect "$R/proj/wdir/TRK/fileattr"
'

test_expect_success 'the RCS tools read back every revision file; nothing is left behind' '
	rcs_readback_tree "$R" && no_locks "$R" && no_locks wc
'

test_done
