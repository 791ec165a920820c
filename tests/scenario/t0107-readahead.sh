#!/bin/bash
# The walk reads revision files and working files ahead with a few threads:
# status and update give the same output, the same files and the same
# entries with the most threads as with one, on a tree of many directories
# and files in every state; and a status walking while another process
# commits never reports a directory half committed.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-commit.sh"

R=$TRASH_DIRECTORY/repo
MAXT=16

# rcs_raw PATH TEXT: a one-revision revision file written directly (many
# files: the RCS tools would take too long).
rcs_raw() {
	mkdir -p "$(dirname "$1")" &&
	printf 'head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n1.1\ndate\t2001.01.01.00.00.00;\tauthor bob;\tstate Exp;\nbranches;\nnext\t;\n\n\ndesc\n@@\n\n\n1.1\nlog\n@first\n@\ntext\n@%s\n@\n' "$2" >"$1,v"
}

# stamp FILE: the time stamp an entry records for FILE.
stamp() {
	date -u -r "$1" '+%a %b %e %H:%M:%S %Y'
}

# entries_of DIR: the entries file of DIR, with each time stamp that equals
# the working file's own shown as "now" (files written by a run get the
# time of that run).
entries_of() {
	local IFS=/ d=$1 line
	while read -r line; do
		set -- $line
		if test "$1" = "" && test -f "$d/$2" && test "$4" != "Mon Jan  1 00:00:00 2001"; then
			local t=$(stamp "$d/$2") ts=$4 c=
			case $ts in *+*) c=${ts#*+} ts=${ts%%+*} ;; esac
			test "$ts" = "$t" && ts=now
			test -n "$c" && { test "$c" = "$t" && c=now; ts="$ts+$c"; }
			line="/$2/$3/$ts/$5/$6"
		fi
		printf '%s\n' "$line"
	done <"$d/TRK/Entries"
}

# snapshot DIR: every file's path and contents, and every entries file.
snapshot() {
	(cd "$1" && find . -type f ! -path "*/TRK/*" | LC_ALL=C sort | while read -r f; do
		echo "== $f"; cat "$f"; done &&
	 find . -type d -name TRK | LC_ALL=C sort | while read -r t; do
		echo "== $t"; ls "$t"; entries_of "${t%/TRK}"; done)
}

test_expect_success 'a repository of many directories and a working copy in every state' '
	trk -d "$R" init &&
	for d in $(seq -w 0 11); do
		for f in $(seq -w 0 23); do
			rcs_raw "$R/proj/d$d/f$f" "file $d/$f" || return 1
		done &&
		for s in a b; do
			for f in $(seq 0 6); do
				rcs_raw "$R/proj/d$d/sub$s/g$f" "sub $d/$s/$f" || return 1
			done
		done || return 1
	done &&
	rcs_raw "$R/proj/top" "top" && rcs_raw "$R/proj/big" "$(seq -f "big line %g" 1 3000)" &&
	TRK_THREADS=1 trk -Q -d "$R" checkout proj &&
	TRK_THREADS=1 trk -Q -d "$R" checkout -d other proj &&
	(cd other &&
	 for d in 01 04 07 10; do
		for f in 03 09 17; do append d$d/f$f "newer" || return 1; done
	 done &&
	 append d05/suba/g2 newer && append big "newer" &&
	 trk -Q commit -m newer >/dev/null &&
	 trk -Q remove -f d02/f05 d08/subb/g1 >/dev/null 2>&1 && trk -Q commit -m gone >/dev/null) &&
	(cd proj &&
	 for d in 00 03 06 09; do
		append d$d/f01 "local" && append d$d/f13 "local" || return 1
	 done &&
	 append d04/f03 "mine too" && append d10/f09 "conflicting" &&
	 sed -i "s/^file 10\/09$/changed here/" d10/f09 &&
	 for d in 02 05 11; do
		test_tick d$d/f07 && test_tick d$d/suba/g3 || return 1
	 done &&
	 rm d03/f20 d06/subb/g4 &&
	 echo new >d07/new && trk -Q add d07/new 2>/dev/null &&
	 rm d09/f22 && trk -Q remove d09/f22 2>/dev/null &&
	 echo unknown >d01/stray && echo unknown >d08/suba/stray &&
	 rm d02/f05 && echo "in the way" >d02/f05 &&
	 mkdir d11/loose && echo x >d11/loose/y)
'

# The same command in two copies of the working copy, with the most
# threads and with one: the output and every file must agree.
compare_runs() {
	rm -rf one many && cp -a proj one && cp -a proj many &&
	(cd one && TRK_THREADS=1 trk "$@" >../out.one 2>../err.one; echo $? >../rc.one) &&
	(cd many && TRK_THREADS=$MAXT trk "$@" >../out.many 2>../err.many; echo $? >../rc.many) &&
	test_cmp out.one out.many && test_cmp err.one err.many && test_cmp rc.one rc.many &&
	snapshot one >snap.one && snapshot many >snap.many && test_cmp snap.one snap.many
}

test_expect_success 'status: one thread and the most threads agree' '
	compare_runs status && cp out.one status.out &&
	grep -c "^File:" out.one >count && test $(cat count) -gt 300 &&
	grep "Status: Locally Modified" out.one | wc -l >mods && test $(cat mods) -ge 8 &&
	grep -q "Status: Needs Patch" out.one && grep -q "Status: Needs Merge" out.one &&
	grep -q "Status: Locally Added" out.one && grep -q "Status: Locally Removed" out.one &&
	grep -q "Status: Needs Checkout" out.one && grep -q "Status: Unresolved Conflict" out.one &&
	grep -q "Status: Entry Invalid" out.one
'

test_expect_success 'status -v and status of named files agree too' '
	compare_runs status -v d04 d05/suba d10/f09 big top &&
	compare_runs -n status
'

test_expect_success 'update: one thread and the most threads agree' '
	compare_runs update &&
	grep "^U d03/f20\$" out.one && grep "^M d00/f01\$" out.one && grep "^C d10/f09\$" out.one &&
	grep "^? d01/stray\$" out.one && grep "^A d07/new\$" out.one && grep "^R d09/f22\$" out.one
'

test_expect_success 'update -d, update -p and a dry run agree too' '
	compare_runs update -d && compare_runs update -p d01 big && compare_runs -n update &&
	compare_runs -q update -A
'

test_expect_success 'a fresh checkout agrees and leaves no lock behind' '
	rm -rf co1 co16 &&
	TRK_THREADS=1 trk -Q -d "$R" checkout -d co1 proj &&
	TRK_THREADS=$MAXT trk -Q -d "$R" checkout -d co16 proj &&
	snapshot co1 >snap.co1 &&
	snapshot co16 >snap.co16 && test_cmp snap.co1 snap.co16 && no_locks "$R"
'

# ---- a committer while status walks ----

cat >shortsleep.c <<'EOF'
#include <time.h>
unsigned int sleep(unsigned int seconds)
{
    struct timespec t = {0, 20000000};
    (void)seconds;
    nanosleep(&t, 0);
    return 0;
}
EOF
if cc -shared -fPIC -o shortsleep.so shortsleep.c 2>/dev/null; then
	test_set_prereq SHORTSLEEP
	asan=$(ldd "$T_TRK_BIN" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*libasan[^ ]*\).*/\1/p')
	preload="${asan:+$asan }$TRASH_DIRECTORY/shortsleep.so"
fi

# halfway FILE: the directories of a status report whose files do not all
# show the same repository revision (a commit changes every file of c/).
halfway() {
	awk '/^File: /{ f = $2 } /Repository revision:/{ p = $4; sub(/\/[^\/]*$/, "", p); rev[p] = rev[p] " " $3 }
	     END { for (d in rev) { n = split(rev[d], r, " "); for (i = 2; i <= n; i++) if (r[i] != r[1]) { print d; break } } }' "$1"
}

test_expect_success SHORTSLEEP 'a status walking beside a committer sees each directory whole' '
	for d in 0 1 2 3 4 5; do
		for f in $(seq -w 0 30); do rcs_raw "$R/c/d$d/f$f" "c $d $f" || return 1; done
	done &&
	trk -Q -d "$R" checkout -d cw c && trk -Q -d "$R" checkout -d cs c &&
	cat >commits <<-EOF &&
	#!/bin/bash
	export LD_PRELOAD="$preload" ASAN_OPTIONS=verify_asan_link_order=0
	cd cw
	for k in \$(seq 1 12); do
		for f in d*/f*; do echo "round \$k" >>\$f; done
		trk -Q commit -m "round \$k" >/dev/null 2>&1 || exit 1
	done
	EOF
	chmod +x commits &&
	{ timeout 300 ./commits & } && pid=$! &&
	n=0 && bad=0 &&
	while kill -0 $pid 2>/dev/null; do
		(cd "$TRASH_DIRECTORY/cs" && LD_PRELOAD="$preload" ASAN_OPTIONS=verify_asan_link_order=0 \
			TRK_THREADS=$MAXT trk -q status >../walk.$n 2>/dev/null) &&
		halfway walk.$n >half.$n && if test -s half.$n; then bad=1; cat half.$n; fi
		n=$((n + 1))
	done &&
	wait $pid && test $bad = 0 && test $n -gt 0 &&
	rlog -h "$R/c/d3/f07,v" | grep "^head: 1.13\$" && no_locks "$R"
'

test_done
