#!/bin/bash
# The walk takes the read locks of the next directories ahead with a few
# threads: status and update give the same output, files and entries with
# one thread (no lock taken ahead) as with the most; walks beside a
# committer whose commits span many directories never see a directory half
# committed, never deadlock and leave no lock behind; and a walk stopped by
# a signal while it holds locks taken ahead leaves none of them.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-commit.sh"

R=$TRASH_DIRECTORY/repo
MAXT=16

# rcs_raw PATH TEXT: a one-revision revision file written directly.
rcs_raw() {
	mkdir -p "$(dirname "$1")" &&
	printf 'head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n1.1\ndate\t2001.01.01.00.00.00;\tauthor bob;\tstate Exp;\nbranches;\nnext\t;\n\n\ndesc\n@@\n\n\n1.1\nlog\n@first\n@\ntext\n@%s\n@\n' "$2" >"$1,v"
}

# tree DIR NFILES: three levels of directories under DIR (4, 3 and 2 wide),
# NFILES files in each.
tree() {
	local a b c f
	for a in 0 1 2 3; do
		for f in $(seq 1 "$2"); do rcs_raw "$1/a$a/f$f" "$1 a$a $f" || return 1; done
		for b in 0 1 2; do
			for f in $(seq 1 "$2"); do rcs_raw "$1/a$a/b$b/f$f" "a$a b$b $f" || return 1; done
			for c in 0 1; do
				for f in $(seq 1 "$2"); do
					rcs_raw "$1/a$a/b$b/c$c/f$f" "a$a b$b c$c $f" || return 1
				done
			done
		done
	done
}

# entries_of DIR: the entries file, each time stamp equal to its working
# file's shown as "now" (files written by a run get the time of that run).
entries_of() {
	local IFS=/ d=$1 line
	while read -r line; do
		set -- $line
		if test "$1" = "" && test -f "$d/$2"; then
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

test_expect_success 'a repository of many nested directories, a working copy in many states' '
	trk -d "$R" init && tree "$R/proj" 3 &&
	TRK_THREADS=1 trk -Q -d "$R" checkout proj &&
	TRK_THREADS=1 trk -Q -d "$R" checkout -d other proj &&
	(cd other &&
	 for d in a0 a1/b2 a2/b0/c1 a3/b1/c0; do append $d/f2 newer || return 1; done &&
	 trk -Q commit -m newer >/dev/null &&
	 mkdir a2/b1/new && echo n >a2/b1/new/g && trk -Q add a2/b1/new a2/b1/new/g 2>/dev/null &&
	 trk -Q commit -m added >/dev/null) &&
	(cd proj &&
	 for d in a0/b0 a1/b1/c1 a3; do append $d/f1 local || return 1; done &&
	 append a1/b2/f2 "local too" && rm a2/b2/c0/f3 && echo x >a0/b1/stray)
'

# The same command in two copies of the working copy, with one thread and
# with the most: output, status and every file must agree.
compare_runs() {
	rm -rf one many && cp -a proj one && cp -a proj many &&
	(cd one && TRK_THREADS=1 timeout 120 trk "$@" >../out.one 2>../err.one; echo $? >../rc.one) &&
	(cd many && TRK_THREADS=$MAXT timeout 120 trk "$@" >../out.many 2>../err.many; echo $? >../rc.many) &&
	test_cmp out.one out.many && test_cmp err.one err.many && test_cmp rc.one rc.many &&
	snapshot one >snap.one && snapshot many >snap.many && test_cmp snap.one snap.many &&
	no_locks "$R"
}

test_expect_success 'status and update: one thread and the most agree' '
	compare_runs status && test $(grep -c "^File: " out.one) = 120 &&
	grep -q "Status: Locally Modified" out.one && grep -q "Status: Needs Patch" out.one &&
	grep -q "Status: Needs Merge" out.one && grep -q "Status: Needs Checkout" out.one &&
	compare_runs -q update && grep "^M a3/f1\$" out.one && grep "^U a2/b2/c0/f3\$" out.one &&
	grep "^? a0/b1/stray\$" out.one && grep "^C a1/b2/f2\$" out.one &&
	compare_runs update -d && grep "^U a2/b1/new/g\$" out.one &&
	compare_runs status a1 a3/b2 a0/f1 && compare_runs -q update -l a2
'

# ---- committers and walkers ----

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

# mixed_status FILE: the directories of a status report whose files show
# different repository revisions (every commit changes all files of a
# directory it touches, so within one directory they move together).
mixed_status() {
	awk '/^File: /{ f = $2 } /Repository revision:/{ p = $4; sub(/\/[^\/]*$/, "", p); rev[p] = rev[p] " " $3 }
	     END { for (d in rev) { n = split(rev[d], r, " "); for (i = 2; i <= n; i++) if (r[i] != r[1]) { print d; break } } }' "$1"
}

# mixed_files DIR: the directories under DIR whose files do not all end in
# the same round (or all in none).
mixed_files() {
	(cd "$1" && find . -name TRK -prune -o -type d -print | while read -r d; do
		ls "$d"/f* >/dev/null 2>&1 || continue
		test $(for f in "$d"/f*; do tail -n 1 "$f"; done | sed "/^round /!s/.*/none/" |
			sort -u | wc -l) = 1 || echo "$d"
	done)
}

test_expect_success SHORTSLEEP 'walks beside a committer see each directory whole and leave no lock' '
	tree "$R/c" 4 &&
	trk -Q -d "$R" checkout -d cw c && trk -Q -d "$R" checkout -d cs c &&
	trk -Q -d "$R" checkout -d cu c &&
	cat >commits <<-EOF &&
	#!/bin/bash
	export LD_PRELOAD="$preload" ASAN_OPTIONS=verify_asan_link_order=0
	cd cw
	# Round k changes every file of three of the four top directories
	# and of all the directories below them.
	for k in \$(seq 1 10); do
		for f in \$(find a\$((k % 4)) a\$(((k + 1) % 4)) a\$(((k + 2) % 4)) -name TRK -prune -o -name "f*" -print); do
			echo "round \$k" >>\$f
		done
		timeout 120 trk -Q commit -m "round \$k" >/dev/null 2>&1 || exit 1
	done
	EOF
	chmod +x commits &&
	{ timeout 300 ./commits & } && pid=$! &&
	n=0 && bad=0 &&
	while kill -0 $pid 2>/dev/null; do
		(cd "$TRASH_DIRECTORY/cs" && LD_PRELOAD="$preload" ASAN_OPTIONS=verify_asan_link_order=0 \
			TRK_THREADS=$MAXT timeout 60 trk -q status >../walk.$n 2>../walkerr.$n) || bad=1
		(cd "$TRASH_DIRECTORY/cu" && LD_PRELOAD="$preload" ASAN_OPTIONS=verify_asan_link_order=0 \
			TRK_THREADS=$MAXT timeout 60 trk -Q update >../up.$n 2>../uperr.$n) || bad=1
		mixed_status walk.$n >half.$n && mixed_files cu >>half.$n &&
		if test -s half.$n; then bad=1; echo "round $n:"; cat half.$n; fi
		n=$((n + 1))
	done &&
	wait $pid && test $bad = 0 && test $n -gt 0 &&
	rlog -h "$R/c/a1/b1/c1/f3,v" | grep "^head: 1.8\$" &&
	(cd cu && trk -Q update) && mixed_files cu >half.end && ! test -s half.end &&
	no_locks "$R"
'

# A walk blocked writing its report (larger than a pipe holds) holds its
# locks taken ahead.
test_expect_success 'a tree with a long report' '
	tree "$R/big" 12 && TRK_THREADS=1 trk -Q -d "$R" checkout big
'

# The signal clean-up removes the locks before the walk can report
# anything (its report waits for the pipe): they are gone while it is
# still blocked; then the pipe is read so that it can finish.
for sig in TERM INT; do
	test_expect_success "SIG$sig while locks are held ahead leaves no lock behind" '
		rm -f fifo && mkfifo fifo || return 1
		(cd big && TRK_THREADS=$MAXT exec perl -e '"'"'$SIG{INT}="DEFAULT"; $SIG{TERM}="DEFAULT"; exec @ARGV'"'"' trk status >../fifo 2>../err) &
		pid=$!
		exec 3<fifo
		{
			for i in $(seq 1 100); do
				test $(find "$R" -name "#trk.rfl.*" | wc -l) -ge 3 && break; sleep 0.1
			done &&
			find "$R" -name "#trk.rfl.*" >held && test $(wc -l <held) -ge 3 &&
			kill -'$sig' $pid &&
			for i in $(seq 1 100); do
				test -z "$(find "$R" -name "#trk.*")" && break; sleep 0.1
			done &&
			no_locks "$R"
		}
		ok=$?
		cat <&3 >/dev/null; exec 3<&-
		wait $pid; rc=$?
		test $ok = 0 && test $rc -ne 0 && grep "received" err && no_locks "$R"
	'
done

test_done
