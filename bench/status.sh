#!/bin/bash
# The everyday commands side by side with their peers, on a tree of about
# 20,000 single-revision files (up to three copies of SOURCE_TREE):
#   trk status       git status (default, one thread), svn status -u
#   trk -q update    svn update (nothing to do)
#   trk checkout     git clone --local, svn checkout, cp -r (the floor)
#   trk checkout -p  co -p, head and 1.1 of a 2,000-revision file
#   trk log          rlog of that file
#   a check-in       git commit of the same change (bench/rcs_ci.sh)
#   the diff engine  git diff --no-index (bench/diff.sh)
# Subversion rows are skipped when it is not installed; SKIP_SLOW=1 leaves
# out the check-in and diff benchmarks, which run as their own scripts too.
#   bench/status.sh BUILD_DIR [SOURCE_TREE]
set -e
BUILD=${1:?usage: status.sh BUILD_DIR [SOURCE_TREE]}
HERE=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) ;; *) BUILD=$(pwd)/$BUILD ;; esac
SRC=${2:-/usr/include}
TRK=$(cd "$BUILD" && pwd)/src/trk
test -x "$TRK" || { echo "no trk in $BUILD/src" >&2; exit 1; }
W=$(mktemp -d "${TMPDIR:-/tmp}/trk-bench-status.XXXXXX")
trap 'rm -rf "$W"' EXIT
export TZ=UTC LC_ALL=C HOME=$W
unset TRKROOT

# Revision files and a matching working directory, written directly: the
# tree is taken up to three times under copy1.. until 20,000 files.
python3 - "$SRC" "$W" <<'EOF'
import os, sys, time
src, w = sys.argv[1], sys.argv[2]
repo, wc = os.path.join(w, "repo"), os.path.join(w, "wc")
os.makedirs(os.path.join(repo, "TRKROOT"))
files = []
for root, dirs, names in os.walk(src):
    dirs.sort()
    for n in sorted(names):
        p = os.path.join(root, n)
        if os.path.isfile(p) and not os.path.islink(p):
            files.append(os.path.relpath(p, src))
limit, picked = 20000, []
for copy in range(1, 4):
    for f in files:
        if len(picked) < limit:
            picked.append(("copy%d" % copy, f))
def rcs_text(data):
    body = data.replace(b"@", b"@@")
    return (b"head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n1.1\n"
            b"date\t2001.01.01.00.00.00;\tauthor bench;\tstate Exp;\nbranches;\nnext\t;\n\n\n"
            b"desc\n@@\n\n\n1.1\nlog\n@import\n@\ntext\n@" + body + b"@\n")
entries = {}
for top, rel in picked:
    path = os.path.join(top, rel)
    d, name = os.path.split(path)
    with open(os.path.join(src, rel), "rb") as fp:
        data = fp.read()
    os.makedirs(os.path.join(repo, "proj", d), exist_ok=True)
    os.makedirs(os.path.join(wc, d), exist_ok=True)
    with open(os.path.join(repo, "proj", d, name + ",v"), "wb") as fp:
        fp.write(rcs_text(data))
    wpath = os.path.join(wc, d, name)
    with open(wpath, "wb") as fp:
        fp.write(data)
    st = time.asctime(time.gmtime(os.lstat(wpath).st_mtime))
    entries.setdefault(d, []).append("/%s/1.1/%s//\n" % (name, st))
alldirs = set([""])
for d in list(entries):
    while d:
        alldirs.add(d)
        d = os.path.dirname(d)
for d in alldirs:
    adm = os.path.join(wc, d, "TRK")
    os.makedirs(adm, exist_ok=True)
    subs = sorted(x for x in alldirs if x and os.path.dirname(x) == d)
    with open(os.path.join(adm, "Root"), "w") as fp:
        fp.write(os.path.join(w, "repo") + "\n")
    with open(os.path.join(adm, "Repository"), "w") as fp:
        fp.write(os.path.join("proj", d) if d else "proj")
        fp.write("\n")
    with open(os.path.join(adm, "Entries"), "w") as fp:
        fp.writelines(entries.get(d, []))
        fp.writelines("D/%s////\n" % os.path.basename(s) for s in subs)
        if not subs:
            fp.write("D\n")
# A 2,000-revision file: each revision appends a line to a 200-line text.
lines = ["line %d of the base text\n" % i for i in range(200)]
revs = 2000
texts = [lines + ["added in revision 1.%d\n" % k for k in range(2, r + 1)] for r in (1, revs)]
out = [b"head\t1.%d;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n" % revs]
for r in range(revs, 0, -1):
    t = time.gmtime(978307200 + r * 3600)
    out.append(b"1.%d\ndate\t%s;\tauthor bench;\tstate Exp;\nbranches;\nnext\t%s;\n\n"
               % (r, time.strftime("%Y.%m.%d.%H.%M.%S", t).encode(),
                  (b"1.%d" % (r - 1)) if r > 1 else b""))
out.append(b"\ndesc\n@a long history\n@\n\n")
out.append(b"\n1.%d\nlog\n@revision %d@\ntext\n@%s@\n" % (revs, revs, "".join(texts[1]).encode()))
for r in range(revs - 1, 0, -1):
    # From 1.(r+1) to 1.r: delete the line that 1.(r+1) added (line 200 + r).
    out.append(b"\n\n1.%d\nlog\n@revision %d@\ntext\n@d%d 1\n@\n" % (r, r, 200 + r))
os.makedirs(os.path.join(repo, "long"))
with open(os.path.join(repo, "long", "history,v"), "wb") as fp:
    fp.write(b"".join(out))
print(len(picked))
EOF
NFILES=$(find "$W/wc" -path '*/TRK' -prune -o -type f -print | wc -l)
NDIRS=$(find "$W/wc" -name TRK -prune -o -type d -print | wc -l)

# best TIMES CMD...: the best wall time of TIMES runs, in seconds. The
# clock is the shell's own (no process is started to read it), so the
# times of the short commands hold only the command itself.
best() {
	local n=$1 best= t s
	shift
	for _ in $(seq 1 "$n"); do
		s=$EPOCHREALTIME
		"$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
		t=$(echo "$EPOCHREALTIME - $s" | bc)
		if test -z "$best" || test "$(echo "$t < $best" | bc)" = 1; then best=$t; fi
	done
	echo "$best"
}
# once CMD...: the wall time of one run (for the commands that create a tree).
once() {
	sync
	local s=$EPOCHREALTIME
	"$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
	echo "$EPOCHREALTIME - $s" | bc
}
ratio() { echo "scale=2; $1 / $2" | bc; }
# row NAME SECONDS [PEER_SECONDS]: one line of the table; the ratio is
# peer/trk (above 1: trk is faster).
row() {
	if test -n "$3"; then
		printf '  %-34s %9.4f s   %-28s %9.4f s   peer/trk %6.2f\n' "$1" "$2" "$4" "$3" "$(ratio "$3" "$2")"
	else
		printf '  %-34s %9.4f s\n' "$1" "$2"
	fi
}
have_svn=
command -v svn >/dev/null && command -v svnadmin >/dev/null && have_svn=1

echo "tree: $NFILES files in $NDIRS directories, $(du -sh "$W/wc" | cut -f1)"
cp -r "$W/wc" "$W/src" && find "$W/src" -name TRK -prune -exec rm -rf {} +
(cd "$W/src" && git init -q . && git add -A . && git -c user.name=b -c user.email=b@x commit -qm import)
if test -n "$have_svn"; then
	svnadmin create "$W/svnrepo"
	svn -q import "$W/src" "file://$W/svnrepo/proj" -m import --config-option config:miscellany:global-ignores=.git
	svn -q checkout "file://$W/svnrepo/proj" "$W/svnwc"
fi

echo "status, nothing changed"
cd "$W/wc"
"$TRK" -q status >/dev/null             # warm the cache
t_trk=$(best 5 "$TRK" -q status)
t_trk1=$(TRK_THREADS=1 best 5 "$TRK" -q status)
t_gitd=$(cd "$W/src" && best 5 git status --porcelain)
t_git1=$(cd "$W/src" && best 5 git -c core.preloadIndex=false -c index.threads=1 \
	-c core.untrackedCache=false -c core.fsmonitor=false status --porcelain)
row "trk status" "$t_trk" "$t_gitd" "git status"
row "trk status" "$t_trk" "$t_git1" "git status (one thread)"
row "trk status (TRK_THREADS=1)" "$t_trk1"
t_nolock=$(best 5 "$TRK" -n -q status)
row "trk -n status (no read locks)" "$t_nolock"
if test -n "$have_svn"; then
	t_svns=$(cd "$W/svnwc" && best 5 svn status -u)
	row "trk status" "$t_trk" "$t_svns" "svn status -u"
fi

echo "update, nothing to do"
t_up=$(best 5 "$TRK" -q update)
if test -n "$have_svn"; then
	t_svnu=$(cd "$W/svnwc" && best 5 svn update -q)
	row "trk -q update" "$t_up" "$t_svnu" "svn update"
else
	row "trk -q update" "$t_up"
fi

echo "checkout of the tree (the wait past the last time stamp included)"
printf 'proj -d proj proj\n' >"$W/repo/TRKROOT/modules"
cd "$W"
t_cp=$(once cp -r "$W/src" "$W/cp-copy")
t_co=$(once sh -c "cd '$W' && '$TRK' -Q -d '$W/repo' checkout -d co proj")
t_clone=$(once git clone -q --local "$W/src" "$W/gitclone")
row "trk checkout" "$t_co" "$t_cp" "cp -r (floor)"
row "trk checkout" "$t_co" "$t_clone" "git clone --local"
if test -n "$have_svn"; then
	t_svnco=$(once svn checkout -q "file://$W/svnrepo/proj" "$W/svnco")
	row "trk checkout" "$t_co" "$t_svnco" "svn checkout"
fi

echo "one revision of the 2000-revision file to standard output"
mkdir -p "$W/lwc/TRK" && echo "$W/repo" >"$W/lwc/TRK/Root" && echo long >"$W/lwc/TRK/Repository" &&
	: >"$W/lwc/TRK/Entries"
cd "$W/lwc"
for rev in head 1.1000 1.1; do
	if test $rev = head; then r=; else r=-r$rev; fi
	"$TRK" -Q -d "$W/repo" checkout -p $r long/history | cmp -s - <(co -q -p$([ $rev = head ] || echo $rev) "$W/repo/long/history,v") ||
		echo "  note: trk checkout -p $r and co -p differ"
	t_cop=$(best 20 "$TRK" -Q -d "$W/repo" checkout -p $r long/history)
	t_rco=$(best 20 co -q -p$([ $rev = head ] || echo $rev) "$W/repo/long/history,v")
	row "trk checkout -p ${r:-(head)}" "$t_cop" "$t_rco" "co -p ${r:-(head)}"
done

echo "log of the 2000-revision file"
"$TRK" -q log history | cmp -s - <(rlog "$W/repo/long/history,v" | sed 's|^RCS file: .*|RCS file: '"$W/repo/long/history,v"'|') ||
	echo "  note: trk log and rlog outputs differ"
t_log=$(best 10 "$TRK" -q log history)
t_rlog=$(best 10 rlog "$W/repo/long/history,v")
row "trk log" "$t_log" "$t_rlog" "rlog"

cd "$HERE"
if test -z "$SKIP_SLOW"; then
	echo "check-in (bench/rcs_ci.sh)"
	bash "$HERE/bench/rcs_ci.sh" "$BUILD" | sed 's/^/  /'
	echo "diff engine (bench/diff.sh)"
	sh "$HERE/bench/diff.sh" "$BUILD" | sed 's/^/  /'
fi
