#!/bin/bash
# One check-in of a new head into a 2,000-revision file: trk against ci,
# and against git commit of the same change in a repository holding the
# file.
# Usage: bash bench/rcs_ci.sh BUILD_DIR (only the check-ins are timed)
set -e
build=${1:-build}
drv=$build/bench/rcs_ci_bench
case $drv in /*) ;; *) drv=$(pwd)/$drv ;; esac
command -v ci >/dev/null || { echo "rcs_ci: ci not installed, skipped"; exit 0; }
[ -x "$drv" ] || { echo "rcs_ci: $drv not built"; exit 1; }
tmp=$(mktemp -d /tmp/trk-bench-ci-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
runs=${RUNS:-30}

"$drv" build "$tmp/base,v" 2000
mkdir "$tmp/trk" "$tmp/ci"
cp "$tmp/base,v" "$tmp/trk/f,v"
cp "$tmp/base,v" "$tmp/ci/f,v"
rcs -q -U "$tmp/ci/f,v"
sed 's/^line 5 /LINE 5 /' "$tmp/base,v.work" >"$tmp/new"
mkdir "$tmp/git" && cp "$tmp/base,v.work" "$tmp/git/f" &&
    git -C "$tmp/git" init -q && git -C "$tmp/git" add f &&
    git -C "$tmp/git" -c user.name=b -c user.email=b@b commit -q -m base

# Medians: the machine may be shared, and a mean follows its outliers.
: >"$tmp/trk.times"
: >"$tmp/ci.times"
: >"$tmp/git.times"
i=0
while [ $i -lt $runs ]; do
    cp "$tmp/new" "$tmp/trk/f"; echo "run $i" >>"$tmp/trk/f"
    t0=${EPOCHREALTIME/./}
    "$drv" ci "$tmp/trk/f,v" "$tmp/trk/f"
    t1=${EPOCHREALTIME/./}
    echo $((t1 - t0)) >>"$tmp/trk.times"
    cp "$tmp/new" "$tmp/ci/f"; echo "run $i" >>"$tmp/ci/f"
    cd "$tmp/ci"
    t0=${EPOCHREALTIME/./}
    ci -q -f -mbench f
    t1=${EPOCHREALTIME/./}
    cd - >/dev/null
    echo $((t1 - t0)) >>"$tmp/ci.times"
    cp "$tmp/new" "$tmp/git/f"; echo "run $i" >>"$tmp/git/f"
    t0=${EPOCHREALTIME/./}
    git -C "$tmp/git" -c user.name=b -c user.email=b@b commit -q -a -m bench
    t1=${EPOCHREALTIME/./}
    echo $((t1 - t0)) >>"$tmp/git.times"
    i=$((i + 1))
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
trk_us=$(median "$tmp/trk.times")
ci_us=$(median "$tmp/ci.times")
git_us=$(median "$tmp/git.times")
echo "check-in of a new head into a 2000-revision file (median of $runs runs; process start and durable write included)"
printf '  trk         %6d us\n  ci          %6d us\n  git commit  %6d us\n' "$trk_us" "$ci_us" "$git_us"
awk -v a="$ci_us" -v b="$trk_us" -v g="$git_us" 'BEGIN { printf "  ci/trk ratio %.2f, git/trk ratio %.2f\n", a / b, g / b }'
{ cat "$tmp/new"; echo "run $((runs - 1))"; } >"$tmp/expect"
co -q -p -ko "$tmp/trk/f,v" | cmp -s - "$tmp/expect" || { echo "rcs_ci: trk result differs"; exit 1; }
