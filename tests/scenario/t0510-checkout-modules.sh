#!/bin/bash
# checkout: plain directories, modules of each kind, the directories and
# administrative files it builds, module programs, listings and errors.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export TRKROOT

# tree_state DIR: every path under DIR with its contents' checksum.
tree_state() {
	(cd "$1" && find . -print0 | sort -z | xargs -0 -r md5sum 2>/dev/null; find . | sort)
}

test_expect_success 'setup: a repository made with ci, and a modules file' '
	mkdir -p $R/TRKROOT && : >$R/TRKROOT/history &&
	rcs_put src/proj/a.c "a one" "2020/01/01 00:00:00" &&
	rcs_put src/proj/b.c "b one" "2020/01/01 00:00:00" &&
	rcs_put src/proj/sub/s.c "s one" "2020/01/01 00:00:00" &&
	rcs_put lib/l.c "l one" "2020/01/01 00:00:00" &&
	rcs_put top.c "top one" "2020/01/01 00:00:00" &&
	cat >$TRASH_DIRECTORY/coprog <<-\EOF &&
	#!/bin/sh
	echo "ran $0 in $(basename "$(pwd)") with $*" >>"$HOME/prog.log"
	EOF
	chmod +x coprog &&
	cat >$R/TRKROOT/modules <<-EOF
	# test modules
	proj    -d projdir src/proj
	both    -a proj lib
	few     src/proj a.c
	grp     &proj &lib
	deep    -d a/b/c src/proj
	withprog -o $TRASH_DIRECTORY/coprog -i ciprog -u upprog src/proj
	loop    -a loop lib
	proj1   -l src/proj
	EOF
'

test_expect_success 'a plain directory path builds each level with its repository' '
	mkdir w1 && (cd w1 && trk checkout src/proj >../out 2>../err) &&
	grep "^U src/proj/a.c\$" out && grep "^U src/proj/sub/s.c\$" out &&
	echo "src/proj" >expect && test_cmp expect w1/src/proj/TRK/Repository &&
	echo "src" >expect && test_cmp expect w1/src/TRK/Repository &&
	echo "$R" >expect && test_cmp expect w1/src/proj/TRK/Root &&
	echo "a one" >expect && test_cmp expect w1/src/proj/a.c &&
	cat w1/src/TRK/Entries w1/src/TRK/Entries.Log | grep "D/proj////\$" &&
	grep "^/a.c/1.1/" w1/src/proj/TRK/Entries &&
	test_path_is_missing w1/src/proj/TRK/Tag &&
	test_path_is_missing w1/src/proj/TRK/Entries.Static
'

test_expect_success 'a module with -d, and checkout -d, name the working directory' '
	mkdir w2 && (cd w2 && trk checkout proj >../out 2>&1 &&
		trk checkout -d other proj >>../out 2>&1) &&
	grep "^U projdir/a.c\$" out && grep "^U other/b.c\$" out &&
	echo "src/proj" >expect && test_cmp expect w2/projdir/TRK/Repository &&
	test_cmp expect w2/other/TRK/Repository &&
	echo "s one" >expect && test_cmp expect w2/other/sub/s.c
'

test_expect_success 'an alias checks out each module; a self-reference is reported' '
	mkdir w3 && (cd w3 && trk checkout both >../out 2>&1 &&
		trk checkout loop >../loop.out 2>&1) &&
	test_path_is_file w3/projdir/a.c && test_path_is_file w3/lib/l.c &&
	grep "infinite loop" loop.out && test_path_is_file w3/lib/l.c
'

test_expect_success 'an & module puts its parts under a directory with Emptydir' '
	mkdir w4 && (cd w4 && trk checkout grp >../out 2>&1) &&
	test_path_is_file w4/grp/projdir/a.c && test_path_is_file w4/grp/lib/l.c &&
	echo "TRKROOT/Emptydir" >expect && test_cmp expect w4/grp/TRK/Repository &&
	test_path_is_dir $R/TRKROOT/Emptydir &&
	test_path_is_file w4/grp/TRK/Entries.Static
'

test_expect_success 'a module that lists files gets only those, and Entries.Static' '
	mkdir w5 && (cd w5 && trk checkout few >../out 2>&1) &&
	test_path_is_file w5/few/a.c && test_path_is_missing w5/few/b.c &&
	test_path_is_missing w5/few/sub &&
	test_path_is_file w5/few/TRK/Entries.Static &&
	(cd w5/few && trk update >../../out 2>&1) && test_path_is_missing w5/few/b.c
'

test_expect_success 'a -l module and module/path requests' '
	mkdir w6 && (cd w6 && trk checkout proj1 >../out 2>&1) &&
	test_path_is_file w6/proj1/a.c && test_path_is_missing w6/proj1/sub &&
	(cd w6 && trk checkout proj/sub >../out 2>&1) &&
	test_path_is_file w6/projdir/sub/s.c && test_path_is_missing w6/projdir/a.c &&
	echo "src/proj/sub" >expect && test_cmp expect w6/projdir/sub/TRK/Repository &&
	echo "src/proj" >expect && test_cmp expect w6/projdir/TRK/Repository &&
	(cd w6 && trk checkout -d one proj/b.c >../out 2>&1) &&
	test_path_is_file w6/one/b.c && test_path_is_missing w6/one/a.c
'

test_expect_success 'a top-level file lands in the current directory' '
	mkdir w7 && (cd w7 && trk checkout top.c >../out 2>&1) &&
	echo "top one" >expect && test_cmp expect w7/top.c &&
	echo "." >expect && test_cmp expect w7/TRK/Repository
'

test_expect_success 'a multi-level module -d: the levels above get Emptydir' '
	mkdir w8 && (cd w8 && trk checkout deep >../out 2>&1) &&
	test_path_is_file w8/a/b/c/a.c &&
	echo "src/proj" >expect && test_cmp expect w8/a/b/c/TRK/Repository &&
	echo "TRKROOT/Emptydir" >expect && test_cmp expect w8/a/TRK/Repository &&
	test_cmp expect w8/a/b/TRK/Repository
'

test_expect_success 'checkout -d x/y enters x; with -N, x/y records the top' '
	mkdir w9 &&
	(cd w9 && test_must_fail trk checkout -d x/y proj >../out 2>&1) &&
	grep "cannot chdir to x" out && grep "ignoring module proj" out &&
	mkdir w9/x && (cd w9 && trk checkout -d x/y proj >../out 2>&1) &&
	test_path_is_file w9/x/y/a.c && test_path_is_missing w9/x/TRK &&
	echo "src/proj" >expect && test_cmp expect w9/x/y/TRK/Repository &&
	(cd w9 && trk checkout -N -d x/z proj >../out 2>&1) &&
	test_path_is_file w9/x/z/projdir/a.c &&
	echo "." >expect && test_cmp expect w9/x/z/TRK/Repository
'

test_expect_success 'module programs: -o runs after checkout, -i/-u are recorded, -n stops them' '
	mkdir w10 && (cd w10 && trk checkout withprog >../out 2>&1) &&
	grep "Executing" out &&
	echo "ran $TRASH_DIRECTORY/coprog in w10 with withprog" >expect && test_cmp expect prog.log &&
	echo ciprog >expect && test_cmp expect w10/withprog/TRK/Checkin.prog &&
	echo upprog >expect && test_cmp expect w10/withprog/TRK/Update.prog &&
	rm prog.log && mkdir w11 && (cd w11 && trk checkout -n withprog >../out 2>&1) &&
	test_path_is_file w11/withprog/a.c && test_path_is_missing prog.log &&
	test_path_is_missing w11/withprog/TRK/Checkin.prog
'

test_expect_success 'checkout -p writes the contents and creates nothing' '
	cp $R/TRKROOT/history history.before &&
	mkdir w12 && (cd w12 && trk checkout -p src/proj/a.c lib >../out 2>../err) &&
	printf "a one\nl one\n" >expect && test_cmp expect out &&
	test -z "$(ls -A w12)" && test_cmp history.before $R/TRKROOT/history
'

test_expect_success 'checkout into an existing working directory keeps local changes' '
	echo "mine" >>w2/projdir/a.c && test_tick w2/projdir/a.c &&
	rcs_put src/proj/b.c "b two" "2020/02/01 00:00:00" &&
	(cd w2 && trk checkout proj >../out 2>&1) &&
	grep "^M projdir/a.c\$" out && grep "^U projdir/b.c\$" out &&
	printf "a one\nmine\n" >expect && test_cmp expect w2/projdir/a.c &&
	echo "b two" >expect && test_cmp expect w2/projdir/b.c
'

test_expect_success 'an existing directory of another repository is refused' '
	(cd w2 && test_must_fail trk checkout -d projdir lib >../out 2>&1) &&
	grep "existing repository $R/src/proj does not match $R/lib" out &&
	grep "ignoring module lib" out && test_path_is_missing w2/projdir/l.c
'

test_expect_success 'global -n changes nothing, in a new or an existing working copy' '
	rcs_put src/proj/a.c "a two" "2020/03/01 00:00:00" &&
	S=$TEST_ROOT && tree_state w1 >$S/before && tree_state $R >$S/before.repo &&
	mkdir w13 && (cd w13 && trk -n checkout proj >$S/out.new 2>&1) &&
	(cd w1 && trk -n checkout src/proj >$S/out.old 2>&1) &&
	test -z "$(ls -A w13)" && tree_state w1 >$S/after && tree_state $R >$S/after.repo &&
	test_cmp $S/before $S/after && test_cmp $S/before.repo $S/after.repo &&
	grep "^U src/proj/a.c\$" $S/out.old
'

cat >expect.c <<\EOF
both         -a proj lib
deep         -d a/b/c src/proj
few          src/proj a.c
grp          &proj &lib
loop         -a loop lib
proj         -d projdir src/proj
proj1        -l src/proj
EOF

test_expect_success 'checkout -c and -s list the modules database' '
	trk checkout -c >out && grep -v "^withprog\|^   " out >actual &&
	test_cmp expect.c actual &&
	# the listing wraps at the screen width, which the trash path decides
	tr -s " \n" "  " <out | grep -e "withprog -o [^ ]*/coprog -i ciprog" &&
	trk checkout -s >out && grep "^few          NONE        src/proj a.c\$" out &&
	! grep "^both" out
'

test_expect_success 'argument errors are fatal, with their messages' '
	while IFS="|" read args msg; do
		test_must_fail trk checkout $args >out 2>&1 &&
		grep -F -e "$msg" out || { echo "for: $args" >&2; return 1; }
	done <<-\EOF
	|must specify at least one module or directory
	-c proj|-c and -s must not get any arguments
	-p -d x proj|-d and -p are mutually exclusive
	-j a -j b -j c proj|only two -j options can be specified
	-q proj|-q or -Q must be specified before "checkout"
	-k zz proj|invalid RCS keyword expansion mode
	-x proj|Usage:
	EOF
'

test_expect_success 'unknown modules are counted; checkout inside the repository stops' '
	(mkdir w14 && cd w14 && test_must_fail trk checkout nosuch proj >../out 2>&1) &&
	grep "cannot find module .nosuch. - ignored" out && test_path_is_file w14/projdir/a.c &&
	(cd $R/src && test_must_fail trk checkout proj >$TRASH_DIRECTORY/out 2>&1) &&
	grep "Cannot check out files into the repository itself" out &&
	test_path_is_missing $R/src/projdir
'

# A server that exits at once may do so before or after the client's first
# write: the client then sees the end of its input or a broken pipe.
test_expect_success 'a remote root goes to the server, which must answer' '
	TRK_SERVER=false test_must_fail trk -d :fork:/r checkout proj >out 2>&1 &&
	grep -E "end of file from server|received broken pipe signal" out
'

test_done
