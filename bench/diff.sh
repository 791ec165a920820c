#!/bin/sh
# Times the diff engine against the system diff and git diff --no-index
# (default and --minimal) on generated inputs of 10^4 to 10^6 lines; prints
# the best wall time of up to five runs (fewer once a tool has used three
# seconds on the row, up to thirty for a row of milliseconds), peak memory,
# the edit cost of each output (lines added plus lines removed) and the
# ratios to the engine.
# Usage: bench/diff.sh BUILD_DIR [SIZES...]
set -eu
build=${1:?usage: diff.sh BUILD_DIR [SIZES...]}
shift
engine=$build/bench/diff_bench
case $engine in /*) ;; *) engine=$(pwd)/$engine ;; esac
[ -x "$engine" ] || { echo "diff.sh: $engine not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trk-diffbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
exec python3 - "$engine" "$work" "$@" <<'PY'
import os, random, sys, time

engine, work = sys.argv[1], sys.argv[2]
sizes = [int(s) for s in sys.argv[3:]] or [10000, 100000, 1000000]
fa, fb, fout = (os.path.join(work, n) for n in ("a", "b", "out"))

def generate(kind, n):
    rnd = random.Random(12345)
    def line(i):
        return "line %d: %08x some ordinary text of a source file\n" % (i, rnd.getrandbits(32))
    if kind == "dups":
        words = ["{\n", "}\n", "\n", "\treturn 0;\n"]
        a = [words[rnd.randrange(4)] for _ in range(n)]
    else:
        a = [line(i) for i in range(n)]
    b = list(a)
    def scatter(frac):
        for k in range(max(1, int(n * frac))):
            p = rnd.randrange(len(b))
            r = rnd.random()
            if r < 0.4:
                b[p] = "changed %d\n" % k
            elif r < 0.7:
                del b[p]
            else:
                b.insert(p, "inserted %d\n" % k)
    if kind == "edits0.1":
        scatter(0.001)
    elif kind in ("edits1", "dups"):
        scatter(0.01)
    elif kind == "moves":
        blk = max(1, n // 100)
        for _ in range(10):
            p = rnd.randrange(len(b) - blk)
            chunk = b[p:p + blk]
            del b[p:p + blk]
            q = rnd.randrange(len(b))
            b[q:q] = chunk
    elif kind == "unrelated":
        b = [line(i + n) for i in range(n)]
    with open(fa, "w") as f:
        f.writelines(a)
    with open(fb, "w") as f:
        f.writelines(b)

ftime = os.path.join(work, "time")
budget = 3.0                            # seconds of repeats per tool and row

def run(cmd):
    # /usr/bin/time reports the peak memory of the command alone.
    with open(fout, "wb") as out:
        t0 = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os.dup2(out.fileno(), 1)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 2)
            os.execv("/usr/bin/time", ["time", "-f", "%M", "-o", ftime] + cmd)
        _, status, _ = os.wait4(pid, 0)
        t = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        raise SystemExit("%s failed" % cmd)
    with open(ftime) as f:
        rss = int(f.read().split()[-1])
    cost = 0
    with open(fout, "rb") as f:
        for l in f:
            if l[:1] in (b"-", b"+") and not (l.startswith(b"--- ") or l.startswith(b"+++ ")):
                cost += 1
    return t, rss, cost

tools = [
    ("engine", [engine, "-u", fa, fb]),
    ("diff", ["diff", "-u", fa, fb]),
    ("git", ["git", "diff", "--no-index", "--no-color", fa, fb]),
    ("git-min", ["git", "diff", "--no-index", "--no-color", "--minimal", fa, fb]),
]
print("%-10s %8s" % ("workload", "lines") + "".join(" | %-24s" % (n + " ms/KiB/cost") for n, _ in tools)
      + " | diff/eng git/eng gmin/eng  mem eng/git")
for n in sizes:
    for kind in ("identical", "edits0.1", "edits1", "moves", "unrelated", "dups"):
        generate(kind, n)
        res = []
        for name, cmd in tools:
            # Slow runs are repeated less, so that the 10^6-line rows finish
            # in minutes even where a peer needs tens of seconds.
            # Quick ones are repeated more: a few milliseconds are mostly
            # process start, and the best of many shows the tool itself.
            runs = [run(cmd)]
            while len(runs) < 30 and sum(r[0] for r in runs) < (budget if len(runs) < 5 else 0.3):
                runs.append(run(cmd))
            res.append((min(r[0] for r in runs), max(r[1] for r in runs), runs[0][2]))
        e = res[0]
        row = "%-10s %8d" % (kind, n)
        for t, m, c in res:
            row += " | %8.1f %7d %7d" % (t * 1000, m, c)
        row += " | %8.2f %7.2f %8.2f %10.2f" % (res[1][0] / e[0], res[2][0] / e[0],
                                                res[3][0] / e[0], e[1] / res[2][1])
        print(row, flush=True)
PY
