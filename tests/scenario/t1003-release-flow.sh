#!/bin/bash
# A release from end to end: tag a release, make a branch from it, fix a
# bug on the branch while the trunk moves on, join the fix back into the
# trunk and commit the merge. Every revision file is read back whole.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/revcheck.sh"

R=$TRASH_DIRECTORY/repo
export R

# Marks files changed by a time stamp in the past: commit waits until the
# clock has passed the newest time stamp it registers, so test_tick (which
# moves time stamps ahead) would keep it waiting.
past=$(($(date +%s) - 100000))
tick_back() {
	past=$((past + 1))
	touch -d "@$past" "$@"
}

test_expect_success 'setup: a project of three files committed through trk' '
	trk -Q -d "$R" init && mkdir "$R/proj" &&
	trk -Q -d "$R" checkout proj &&
	(cd proj && printf "main\nbug here\nend\n" >main.c && printf "docs\n" >README &&
	 mkdir lib && printf "lib\n" >lib/util.c &&
	 trk -Q add main.c README lib && trk -Q add lib/util.c &&
	 trk -Q commit -m "first" >/dev/null) &&
	remember_entry proj main.c proj/main.c && remember_entry proj README proj/README &&
	remember_entry proj/lib util.c proj/lib/util.c
'

test_expect_success 'tag the release and branch from it in the repository' '
	(cd proj && trk tag REL_1_0 >../out) &&
	printf "T README\nT main.c\nT lib/util.c\n" >expect && test_cmp expect out &&
	trk -d "$R" rtag -b -r REL_1_0 REL_1_0_FIXES proj &&
	grep "^	REL_1_0_FIXES:1.1.0.2" "$R/proj/main.c,v" &&
	verify_all
'

test_expect_success 'the trunk moves on while the bug is fixed on the branch' '
	(cd proj && printf "main\nbug here\nend\nnew feature\n" >main.c && tick_back main.c &&
	 trk -Q commit -m "feature" main.c >/dev/null) &&
	remember_entry proj main.c proj/main.c &&
	trk -Q -d "$R" checkout -r REL_1_0_FIXES -d fixes proj &&
	(cd fixes && printf "main\nbug fixed\nend\n" >main.c && tick_back main.c &&
	 trk -Q commit -m "fix the bug" main.c >/dev/null) &&
	remember_entry fixes main.c proj/main.c &&
	grep "^/main.c/1.1.2.1/.*/TREL_1_0_FIXES$" fixes/TRK/Entries &&
	(cd fixes && trk tag REL_1_0_1 >../out) &&
	printf "T README\nT main.c\nT lib/util.c\n" >expect && test_cmp expect out &&
	symbols proj/main.c >actual &&
	printf "REL_1_0_1: 1.1.2.1\nREL_1_0_FIXES: 1.1.0.2\nREL_1_0: 1.1\n" >expect &&
	test_cmp expect actual &&
	verify_all
'

test_expect_success 'join the fix into the trunk and commit the merge' '
	(cd proj && trk update -j REL_1_0_FIXES main.c >../out 2>&1) &&
	grep "Merging differences between 1.1 and 1.1.2.1 into main.c" out &&
	printf "main\nbug fixed\nend\nnew feature\n" >expect && test_cmp expect proj/main.c &&
	(cd proj && trk -Q commit -m "merge the fix" main.c >/dev/null) &&
	remember_entry proj main.c proj/main.c &&
	co -q -p "$R/proj/main.c,v" >actual && test_cmp expect actual &&
	rlog -r1.3 "$R/proj/main.c,v" | grep "^merge the fix$" &&
	verify_all
'

test_expect_success 'the released and fixed versions stay reachable by their tags' '
	trk -Q -d "$R" checkout -r REL_1_0 -d old proj &&
	printf "main\nbug here\nend\n" >expect && test_cmp expect old/main.c &&
	trk -Q -d "$R" checkout -r REL_1_0_1 -d fixed proj &&
	printf "main\nbug fixed\nend\n" >expect && test_cmp expect fixed/main.c &&
	(cd proj && trk tag -d REL_1_0_1 >../out) &&
	printf "D README\nD main.c\nD lib/util.c\n" >expect && test_cmp expect out &&
	verify_all
'

test_done
