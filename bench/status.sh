#!/bin/bash
# Wide-tree benchmark: `trk status` over about 20,000 single-revision files
# against one-thread `git status` (and `svn status` when installed), and
# `trk log` of a 2,000-revision file against `rlog`.
#   bench/status.sh BUILD_DIR [SOURCE_TREE]
set -e
BUILD=${1:?usage: status.sh BUILD_DIR [SOURCE_TREE]}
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

# best TIMES CMD...: the best wall time of TIMES runs, in seconds.
best() {
	local n=$1 best= t
	shift
	for _ in $(seq 1 "$n"); do
		local s=$(date +%s.%N)
		"$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
		t=$(echo "$(date +%s.%N) - $s" | bc)
		if test -z "$best" || test "$(echo "$t < $best" | bc)" = 1; then best=$t; fi
	done
	echo "$best"
}
ratio() { echo "scale=2; $1 / $2" | bc; }

(cd "$W/wc" && git init -q . && git add -A . ':!**/TRK' && git -c user.name=b -c user.email=b@x commit -qm import)
cd "$W/wc"
"$TRK" -q status >/dev/null             # warm the cache
t_trk=$(best 5 "$TRK" -q status)
t_git=$(best 5 git -c core.preloadIndex=false -c index.threads=1 -c core.untrackedCache=false \
	-c core.fsmonitor=false status --porcelain)
echo "status over $NFILES files"
printf '  trk status            %8.3f s\n' "$t_trk"
printf '  git status (1 thread) %8.3f s   trk/git = %s (goal <= 3)\n' "$t_git" "$(ratio "$t_trk" "$t_git")"
if command -v svn >/dev/null && command -v svnadmin >/dev/null; then
	svnadmin create "$W/svnrepo"
	svn -q import "$W/wc" "file://$W/svnrepo/proj" -m import --config-option config:miscellany:global-ignores=TRK
	svn -q checkout "file://$W/svnrepo/proj" "$W/svnwc"
	t_svn=$(cd "$W/svnwc" && best 5 svn status)
	printf '  svn status            %8.3f s   trk/svn = %s (goal < 1)\n' "$t_svn" "$(ratio "$t_trk" "$t_svn")"
else
	echo "  svn status            skipped: subversion is not installed"
fi

mkdir -p "$W/lwc/TRK" && echo "$W/repo" >"$W/lwc/TRK/Root" && echo long >"$W/lwc/TRK/Repository" &&
	: >"$W/lwc/TRK/Entries"
cd "$W/lwc"
"$TRK" -q log history | cmp -s - <(rlog "$W/repo/long/history,v" | sed 's|^RCS file: .*|RCS file: '"$W/repo/long/history,v"'|') ||
	echo "  note: trk log and rlog outputs differ"
t_log=$(best 10 "$TRK" -q log history)
t_rlog=$(best 10 rlog "$W/repo/long/history,v")
echo "log of a 2000-revision file"
printf '  trk log               %8.4f s\n' "$t_log"
printf '  rlog                  %8.4f s   rlog/trk = %s (goal >= 1.25)\n' "$t_rlog" "$(ratio "$t_rlog" "$t_log")"
