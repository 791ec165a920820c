#!/bin/bash
# checkout with tags and dates (sticky TRK/Tag, -A, -P, -f, -k), joins,
# the history records, Emptydir, and export.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export TRKROOT

test_expect_success 'setup: two releases, a file that went to the Attic, a modules file' '
	mkdir -p $R/TRKROOT && : >$R/TRKROOT/history &&
	rcs_put proj/a.c "a one \$Revision\$" "2020/01/01 00:00:00" &&
	rcs_put proj/b.c "b one" "2020/01/01 00:00:00" &&
	rcs_put proj/c.c "c one" "2020/01/01 00:00:00" &&
	rcs_put proj/old/o.c "o one" "2020/01/01 00:00:00" &&
	rcs_put proj/old/o.c "o gone" "2020/02/01 00:00:00" dead &&
	mkdir $R/proj/old/Attic && mv $R/proj/old/o.c,v $R/proj/old/Attic/ &&
	for f in a.c b.c c.c old/Attic/o.c; do rcs -q -nrel1:1.1 $R/proj/$f,v || return 1; done &&
	rcs_put proj/a.c "a two \$Revision\$" "2020/02/01 00:00:00" &&
	rcs_put proj/c.c "c two" "2020/02/01 00:00:00" &&
	rcs -q -nbonly:1.1 $R/proj/b.c,v &&
	for f in a.c b.c c.c; do rcs -q -nrel2: $R/proj/$f,v || return 1; done &&
	cat >$TRASH_DIRECTORY/exprog <<-\EOF &&
	#!/bin/sh
	echo "export of $*" >>"$HOME/prog.log"
	EOF
	chmod +x exprog &&
	echo "pm -e $TRASH_DIRECTORY/exprog proj" >$R/TRKROOT/modules
'

test_expect_success 'checkout -r is sticky in TRK/Tag and the entries, and finds the Attic' '
	trk checkout -r rel1 proj >out 2>&1 &&
	echo "Nrel1" >expect && test_cmp expect proj/TRK/Tag &&
	grep "^/a.c/1.1/.*/Trel1\$" proj/TRK/Entries &&
	echo "a one \$Revision: 1.1 \$" >expect && test_cmp expect proj/a.c &&
	echo "o one" >expect && test_cmp expect proj/old/o.c &&
	test_cmp proj/TRK/Tag proj/old/TRK/Tag &&
	grep "^O.*|rel1|proj\$" $R/TRKROOT/history
'

test_expect_success 'checkout -A in the working copy drops the sticky tag everywhere' '
	trk checkout -A proj >out 2>&1 &&
	test_path_is_missing proj/TRK/Tag && test_path_is_missing proj/old/TRK/Tag &&
	grep "^/a.c/1.2/[^/]*//\$" proj/TRK/Entries &&
	echo "a two \$Revision: 1.2 \$" >expect && test_cmp expect proj/a.c
'

test_expect_success 'checkout -P prunes the directory whose files are all dead' '
	rm -rf proj &&
	trk checkout -P proj >out 2>&1 && test_path_is_missing proj/old &&
	rm -rf proj && trk checkout proj >out 2>&1 && test_path_is_dir proj/old
'

test_expect_success 'checkout -D is sticky; -f falls back on the head' '
	rm -rf proj && trk checkout -D "2020-01-15" proj >out 2>&1 &&
	echo "D2020.01.15.00.00.00" >expect && test_cmp expect proj/TRK/Tag &&
	grep "^/a.c/1.1/.*/D2020.01.15.00.00.00\$" proj/TRK/Entries &&
	grep "^O.*|2020.01.15.00.00.00|proj\$" $R/TRKROOT/history &&
	trk checkout -r bonly -d f1 proj >out 2>&1 &&
	test_path_is_file f1/b.c && test_path_is_missing f1/a.c &&
	trk checkout -f -r bonly -d f2 proj >out 2>&1 &&
	echo "a two \$Revision: 1.2 \$" >expect && test_cmp expect f2/a.c
'

test_expect_success 'checkout -k is recorded; -j merges a revision pair' '
	rm -rf proj && trk checkout -ko proj >out 2>&1 &&
	echo "a two \$Revision\$" >expect && test_cmp expect proj/a.c &&
	grep "^/a.c/1.2/[^/]*/-ko/\$" proj/TRK/Entries &&
	rm -rf proj && trk checkout -r rel1 -j rel1 -j rel2 -d j proj >out 2>&1 &&
	echo "c two" >expect && test_cmp expect j/c.c &&
	grep "^/c.c/1.1/.*/Trel1\$" j/TRK/Entries
'

test_expect_success 'export needs a symbolic tag or a date' '
	test_must_fail trk export proj >out 2>&1 &&
	grep "must specify a tag or date" out &&
	test_must_fail trk export -r 1.1 proj >out 2>&1 &&
	grep "tag .1.1. must be a symbolic tag" out &&
	test_must_fail trk export -A -r rel1 proj >out 2>&1 && grep "^Usage: " out
'

test_expect_success 'export -r writes plain directories, runs -e, and logs E' '
	mkdir e1 && (cd e1 && trk export -r rel1 -d snap pm >../out 2>&1) &&
	echo "a one \$Revision: 1.1 \$" >expect && test_cmp expect e1/snap/a.c &&
	test_path_is_file e1/snap/old/o.c &&
	test -z "$(find e1 -name TRK)" &&
	echo "export of snap" >expect && test_cmp expect prog.log &&
	grep "^E.*|rel1|snap\$" $R/TRKROOT/history
'

test_expect_success 'export -k and -D; into a working copy it registers nothing' '
	(cd j && trk export -kv -D 2020-03-01 -d ex proj >../out 2>&1) &&
	echo "a two 1.2" >expect && test_cmp expect j/ex/a.c &&
	test_path_is_missing j/ex/TRK && ! cat j/TRK/Entries* | grep "ex"
'

test_expect_success 'export -n runs no module program' '
	rm -f prog.log && mkdir e2 && (cd e2 && trk export -n -r rel1 pm >../out 2>&1) &&
	test_path_is_file e2/pm/a.c && test_path_is_missing prog.log
'

test_expect_success 'Emptydir is made under TRKUMASK' '
	echo "grp &proj" >$R/TRKROOT/modules && rm -rf $R/TRKROOT/Emptydir &&
	mkdir g && (cd g && TRKUMASK=077 trk checkout grp >../out 2>&1) &&
	test_path_is_file g/grp/proj/a.c &&
	test "$(stat -c %a $R/TRKROOT/Emptydir)" = 700
'

test_done
