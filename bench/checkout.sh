#!/bin/sh
# Checkout and no-change update of a wide tree, side by side with git (clone
# --local, one-thread status), svn (checkout/update over file://, when
# installed) and cp -r as the floor. The tree: ~20,000 text files taken from
# /usr/include (repeated under copy0/, copy1/, ... until there are enough),
# each written as a one-revision revision file.
# Usage: bench/checkout.sh BUILD_DIR   (FILES=n sets the file count)
set -e
bench=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: checkout.sh BUILD_DIR}
trk=$build/src/trk
case $trk in /*) ;; *) trk=$(pwd)/$trk ;; esac
[ -x "$trk" ] || { echo "checkout.sh: $trk not built" >&2; exit 1; }
command -v python3 >/dev/null || { echo "checkout.sh: needs python3 for the generator" >&2; exit 1; }
files=${FILES:-20000}
work=$(mktemp -d /tmp/trk-checkout-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TZ=UTC LC_ALL=C
for v in $(env | sed -n 's/^\(TRK[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
cd "$work"

# The working files (src/) and their revision files (repo/tree/), in one pass.
python3 "$bench/widetree.py" "$files"
mkdir -p repo/TRKROOT
echo "wide -d wide tree" >repo/TRKROOT/modules
echo "size: $(du -sh src | cut -f1) of working files"

now() { date +%s%N; }
secs() {  # secs START END: seconds with three decimals
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}
# timed VAR command...: runs the command (output discarded), sets VAR.
timed() {
    var=$1; shift
    sync
    t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
    eval "$var=\$(secs $t0 $t1)"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

timed t_cp cp -r src cp-copy
timed t_trk_co sh -c "cd '$work' && '$trk' -Q -d '$work/repo' checkout wide"
[ -f wide/TRK/Entries ] || { echo "checkout.sh: trk checkout failed" >&2; exit 1; }
diff -r src wide -x TRK >/dev/null || { echo "checkout.sh: checked-out tree differs" >&2; exit 1; }
timed t_trk_up sh -c "cd '$work/wide' && '$trk' -q update"

git init -q gitsrc && cp -r src/. gitsrc/ &&
(cd gitsrc && git add -A && git -c user.name=b -c user.email=b@b commit -q -m init)
timed t_git_clone git clone -q --local gitsrc gitclone
git -C gitclone status >/dev/null 2>&1   # the first status refreshes the index
timed t_git_status git -C gitclone -c core.preloadIndex=false -c index.threads=1 \
    -c core.untrackedCache=false -c core.fsmonitor=false status

if command -v svnadmin >/dev/null && command -v svn >/dev/null; then
    svnadmin create svnrepo
    svn import -q src "file://$work/svnrepo/tree" -m init
    timed t_svn_co svn checkout -q "file://$work/svnrepo/tree" svnwc
    timed t_svn_up svn update -q svnwc
else
    t_svn_co=; t_svn_up=
fi

printf '%-28s %9s %9s\n' "operation" "seconds" "vs trk"
printf '%-28s %9s %9s\n' "cp -r (floor)" "$t_cp" "$(ratio "$t_trk_co" "$t_cp")x"
printf '%-28s %9s %9s\n' "trk checkout" "$t_trk_co" "1.00x"
printf '%-28s %9s %9s\n' "git clone --local" "$t_git_clone" "$(ratio "$t_trk_co" "$t_git_clone")x"
if [ -n "$t_svn_co" ]; then
    printf '%-28s %9s %9s\n' "svn checkout" "$t_svn_co" "$(ratio "$t_trk_co" "$t_svn_co")x"
else
    echo "svn checkout / update: skipped (svn is not installed)"
fi
printf '%-28s %9s %9s\n' "trk -q update (no change)" "$t_trk_up" "1.00x"
printf '%-28s %9s %9s\n' "git status (one thread)" "$t_git_status" "$(ratio "$t_trk_up" "$t_git_status")x"
[ -n "$t_svn_up" ] && printf '%-28s %9s %9s\n' "svn update" "$t_svn_up" "$(ratio "$t_trk_up" "$t_svn_up")x"
echo "goals: checkout <= 2x cp -r (now $(ratio "$t_trk_co" "$t_cp")x);" \
     "no-change update <= 2x git status (now $(ratio "$t_trk_up" "$t_git_status")x)"
