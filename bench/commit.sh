#!/bin/bash
# Commit in the wide tree (about 20,000 one-revision files, built as in
# bench/checkout.sh): 100 modified files scattered over the tree committed
# with no file arguments, side by side with `git commit -a`, `svn commit`
# (when installed) and `ci` file by file; then a one-file commit named by
# its path, against the same commit in a tree of one file.
# Usage: bench/commit.sh BUILD_DIR   (FILES=n sets the file count, RUNS=n
# the repetitions; the medians are reported)
set -e
bench=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: commit.sh BUILD_DIR}
trk=$build/src/trk
case $trk in /*) ;; *) trk=$(pwd)/$trk ;; esac
[ -x "$trk" ] || { echo "commit.sh: $trk not built" >&2; exit 1; }
command -v python3 >/dev/null || { echo "commit.sh: needs python3 for the generator" >&2; exit 1; }
files=${FILES:-20000}
runs=${RUNS:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/trk-commit-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TZ=UTC LC_ALL=C HOME=$work
for v in $(env | sed -n 's/^\(TRK[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
# commit refuses the superuser: act for an ordinary account, as the tests do.
if [ "$(id -u)" = 0 ]; then export LOGNAME=nobody USER=nobody; fi
cd "$work"

# The working files (src/) and their revision files (repo/tree/), in one pass.
python3 "$bench/widetree.py" "$files"
mkdir -p repo/TRKROOT
echo "wide -d wide tree" >repo/TRKROOT/modules
: >repo/TRKROOT/history
(cd src && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >all-files
# 100 files spread evenly over the sorted list, so over many directories.
total=$(wc -l <all-files)
awk -v n="$total" 'NR % int(n / 100) == 0 && c < 100 { print; c++ }' all-files >picked
echo "picked: $(wc -l <picked) files in $(xargs -n1 dirname <picked | sort -u | wc -l) directories"

"$trk" -Q -d "$work/repo" checkout wide >/dev/null
cp -r repo/tree rcsrepo
git init -q gitwc && cp -r src/. gitwc/ &&
(cd gitwc && git add -A && git -c user.name=b -c user.email=b@b commit -q -m init &&
 git status >/dev/null)
have_svn=
if command -v svnadmin >/dev/null && command -v svn >/dev/null; then
    have_svn=1
    svnadmin create svnrepo
    svn import -q src "file://$work/svnrepo/tree" -m init
    svn checkout -q "file://$work/svnrepo/tree" svnwc
fi
mkdir -p small/repo/TRKROOT small/repo/one
cp "repo/tree/$(head -1 picked),v" small/repo/one/f,v
(cd small && "$trk" -Q -d "$work/small/repo" checkout one >/dev/null)

# modify ROUND DIR LIST: appends a line to each listed file below DIR and
# dates the change two seconds back (an edit made before the commit).
modify() {
    (cd "$2" && while read -r f; do
        echo "change $1" >>"$f"
        touch -d "@$(( $(date +%s) - 2 ))" "$f"
     done <"$work/$3")
}
now() { echo "${EPOCHREALTIME/./}"; }
# timed FILE command...: runs the command (output discarded) and appends
# its time in microseconds to FILE.
timed() {
    local out=$1; shift
    sync
    local t0; t0=$(now)
    "$@" >/dev/null 2>&1 || { echo "commit.sh: failed: $*" >&2; exit 1; }
    echo $(( $(now) - t0 )) >>"$out"
}
median() { sort -n "$1" | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

ci_each() {
    (cd rcsrepo && while read -r f; do
        ci -q -f -u -m"round" "../ciwork/$f" "$f,v" || exit 1
     done <../picked)
}
ci_one() {
    (cd rcsrepo && ci -q -f -u -m"one" "../ciwork/$1" "$1,v")
}

one=$(grep -vxF -f picked all-files | sed -n 7000p)
echo "$one" >one-file
for r in $(seq 1 "$runs"); do
    modify "$r" wide picked
    timed t.trk sh -c "cd '$work/wide' && '$trk' -Q commit -m 'round $r'"
    modify "$r" gitwc picked
    timed t.git git -C gitwc -c user.name=b -c user.email=b@b commit -q -a -m "round $r"
    if [ -n "$have_svn" ]; then
        modify "$r" svnwc picked
        timed t.svn svn commit -q -m "round $r" svnwc
    fi
    rm -rf ciwork && mkdir ciwork &&
    (cd rcsrepo && while read -r f; do
        mkdir -p "../ciwork/$(dirname "$f")" && rcs -q -l "$f,v" && co -q -p "$f,v" >"../ciwork/$f"
     done <../picked)
    modify "$r" ciwork picked
    timed t.ci ci_each

    modify "one $r" wide one-file
    timed t1.trk sh -c "cd '$work/wide' && '$trk' -Q commit -m 'one $r' '$one'"
    echo f >small/one-name && modify "one $r" small/one small/one-name
    timed t1.small sh -c "cd '$work/small/one' && '$trk' -Q commit -m 'one $r' f"
    modify "one $r" gitwc one-file
    timed t1.git git -C gitwc -c user.name=b -c user.email=b@b commit -q -m "one $r" "$one"
    if [ -n "$have_svn" ]; then
        modify "one $r" svnwc one-file
        timed t1.svn svn commit -q -m "one $r" "svnwc/$one"
    fi
    (cd rcsrepo && rcs -q -l "$one,v")
    modify "one $r" ciwork one-file
    timed t1.ci ci_one "$one"
done

# The commits must have landed: every picked file has its last round.
while read -r f; do
    co -q -p "repo/tree/$f,v" | tail -1 | grep -qx "change $runs" ||
        { echo "commit.sh: $f lacks the last round" >&2; exit 1; }
done <picked
[ "$(co -q -p "repo/tree/$one,v" | tail -1)" = "change one $runs" ] ||
    { echo "commit.sh: the one-file commit did not land" >&2; exit 1; }

T=$(median t.trk); G=$(median t.git); C=$(median t.ci)
T1=$(median t1.trk); S1=$(median t1.small); G1=$(median t1.git); C1=$(median t1.ci)
printf '%-40s %9s %9s\n' "operation (median of $runs)" "seconds" "x trk"
printf '%-40s %9s %9s\n' "trk commit, 100 files, whole tree" "$T" "1.00"
printf '%-40s %9s %9s\n' "git commit -a" "$G" "$(ratio "$G" "$T")"
if [ -n "$have_svn" ]; then
    V=$(median t.svn)
    printf '%-40s %9s %9s\n' "svn commit" "$V" "$(ratio "$V" "$T")"
fi
printf '%-40s %9s %9s\n' "ci, file by file" "$C" "$(ratio "$C" "$T")"
printf '%-40s %9s %9s\n' "trk commit FILE in the wide tree" "$T1" "1.00"
printf '%-40s %9s %9s\n' "trk commit FILE in a one-file tree" "$S1" "$(ratio "$S1" "$T1")"
printf '%-40s %9s %9s\n' "git commit FILE" "$G1" "$(ratio "$G1" "$T1")"
if [ -n "$have_svn" ]; then
    V1=$(median t1.svn)
    printf '%-40s %9s %9s\n' "svn commit FILE" "$V1" "$(ratio "$V1" "$T1")"
fi
printf '%-40s %9s %9s\n' "ci FILE" "$C1" "$(ratio "$C1" "$T1")"
echo "goals: 100 files faster than git commit -a (git/trk now $(ratio "$G" "$T")x);" \
     "one file as fast as in a one-file tree (now $(ratio "$T1" "$S1")x of it)"
