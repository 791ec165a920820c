#!/bin/bash
# update -j: joins with one and two revisions, a branch, a tag as of a
# date, files removed or added between the join revisions.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
mkdir -p repo/TRKROOT repo/proj repo/proj/Attic scratch

rcs_clock=0
# rcs_ci PATH TEXT [ci options]: a new revision of $R/PATH,v (text by printf),
# locking the revision named by LOCKREV (default: the head) first.
rcs_ci() {
	rcs_clock=$((rcs_clock + 1))
	rcs_date=$(date -u -d "2020-01-01 00:00:00 UTC + $rcs_clock hour" "+%Y-%m-%d %H:%M:%S")
	p=$1 text=$2
	shift 2
	(cd scratch && b=$(basename "$p") && rm -f "$b" &&
	 { ! test -f "$R/$p,v" || co -q -l${LOCKREV} "$R/$p,v"; } && printf "$text" >"$b" &&
	 ci -q -t-file -m"change" -d"$rcs_date" -wjoe "$@" "$b" "$R/$p,v")
}
mkwc() {
	mkdir -p "$1/TRK" && echo "$R" >"$1/TRK/Root" && echo "$2" >"$1/TRK/Repository" &&
	: >"$1/TRK/Entries"
}

test_expect_success 'setup: a trunk and a branch' '
	rcs_ci proj/f "1\n2\n3\n4\n5\n" && rcs -q -nrel1:1.1 "$R/proj/f,v" &&
	LOCKREV=1.1 rcs_ci proj/f "1\n2\n3\n4\nbranch5\n" -r1.1.2 &&
	LOCKREV=1.1.2 rcs_ci proj/f "1\n2\n3\n4\nbranch5\nbranch6\n" &&
	rcs -q -nbr:1.1.2 "$R/proj/f,v" &&
	rcs_ci proj/f "trunk1\n2\n3\n4\n5\n" && rcs -q -nrel2:1.2 "$R/proj/f,v" &&
	rcs_ci proj/g "g\n" && rcs -q -nrel1:1.1 "$R/proj/g,v" &&
	LOCKREV=1.1 rcs_ci proj/g "g\n" -r1.1.2 -sdead && rcs -q -nbr:1.1.2 "$R/proj/g,v" &&
	rcs -q -nrel2:1.1 "$R/proj/g,v"
'

test_expect_success 'one -j with a branch merges the branch since the common ancestor' '
	mkwc wc proj && (cd wc && trk -q update f && trk update -j br f >../out 2>../err) &&
	grep "Merging differences between 1.1 and 1.1.2.2 into f" out &&
	printf "trunk1\n2\n3\n4\nbranch5\nbranch6\n" >expect && test_cmp expect wc/f &&
	grep "^/f/1.2/Result of merge//" wc/TRK/Entries && test_path_is_file wc/.#f.1.2
'

test_expect_success 'a join revision given as tag:date takes the tag as of that date' '
	d=$(rlog -r1.1.2.1 "$R/proj/f,v" | sed -n "s/^date: \([^;]*\);.*/\1/p" | tr / -) &&
	mkwc wc2 proj && (cd wc2 && trk -q update f && trk update -j "br:$d" f >../out 2>&1) &&
	grep "Merging differences between 1.1 and 1.1.2.1 into f" out &&
	printf "trunk1\n2\n3\n4\nbranch5\n" >expect && test_cmp expect wc2/f
'

test_expect_success 'two -j merge the changes between the two revisions' '
	mkwc wc3 proj && (cd wc3 && trk -q update -r br f && trk update -j rel1 -j rel2 f >../out 2>&1) &&
	grep "Merging differences between 1.1 and 1.2 into f" out &&
	printf "trunk1\n2\n3\n4\nbranch5\nbranch6\n" >expect && test_cmp expect wc3/f &&
	grep "^/f/1.1.2.2/Result of merge//Tbr\$" wc3/TRK/Entries
'

test_expect_success 'a file removed on the branch and unmodified here is scheduled for removal' '
	mkwc wc4 proj && (cd wc4 && trk -q update g && trk update -j br g >../out 2>../err) &&
	grep "scheduling g for removal" err && test_path_is_missing wc4/g &&
	grep "^/g/-1.1/" wc4/TRK/Entries
'

test_expect_success 'a file locally modified but removed on the branch is reported' '
	mkwc wc5 proj && (cd wc5 && trk -q update g && echo local >>g && test_tick g &&
	 trk update -j br g >../out 2>../err) &&
	grep "file g is locally modified, but has been removed in revision br" err &&
	test_path_is_file wc5/g
'

test_expect_success 'a file that exists only in the second join revision is checked out as added' '
	LOCKREV= rcs_ci proj/n "n0\n" -sdead && LOCKREV=1.1 rcs_ci proj/n "n-branch\n" -r1.1.2 &&
	rcs -q -nbr:1.1.2 "$R/proj/n,v" && mv "$R/proj/n,v" "$R/proj/Attic/n,v" &&
	mkwc wc6 proj && (cd wc6 && trk update -j rel1 -j br >../out 2>&1) &&
	grep "^U n\$" out && echo n-branch >expect && test_cmp expect wc6/n &&
	grep "^/n/0/" wc6/TRK/Entries
'

test_expect_success 'a third -j is refused' '
	(cd wc && test_must_fail trk update -j a -j b -j c 2>../err) &&
	grep "only two -j options can be specified" err
'

test_done
