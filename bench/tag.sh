#!/bin/bash
# Tagging a wide tree: trk tag (from a working directory) and trk rtag (in
# the repository), side by side with the RCS tool setting the same tag on
# the same revision files in one batch (rcs -nNAME:1.1 over all of them),
# and with svn copy, whose tags cost the same whatever the tree's size.
# Only the symbols of each revision file change; the rest is streamed.
# The tree: ~18,800 text files from /usr/include, as in checkout.sh.
# Usage: bench/tag.sh BUILD_DIR   (FILES=n sets the file count, RUNS=n the
# runs per tool, of which the median counts; WORK=dir the scratch place)
set -e
bench=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: tag.sh BUILD_DIR}
trk=$build/src/trk
case $trk in /*) ;; *) trk=$(pwd)/$trk ;; esac
[ -x "$trk" ] || { echo "tag.sh: $trk not built" >&2; exit 1; }
command -v python3 >/dev/null || { echo "tag.sh: needs python3 for the generator" >&2; exit 1; }
command -v rcs >/dev/null || { echo "tag.sh: needs the rcs tool" >&2; exit 1; }
files=${FILES:-18800}
runs=${RUNS:-3}
work=$(mktemp -d "${WORK:-/tmp}/trk-tag-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TZ=UTC LC_ALL=C
for v in $(env | sed -n 's/^\(TRK[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
cd "$work"

python3 "$bench/widetree.py" "$files"
mkdir -p repo/TRKROOT
echo "wide -d wide tree" >repo/TRKROOT/modules
"$trk" -Q -d "$work/repo" checkout wide
(cd repo/tree && find . -name '*,v' | sort >"$work/rcsfiles")

now() { date +%s%N; }
# run_timed LABEL command...: runs the command (output discarded), prints
# the seconds, fails the script if the command fails.
run_timed() {
    local label=$1 t0 t1
    shift
    sync
    t0=$(now)
    "$@" >/dev/null 2>&1 || { echo "tag.sh: $label failed" >&2; exit 1; }
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# The floor of any tool that replaces each revision file safely: read it,
# write its successor (the same bytes) to a new file, rename that over it.
# No parsing, no locks, no syncing: what the file system alone costs.
floor=
if command -v cc >/dev/null; then
    cat >floor.c <<'EOF'
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    FILE *list = fopen(argv[1], "r");
    char name[4096], lock[4200];
    static char buf[1 << 22];
    if (!list)
        return 1;
    while (fgets(name, sizeof name, list)) {
        name[strcspn(name, "\n")] = 0;
        int fd = open(name, O_RDONLY);
        ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf);
        if (n < 0)
            return 1;
        close(fd);
        char *slash = strrchr(name, '/');
        snprintf(lock, sizeof lock, "%.*s/,%s", (int)(slash - name), name, slash + 1);
        int out = open(lock, O_WRONLY | O_CREAT | O_EXCL, 0444);
        if (out < 0 || write(out, buf, (size_t)n) != n || close(out) < 0 || rename(lock, name) < 0)
            return 1;
    }
    return 0;
}
EOF
    cc -O2 -o floor floor.c && floor=$work/floor
fi
floor_run() { (cd "$work/repo/tree" && "$floor" "$work/rcsfiles"); }

trk_tag() { (cd "$work/wide" && "$trk" -Q tag "$1"); }
trk_rtag() { (cd "$work" && "$trk" -Q -d "$work/repo" rtag "$1" wide); }
rcs_batch() { (cd "$work/repo/tree" && xargs rcs -q "-n$1:1.1" <"$work/rcsfiles"); }

: >t_tag; : >t_rtag; : >t_rcs; : >t_floor
for i in $(seq 1 "$runs"); do
    run_timed "trk tag" trk_tag "T$i" >>t_tag
    run_timed "trk rtag" trk_rtag "R$i" >>t_rtag
    run_timed "rcs -n" rcs_batch "N$i" >>t_rcs
    [ -z "$floor" ] || run_timed "floor" floor_run >>t_floor
done
# Every file got every tag, and the files still read back.
sample=$(sed -n '1p;$p' rcsfiles)
for f in $sample; do
    syms=$(rlog -h "repo/tree/$f" | grep -c '^	[TRN][0-9]*: 1.1$')
    [ "$syms" -eq $((3 * runs)) ] || { echo "tag.sh: $f has $syms tags" >&2; exit 1; }
    co -q -p "repo/tree/$f" | cmp -s - "src/${f%,v}" || { echo "tag.sh: $f damaged" >&2; exit 1; }
done
t_tag=$(median <t_tag); t_rtag=$(median <t_rtag); t_rcs=$(median <t_rcs)
t_floor=; [ -z "$floor" ] || t_floor=$(median <t_floor)

t_svn=
if command -v svnadmin >/dev/null && command -v svn >/dev/null; then
    svnadmin create svnrepo
    svn import -q src "file://$work/svnrepo/trunk" -m init
    svn mkdir -q "file://$work/svnrepo/tags" -m tags
    t_svn=$(run_timed "svn copy" svn copy -q "file://$work/svnrepo/trunk" \
        "file://$work/svnrepo/tags/rel" -m tag)
fi

echo "files: $(wc -l <rcsfiles), median of $runs runs"
printf '%-34s %9s %12s\n' "operation" "seconds" "rcs / this"
printf '%-34s %9s %12s\n' "rcs -nNAME:1.1, one batch" "$t_rcs" "1.00x"
printf '%-34s %9s %12s\n' "trk tag (working directory)" "$t_tag" "$(ratio "$t_rcs" "$t_tag")x"
printf '%-34s %9s %12s\n' "trk rtag (module)" "$t_rtag" "$(ratio "$t_rcs" "$t_rtag")x"
if [ -n "$t_floor" ]; then
    printf '%-34s %9s %12s\n' "floor: read, write anew, rename" "$t_floor" "$(ratio "$t_rcs" "$t_floor")x"
fi
if [ -n "$t_svn" ]; then
    printf '%-34s %9s %12s\n' "svn copy (constant time)" "$t_svn" "$(ratio "$t_rcs" "$t_svn")x"
else
    echo "svn copy: skipped (svn is not installed)"
fi
echo "goal: trk tag and rtag at least 3x faster than the batched rcs tool" \
     "(now $(ratio "$t_rcs" "$t_tag")x and $(ratio "$t_rcs" "$t_rtag")x)"
