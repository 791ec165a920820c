#!/bin/bash
# One long history side by side with the RCS tools: a 2,000-revision file
# (a 200-line text, each revision appends a line), read as
#   trk checkout -p          co -p       (head, 1.1000, 1.1)
#   trk log                  rlog
# Each time is the best of N runs (N=40 by default) of the whole process,
# start included, read with python's perf_counter around posix_spawn and
# wait, so that a few hundred microseconds still show; trk and its peer
# take turns of N/4 runs.
#   bench/longfile.sh BUILD_DIR [N]
set -e
BUILD=${1:?usage: longfile.sh BUILD_DIR [N]}
N=${2:-40}
case $BUILD in /*) ;; *) BUILD=$(pwd)/$BUILD ;; esac
TRK=$BUILD/src/trk
test -x "$TRK" || { echo "no trk in $BUILD/src" >&2; exit 1; }
for p in co rlog python3; do
	command -v $p >/dev/null || { echo "longfile.sh: $p not found" >&2; exit 1; }
done
W=$(mktemp -d "${TMPDIR:-/tmp}/trk-bench-longfile.XXXXXX")
trap 'rm -rf "$W"' EXIT
export TZ=UTC LC_ALL=C HOME=$W
unset TRKROOT

python3 - "$W" <<'PY'
import os, sys, time
w = sys.argv[1]
repo = os.path.join(w, "repo")
os.makedirs(os.path.join(repo, "TRKROOT"))
os.makedirs(os.path.join(repo, "long"))
lines = ["line %d of the base text\n" % i for i in range(200)]
revs = 2000
head = lines + ["added in revision 1.%d\n" % k for k in range(2, revs + 1)]
out = [b"head\t1.%d;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n" % revs]
for r in range(revs, 0, -1):
    t = time.gmtime(978307200 + r * 3600)
    out.append(b"1.%d\ndate\t%s;\tauthor bench;\tstate Exp;\nbranches;\nnext\t%s;\n\n"
               % (r, time.strftime("%Y.%m.%d.%H.%M.%S", t).encode(),
                  (b"1.%d" % (r - 1)) if r > 1 else b""))
out.append(b"\ndesc\n@a long history\n@\n\n")
out.append(b"\n1.%d\nlog\n@revision %d@\ntext\n@%s@\n" % (revs, revs, "".join(head).encode()))
for r in range(revs - 1, 0, -1):
    out.append(b"\n\n1.%d\nlog\n@revision %d@\ntext\n@d%d 1\n@\n" % (r, r, 200 + r))
with open(os.path.join(repo, "long", "history,v"), "wb") as fp:
    fp.write(b"".join(out))
PY
mkdir -p "$W/lwc/TRK"
echo "$W/repo" >"$W/lwc/TRK/Root"
echo long >"$W/lwc/TRK/Repository"
: >"$W/lwc/TRK/Entries"
cd "$W/lwc"
RCSFILE=$W/repo/long/history,v

# The outputs must agree before the times mean anything.
for rev in head 1.1000 1.1; do
	if test $rev = head; then r=; c=; else r=-r$rev; c=$rev; fi
	"$TRK" -Q -d "$W/repo" checkout -p $r long/history >"$W/out.trk"
	co -q -p$c "$RCSFILE" >"$W/out.co"
	cmp -s "$W/out.trk" "$W/out.co" || echo "note: trk checkout -p $r and co -p differ"
done
"$TRK" -q log history >"$W/out.trk"
rlog "$RCSFILE" | sed "s|^RCS file: .*|RCS file: $RCSFILE|" >"$W/out.co"
cmp -s "$W/out.trk" "$W/out.co" || echo "note: trk log and rlog differ"

python3 - "$N" "$TRK" "$W/repo" "$RCSFILE" <<'PY'
import os, sys, time
n, trk, repo, rcsfile = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
null = os.open(os.devnull, os.O_WRONLY)
fa = [(os.POSIX_SPAWN_DUP2, null, 1)]
def once(argv):
    t = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=fa)
    os.waitpid(pid, 0)
    return time.perf_counter() - t
# The two sides run in turns of a few runs each (runs back to back, as a
# user's would be), so that a change in the machine's load while a row is
# measured weighs on both alike.
def best(a, b):
    ta, tb = [], []
    for _ in range(4):
        once(a)
        ta += [once(a) for _ in range((n + 3) // 4)]
        once(b)
        tb += [once(b) for _ in range((n + 3) // 4)]
    return min(ta), min(tb)
rows = []
for rev in ("head", "1.1000", "1.1"):
    r = [] if rev == "head" else ["-r" + rev]
    c = [] if rev == "head" else [rev]
    a, b = best([trk, "-Q", "-d", repo, "checkout", "-p"] + r + ["long/history"],
                ["co", "-q", "-p" + "".join(c), rcsfile])
    rows.append(("trk checkout -p %s" % rev, a, "co -p %s" % rev, b))
a, b = best([trk, "-q", "log", "history"], ["rlog", rcsfile])
rows.append(("trk log", a, "rlog", b))
t0, t1 = best([trk, "--version"], ["true"])
print("best of %d runs, milliseconds (trk --version %.2f, true %.2f)" % (n, t0 * 1e3, t1 * 1e3))
for name, a, peer, b in rows:
    print("  %-24s %7.2f   %-14s %7.2f   %5.2fx" % (name, a * 1e3, peer, b * 1e3, b / a))
PY
