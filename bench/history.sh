#!/bin/bash
# The history report over a long log: `trk history -c -a` of a generated
# history file of 1,000,000 records, side by side with `grep -c` of the
# committed records in the same file as the floor. Peak memory is shown
# for the full report and for one that selects nothing from the same file,
# and for the report over a log twice as long with the same selection.
# Usage: bench/history.sh BUILD_DIR   (RECORDS=n sets the record count)
set -e
build=${1:?usage: history.sh BUILD_DIR}
trk=$build/src/trk
case $trk in /*) ;; *) trk=$(pwd)/$trk ;; esac
[ -x "$trk" ] || { echo "history.sh: $trk not built" >&2; exit 1; }
command -v python3 >/dev/null || { echo "history.sh: needs python3 for the generator" >&2; exit 1; }
records=${RECORDS:-1000000}
work=$(mktemp -d "${TMPDIR:-/tmp}/trk-history-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TZ=UTC LC_ALL=C HOME=$work
for v in $(env | sed -n 's/^\(TRK[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
mkdir -p "$work/repo/TRKROOT"
export TRKROOT=$work/repo
hist=$work/repo/TRKROOT/history

# A log as the commands write it: each command writes its records
# together, for one user and one directory: updates (U, P, G, C, W) most
# often, then commits (M, A, R), checkouts, tags and releases; 20 users
# over 200 directories.
# gen N FILE [PAD]: N records; with PAD, a P record (which no report
# selects) after each, so that the file grows and the selection stays.
gen() {
	python3 - "$1" "$2" "${3:-0}" <<'EOF'
import random, sys
n, path, pad = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rnd = random.Random(7)
users = ["user%02d" % i for i in range(20)]
dirs = ["proj%d/src/module%d" % (i % 7, i) for i in range(200)]
commands = ["update"] * 6 + ["commit"] * 3 + ["checkout", "tag", "release"]
t = 0x5e000000
written = 0
out = []
def put(line):
    global written
    out.append(line)
    written += 1
    if pad:
        out.append("P" + line[1:])
with open(path, "w") as fp:
    while written < n:
        t += rnd.randint(1, 600)
        u, d = rnd.choice(users), rnd.choice(dirs)
        top = d.split("/")[0]
        cmd = rnd.choice(commands)
        if cmd == "checkout":
            put("O%08x|%s|~/work|%s|REL|%s\n" % (t, u, top, top))
        elif cmd == "tag":
            put("T%08x|%s|~/work|A|REL%d|%s\n" % (t, u, rnd.randint(1, 50), top))
        elif cmd == "release":
            put("F%08x|%s|~/work|||%s\n" % (t, u, top))
        else:
            kinds = "UUUUUUPGCW" if cmd == "update" else "MMMMMMMAAR"
            for _ in range(rnd.randint(1, 20)):
                if written >= n:
                    break
                put("%c%08x|%s|~/work/*0|%s|1.%d|file%03d.c\n" % (rnd.choice(kinds), t, u, d,
                    rnd.randint(1, 200), rnd.randint(0, 999)))
        if len(out) >= 100000:
            fp.writelines(out)
            del out[:]
    fp.writelines(out)
EOF
}
gen "$records" "$hist"
selected=$(grep -c '^[MAR]' "$hist")
echo "history: $records records, $(du -m "$hist" | cut -f1) MB, $selected committed"

# ms cmd...: the wall time of one run, in milliseconds. The output goes to
# a file in memory (grep stops at the first match when it writes to
# /dev/null; a pipe would make the report wait for its reader, a disk file
# for the page cache's writing back).
out=$work/out
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
	out=$(mktemp /dev/shm/trk-history-bench-XXXXXX)
	trap 'rm -rf "$work" "$out"' EXIT
fi
ms() {
	local s e
	s=$(date +%s%N)
	"$@" >"$out"
	e=$(date +%s%N)
	echo $(((e - s) / 1000000))
}
# peak_kb cmd...: the peak resident size in kB.
peak_kb() {
	/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

lines=$("$trk" history -c -a | wc -l)
[ "$lines" -eq "$selected" ] || { echo "history.sh: $lines report lines, $selected records" >&2; exit 1; }
# The two alternate, so that a change in the machine's load meets both;
# the best run of each counts.
t_trk= t_grep=
for _ in $(seq 15); do
	t=$(ms "$trk" history -c -a)
	if [ -z "$t_trk" ] || [ "$t" -lt "$t_trk" ]; then t_trk=$t; fi
	t=$(ms grep -c '^[MAR]' "$hist")
	if [ -z "$t_grep" ] || [ "$t" -lt "$t_grep" ]; then t_grep=$t; fi
done
[ "$t_grep" -gt 0 ] || t_grep=1
echo "trk history -c -a:  ${t_trk} ms"
echo "grep -c '^[MAR]':   ${t_grep} ms"
awk -v a="$t_trk" -v b="$t_grep" 'BEGIN { printf "ratio trk/grep:     %.2f (goal: within 3)\n", a / b }'

if [ -x /usr/bin/time ]; then
	m_all=$(peak_kb "$trk" history -c -a)
	m_none=$(peak_kb "$trk" history -c -u nobody-in-the-log)
	gen "$records" "$hist" 1
	m_twice=$(peak_kb "$trk" history -c -a)
	echo "peak memory, -c -a:                     ${m_all} kB ($selected records selected)"
	echo "peak memory, nothing selected:          ${m_none} kB"
	echo "peak memory, -c -a, file twice as long: ${m_twice} kB (the same records selected)"
fi
