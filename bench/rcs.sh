#!/bin/sh
# Checkout speed against co -p: a revision file of 2,000 revisions of a
# ~3,000-line text, built with ci from deterministic edits; the head, a
# middle revision and 1.1 are checked out by both, side by side.
# Usage: bench/rcs.sh BUILD_DIR
set -e
build=${1:?usage: rcs.sh BUILD_DIR}
drv=$build/bench/rcs_bench
case $drv in /*) ;; *) drv=$(pwd)/$drv ;; esac
[ -x "$drv" ] || { echo "rcs.sh: $drv not built" >&2; exit 1; }
command -v ci >/dev/null || { echo "rcs.sh: ci not installed (package rcs)" >&2; exit 1; }
revs=${REVS:-2000}
runs=${RUNS:-20}
work=$(mktemp -d /tmp/trk-rcs-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TZ=UTC
cd "$work"

seq 1 3000 | awk '{ printf "line %d: the quick brown fox jumps over the lazy dog %d\n", $1, $1 * 7 }' > f
ci -q -l -t-bench -d"1999-01-01 00:00:00" -wbench -m"initial" f
i=2
while [ $i -le "$revs" ]; do
    # Change one line, insert one and delete one, at positions that move.
    awk -v i=$i 'BEGIN { n = 3000; c = (i * 37) % n + 1; a = (i * 101) % n + 1; d = (i * 53) % n + 1 }
        NR == d && NR != c && NR != a { next }
        NR == c { print "rev " i " changed " $0; next }
        NR == a { print "rev " i " inserted"; print; next }
        { print }' f > f.new
    mv f.new f
    when=$(printf '1999-01-%02d %02d:%02d:00' $((1 + i / 1440)) $((i / 60 % 24)) $((i % 60)))
    ci -q -l -d"$when" -wbench -m"revision $i" f ||
        { echo "rcs.sh: ci failed at revision $i" >&2; exit 1; }
    i=$((i + 1))
done
co -q -u f 2>/dev/null || true
size=$(wc -c < f,v)
echo "revision file: $revs revisions, $(wc -l < f) lines at head, $size bytes"

now() { date +%s%N; }
time_cmd() {  # runs "$@" $runs times, prints mean milliseconds
    t0=$(now)
    k=0
    while [ $k -lt "$runs" ]; do "$@" >/dev/null; k=$((k + 1)); done
    t1=$(now)
    echo "$t0 $t1 $runs" | awk '{ printf "%.2f", ($2 - $1) / $3 / 1e6 }'
}

mid=1.$((revs / 2))
printf '%-10s %10s %10s %8s\n' revision "co -p ms" "trk ms" ratio
for rev in head $mid 1.1; do
    if [ $rev = head ]; then corev=; else corev=-r$rev; fi
    # Outputs must agree before they are timed.
    co -q -p $corev f,v > co.out
    "$drv" co f,v $rev > trk.out
    cmp -s co.out trk.out || { echo "rcs.sh: outputs differ for $rev" >&2; exit 1; }
    tco=$(time_cmd co -q -p $corev f,v)
    ttrk=$(time_cmd "$drv" co f,v $rev)
    printf '%-10s %10s %10s %8s\n' $rev $tco $ttrk $(echo "$tco $ttrk" | awk '{ printf "%.1fx", $1 / $2 }')
done
echo "in-process, per checkout:"
for rev in head $mid 1.1; do
    printf '  %-8s %s\n' $rev "$("$drv" loop f,v $rev 50)"
done
