#!/bin/sh
# Annotate and diff speed against the peers: one generator makes a history
# of 2,000 revisions of a ~2,000-line text and records it as a revision
# file (with ci), a git repository, and (when installed) a subversion and a
# mercurial repository. Timed side by side: trk annotate of the head
# against git blame, svn blame and hg annotate; trk diff between the oldest
# and the newest revision against git diff of the same two commits.
# Usage: bench/annotate.sh BUILD_DIR
set -e
build=${1:?usage: annotate.sh BUILD_DIR}
trk=$build/src/trk
case $trk in /*) ;; *) trk=$(pwd)/$trk ;; esac
[ -x "$trk" ] || { echo "annotate.sh: $trk not built" >&2; exit 1; }
command -v ci >/dev/null || { echo "annotate.sh: ci not installed (package rcs)" >&2; exit 1; }
command -v git >/dev/null || { echo "annotate.sh: git not installed" >&2; exit 1; }
revs=${REVS:-2000}
runs=${RUNS:-5}
work=$(mktemp -d /tmp/trk-annotate-bench-XXXXXX)
trap '[ -n "$KEEP" ] || rm -rf "$work"' EXIT
export TZ=UTC LC_ALL=C
unset TRKROOT
cd "$work"
mkdir -p repo/TRKROOT repo/proj wc/TRK gitrepo texts

# The history: each revision changes, inserts and deletes a few lines at
# positions that move, so that annotation has many owners to tell apart.
seq 1 2000 | awk '{ printf "line %d: the quick brown fox jumps over the lazy dog %d\n", $1, $1 * 7 }' >texts/cur
git -C gitrepo init -q
git -C gitrepo config user.name bench
git -C gitrepo config user.email bench@example.org
{
    i=1
    while [ $i -le "$revs" ]; do
        if [ $i -gt 1 ]; then
            awk -v i=$i 'BEGIN { n = 2000; c = (i * 37) % n + 1; a = (i * 101) % n + 1; d = (i * 53) % n + 1 }
                NR == d && NR != c && NR != a { next }
                NR == c { print "rev " i " changed " $0; next }
                NR == a { print "rev " i " inserted"; print; next }
                { print }' texts/cur >texts/next
            mv texts/next texts/cur
        fi
        when=$((915148800 + i * 60))
        stamp=$(date -u -d "@$when" '+%Y-%m-%d %H:%M:%S')
        cp texts/cur repo/proj/f
        if [ $i -eq 1 ]; then
            (cd repo/proj && ci -q -l -t-bench -d"$stamp" -wbench -m"revision $i" f)
        else
            (cd repo/proj && ci -q -l -d"$stamp" -wbench -m"revision $i" f)
        fi
        size=$(wc -c <texts/cur)
        printf 'commit refs/heads/main\ncommitter bench <bench@example.org> %d +0000\ndata <<EOM\nrevision %d\nEOM\nM 100644 inline f\ndata %d\n' \
            $when $i $size
        cat texts/cur
        echo
        i=$((i + 1))
    done
} | git -C gitrepo fast-import --quiet
git -C gitrepo checkout -q main
rm -f repo/proj/f
echo "history: $revs revisions, $(wc -l <texts/cur) lines at head, revision file $(wc -c <repo/proj/f,v) bytes"

# A working directory for trk, written by hand.
echo "$work/repo" >wc/TRK/Root
echo proj >wc/TRK/Repository
cp texts/cur wc/f
echo "/f/1.$revs/$(date -u -r wc/f '+%a %b %e %H:%M:%S %Y')//" >wc/TRK/Entries

have_svn=
if command -v svnadmin >/dev/null && command -v svn >/dev/null; then
    have_svn=1
    svnadmin create svnrepo
    svn checkout -q "file://$work/svnrepo" svnwc
    # Replaying the same history through svn takes long; its commits are
    # the git commits' texts.
    i=1
    for c in $(git -C gitrepo rev-list --reverse main); do
        git -C gitrepo show "$c:f" >svnwc/f
        [ $i -eq 1 ] && svn add -q svnwc/f
        svn commit -q -m "revision $i" svnwc
        i=$((i + 1))
    done
fi
have_hg=
if command -v hg >/dev/null; then
    have_hg=1
    hg init hgrepo
    i=1
    for c in $(git -C gitrepo rev-list --reverse main); do
        git -C gitrepo show "$c:f" >hgrepo/f
        [ $i -eq 1 ] && hg -R hgrepo add -q hgrepo/f
        hg -R hgrepo commit -q -u bench -m "revision $i"
        i=$((i + 1))
    done
fi

now() { date +%s%N; }
time_cmd() {  # runs "$@" $runs times; prints the mean in milliseconds
    local t0 t1 k=0
    t0=$(now)
    while [ $k -lt "$runs" ]; do "$@" >/dev/null 2>&1 || :; k=$((k + 1)); done
    t1=$(now)
    echo "$t0 $t1 $runs" | awk '{ printf "%.1f", ($2 - $1) / $3 / 1e6 }'
}
ratio() { echo "$1 $2" | awk '{ printf "%.1fx", $1 / $2 }'; }

# The outputs must agree before they are timed.
(cd wc && "$trk" annotate f 2>/dev/null) | sed 's/^[^:]*: //' >ann.text
cmp -s ann.text texts/cur || { echo "annotate.sh: trk annotate text differs from the head" >&2; exit 1; }
[ "$(git -C gitrepo blame -s f | wc -l)" -eq "$(wc -l <texts/cur)" ] ||
    { echo "annotate.sh: git blame line count differs" >&2; exit 1; }
first=$(git -C gitrepo rev-list --reverse main | head -1)
(cd wc && "$trk" diff -r 1.1 -r 1.$revs f >../trk.diff || true)
git -C gitrepo diff "$first" main -- f >git.diff || true
[ "$(grep -c '^[<>]' trk.diff)" -gt 0 ] || { echo "annotate.sh: trk diff found nothing" >&2; exit 1; }

ttrk=$(cd wc && time_cmd "$trk" annotate f)
tgit=$(cd gitrepo && time_cmd git blame f)
printf '%-28s %10s %10s %8s\n' operation "peer ms" "trk ms" speedup
printf '%-28s %10s %10s %8s\n' "annotate vs git blame" "$tgit" "$ttrk" "$(ratio "$tgit" "$ttrk")"
if [ -n "$have_svn" ]; then
    tsvn=$(cd svnwc && time_cmd svn blame f)
    printf '%-28s %10s %10s %8s\n' "annotate vs svn blame" "$tsvn" "$ttrk" "$(ratio "$tsvn" "$ttrk")"
else
    echo "svn: not installed, skipped"
fi
if [ -n "$have_hg" ]; then
    thg=$(cd hgrepo && time_cmd hg annotate f)
    printf '%-28s %10s %10s %8s\n' "annotate vs hg annotate" "$thg" "$ttrk" "$(ratio "$thg" "$ttrk")"
else
    echo "hg: not installed, skipped"
fi
tdt=$(cd wc && time_cmd "$trk" diff -r 1.1 -r 1.$revs f)
tdg=$(cd gitrepo && time_cmd git diff "$first" main -- f)
printf '%-28s %10s %10s %8s\n' "diff 1.1..head vs git diff" "$tdg" "$tdt" "$(ratio "$tdg" "$tdt")"
echo "goals: annotate >= 20x faster than git blame; diff within 1.2x of git diff (speedup >= 0.83x)"
