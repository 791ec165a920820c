#!/bin/bash
# update: merging a new revision that deletes lines inside long runs of
# empty lines, where the comparisons split the deletion into two hunks.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
mkdir -p repo/TRKROOT repo/proj ws

# rcs_put_file PATH FILE: like rcs_put, with the text of FILE (rcs_put's
# text argument cannot end in empty lines).
rcs_put_file() {
	local b=$(basename "$1")
	cp "$2" "ws/$b" &&
	if test -f "$R/$1,v"; then rcs -q -l "$R/$1,v" || return 1; fi &&
	ci -q -wtester -t-desc -m"change $b" "ws/$b" "$R/$1,v"
}
# empty_lines N: N empty lines.
empty_lines() {
	printf '\n%.0s' $(seq "$1")
}

test_expect_success 'setup: seven empty lines, a, fifteen empty lines; a working copy' '
	{ empty_lines 7 && echo a && empty_lines 15; } >base &&
	rcs_put_file proj/f base &&
	mkdir -p wc/TRK && echo "$R" >wc/TRK/Root && echo proj >wc/TRK/Repository &&
	: >wc/TRK/Entries && (cd wc && trk -q update) && test_cmp base wc/f
'

test_expect_success 'a deletion split in two hunks merges with a local change at the top' '
	(cd wc && { echo top && cat ../base; } >f && test_tick f) &&
	empty_lines 11 >new && rcs_put_file proj/f new &&
	(cd wc && trk update f >../out 2>../err) &&
	grep "^M f\$" out && ! grep "^C " out && ! grep "conflict" err &&
	{ echo top && cat new; } >expect && test_cmp expect wc/f &&
	grep "^/f/1.2/Result of merge//" wc/TRK/Entries
'

test_done
