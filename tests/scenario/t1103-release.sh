#!/bin/bash
# release: the dry-run check and its count of altered files, the question,
# the abort, -d, -Q, the edits cancelled, the history record, and the
# check run as an argument vector by this very program.
. "$(dirname "$0")/lib.sh"

# A root whose path holds a blank and a shell character: the check must
# pass it as one argument.
R="$TRASH_DIRECTORY/my repo;x"
TRKROOT=$R
export TRKROOT
H=$R/TRKROOT/history
mkdir -p "$R/TRKROOT" "$R/proj" && : >"$H"

fresh() {
	rm -rf proj && trk -Q checkout proj
}
releases() {
	grep -c "^F[0-9a-f]\{8\}|$TEST_USER|~/proj|||proj\$" "$H"
}

test_expect_success 'an unmodified directory: no altered files, the question, released' '
	rcs_put proj/a "a1" && rcs_put proj/b "b1" && fresh &&
	echo y | trk release proj >out 2>err &&
	cat >expect <<-EOF &&
	You have [0] altered files in this repository.
	Are you sure you want to release directory \`proj'"'"': 
	EOF
	printf "%s" "$(cat expect)" >expect && test_cmp expect out && test_must_be_empty err &&
	test_path_is_dir proj && test "$(releases)" = 1
'

test_expect_success 'altered files are listed and counted; no keeps the directory' '
	echo more >>proj/a && test_tick proj/a &&
	echo new >proj/new && echo "/new/0/Initial new//" >>proj/TRK/Entries &&
	echo n | trk release proj >out 2>err &&
	grep "^M a\$" out && grep "^A new\$" out &&
	grep "^You have \[2\] altered files in this repository\.\$" out &&
	echo "** \`release'"'"' aborted by user choice." >expect && test_cmp expect err &&
	test "$(releases)" = 1 && test_path_is_file proj/new
'

test_expect_success 'release -d: yes deletes the directory' '
	echo y | trk release -d proj >out &&
	grep "^Are you sure you want to release (and delete) directory \`proj'"'"': \$" out &&
	test_path_is_missing proj && test "$(releases)" = 2
'

test_expect_success '-Q release -d of altered work still asks, and no answer is no' '
	fresh && echo more >>proj/a && test_tick proj/a &&
	trk -Q release -d proj </dev/null >out 2>err &&
	! grep "^M a" out && grep "^You have \[1\] altered files" out &&
	grep "aborted by user choice" err && test_path_is_file proj/a && test "$(releases)" = 2 &&
	echo y | trk -Q release -d proj >/dev/null && test_path_is_missing proj &&
	test "$(releases)" = 3
'

test_expect_success '-Q release -d of an unaltered directory deletes without a question' '
	fresh && trk -Q release -d proj </dev/null >out 2>err &&
	test_must_be_empty out && test_must_be_empty err && test_path_is_missing proj
'

test_expect_success '-Q release without -d neither checks nor asks' '
	fresh && echo more >>proj/a && test_tick proj/a &&
	trk -Q release proj </dev/null >out 2>err &&
	test_must_be_empty out && test_must_be_empty err && test "$(releases)" = 5 &&
	test_path_is_dir proj
'

test_expect_success 'release cancels the edits in the directory' '
	fresh && (cd proj && trk edit a && trk editors >../out) && test -s out &&
	echo y | trk release proj >/dev/null &&
	(cd proj && trk editors >../out) && test_must_be_empty out &&
	test_path_is_missing proj/TRK/Base/a
'

test_expect_success 'a plain file and a directory without TRK are not released' '
	echo x >plain && mkdir bare &&
	trk release plain bare </dev/null >out 2>err &&
	cat >expect <<-EOF &&
	trk release: no such directory: plain
	trk release: no repository directory: bare
	EOF
	test_cmp expect err && test_must_be_empty out &&
	trk -Q release plain bare </dev/null 2>err && test_must_be_empty err
'

test_expect_success 'the check runs this program, not one named trk in the directory' '
	fresh && cp "$T_TRK_BIN" ./trk &&
	printf "#!/bin/sh\ntouch \"$TRASH_DIRECTORY/fake-ran\"\n" >proj/trk && chmod +x proj/trk &&
	echo y | ./trk release proj >out &&
	test_path_is_missing fake-ran && grep "^? trk\$" out && rm trk
'

test_expect_success 'a failing check releases nothing' '
	fresh && mv "$R/proj/a,v" a.keep && echo "not a revision file" >"$R/proj/a,v" &&
	echo y | trk release proj >out 2>err;
	mv a.keep "$R/proj/a,v" &&
	grep "unable to release \`proj'"'"'" err && ! grep "^You have" out &&
	test "$(releases)" = 7
'

test_expect_success '-q after the command is refused' '
	test_must_fail trk release -q proj 2>err &&
	echo "trk [release aborted]: -q or -Q must be specified before \"release\"" >expect &&
	test_cmp expect err
'

test_done
