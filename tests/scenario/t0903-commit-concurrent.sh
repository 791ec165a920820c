#!/bin/bash
# Several committers at once, each in its own working copy, on overlapping
# files of one tree: no deadlock, no lost revision; each loser is refused
# with the up-to-date check, updates, and gets its change in.
#
# A waiting writer sleeps 30 seconds between tries. So that the test stays
# short, the committers run with a preloaded sleep() that sleeps 50 ms; the
# locking protocol itself is what runs unchanged.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-commit.sh"

R=$TRASH_DIRECTORY/repo
N=4

cat >shortsleep.c <<'EOF'
#include <time.h>
unsigned int sleep(unsigned int seconds)
{
    struct timespec t = {0, 50000000};
    (void)seconds;
    nanosleep(&t, 0);
    return 0;
}
EOF
if cc -shared -fPIC -o shortsleep.so shortsleep.c 2>/dev/null; then
	test_set_prereq SHORTSLEEP
	# A sanitizer build must have its runtime loaded first.
	asan=$(ldd "$T_TRK_BIN" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*libasan[^ ]*\).*/\1/p')
	preload="${asan:+$asan }$TRASH_DIRECTORY/shortsleep.so"
fi

# committer I: in working copy wcI, commit, and after each refusal update
# and try again; at most N+2 tries. The first try's messages stay in first.I.
cat >committer <<EOF
#!/bin/bash
i=\$1
export LD_PRELOAD="$preload" ASAN_OPTIONS=verify_asan_link_order=0
for try in \$(seq 1 $((N + 2))); do
	trk commit -m "change \$i" >>../out.\$i 2>../err.\$i.\$try && exit 0
	test \$try = 1 && cp ../err.\$i.1 ../first.\$i
	trk -q update >>../out.\$i 2>>../err.\$i.up || exit 1
done
exit 1
EOF
chmod +x committer

test_expect_success SHORTSLEEP 'set up a tree and one working copy per committer' '
	trk -d "$R" init && mkdir "$R/proj" &&
	rcs_put proj/shared "$(seq -f "line %g" 1 $((N * 3)))" &&
	rcs_put proj/sub/deep "$(seq -f "deep %g" 1 $((N * 3)))" &&
	for i in $(seq 1 $N); do
		rcs_put proj/own$i "own $i" &&
		trk -Q -d "$R" checkout -d wc$i proj || return 1
	done
'

test_expect_success SHORTSLEEP 'all commit at once: one wins, the others are refused, update and get in' '
	for i in $(seq 1 $N); do
		sed -i "s/^line $((i * 3))\$/line $((i * 3)) by $i/" wc$i/shared &&
		sed -i "s/^deep $((i * 3))\$/deep $((i * 3)) by $i/" wc$i/sub/deep &&
		append wc$i/own$i "mine $i" || return 1
	done &&
	pids= &&
	for i in $(seq 1 $N); do
		(cd wc$i && exec timeout 120 ../committer $i) &
		pids="$pids $!"
	done &&
	status=0 && for p in $pids; do wait $p || status=1; done && test $status = 0 &&
	losers=0 && for i in $(seq 1 $N); do
		if test -f first.$i; then
			losers=$((losers + 1)) &&
			grep "^trk commit: Up-to-date check failed for .shared.\$" first.$i &&
			grep "correct above errors first!" first.$i || return 1
		fi
	done &&
	test $losers = $((N - 1))
'

test_expect_success SHORTSLEEP 'no revision is lost' '
	rlog -h "$R/proj/shared,v" | grep "^head: 1.$((N + 1))\$" &&
	rlog -h "$R/proj/sub/deep,v" | grep "^head: 1.$((N + 1))\$" &&
	co -q -p "$R/proj/shared,v" >shared && co -q -p "$R/proj/sub/deep,v" >deep &&
	for i in $(seq 1 $N); do
		grep -x "line $((i * 3)) by $i" shared && grep -x "deep $((i * 3)) by $i" deep &&
		rlog -h "$R/proj/own$i,v" | grep "^head: 1.2\$" &&
		rlog "$R/proj/shared,v" | grep -x "change $i" || return 1
	done &&
	test $(grep -c "by" shared) = $N &&
	rcs_readback_tree "$R/proj" && no_locks "$R"
'

test_expect_success SHORTSLEEP 'every working copy agrees with the repository after an update' '
	for i in $(seq 1 $N); do
		(cd wc$i && trk -q update >../up.$i 2>&1) && ! grep -v "^U \|^P " up.$i &&
		test_cmp shared wc$i/shared && test_cmp deep wc$i/sub/deep || return 1
	done
'

test_done
