#!/bin/bash
# Import of a wide tree into a new repository: `trk import` side by side with
# `git add -A && git commit`, `svn import` (when installed) and `ci` run file
# by file in one batch (xargs), with each one's peak memory. The tree: the
# machine's own /usr/include, repeated under copy0/, copy1/, ... until there
# are FILES files (default 18,800).
# Usage: bash bench/import.sh BUILD_DIR   (FILES=n sets the file count)
set -e
build=${1:?usage: import.sh BUILD_DIR}
trk=$build/src/trk
case $trk in /*) ;; *) trk=$(pwd)/$trk ;; esac
[ -x "$trk" ] || { echo "import.sh: $trk not built" >&2; exit 1; }
command -v python3 >/dev/null || { echo "import.sh: needs python3 for the generator" >&2; exit 1; }
files=${FILES:-18800}
work=$(mktemp -d "${TMPDIR:-/tmp}/trk-import-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TZ=UTC LC_ALL=C HOME=$work
for v in $(env | sed -n 's/^\(TRK[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
cd "$work"

python3 - "$files" <<'EOF'
import os, shutil, sys
want = int(sys.argv[1])
base = "/usr/include"
paths = []
for d, dirs, names in os.walk(base):
    dirs.sort()
    for n in sorted(names):
        p = os.path.join(d, n)
        if os.path.isfile(p) and not os.path.islink(p):
            paths.append(os.path.relpath(p, base))
n = copy = 0
while n < want and paths:
    for rel in paths:
        if n >= want:
            break
        dst = os.path.join("src", "copy%d" % copy, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        try:
            shutil.copyfile(os.path.join(base, rel), dst)
        except OSError:
            continue
        n += 1
    copy += 1
print("tree: %d files in %d directories" % (n, sum(len(d) for _, d, _ in os.walk("src")) + 1))
EOF
echo "size: $(du -sh --apparent-size src | cut -f1) of files"

# timed NAME command...: runs the command (output discarded) under
# /usr/bin/time; sets t_NAME (seconds) and m_NAME (peak resident MB).
timed() {
    name=$1; shift
    sync
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -v -o "$work/time.$name" "$@" >/dev/null 2>"$work/err.$name" ||
            { echo "import.sh: $name failed:"; tail -5 "$work/err.$name"; exit 1; }
        eval "t_$name=\$(awk -F': ' '/Elapsed/ { n = split(\$2, a, \":\"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + a[i]; printf \"%.2f\", s }' \"$work/time.$name\")"
        eval "m_$name=\$(awk -F': ' '/Maximum resident/ { printf \"%.1f\", \$2 / 1024 }' \"$work/time.$name\")"
    else
        t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
        eval "t_$name=\$(awk -v a=$t0 -v b=$t1 'BEGIN { printf \"%.2f\", (b - a) / 1e9 }')"
        eval "m_$name=-"
    fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

"$trk" -d "$work/repo" init
timed trk sh -c "cd '$work/src' && exec '$trk' -q -d '$work/repo' import -m 'vendor drop' wide VENDOR R1"
# Every file arrived, and a sample reads back as imported.
n=$(find repo/wide -name '*,v' | wc -l)
[ "$n" -eq "$(find src -type f | wc -l)" ] || { echo "import.sh: $n revision files only" >&2; exit 1; }
if command -v co >/dev/null; then
    for f in $(cd src && find . -type f | awk 'NR % 997 == 1'); do
        co -q -p -r1.1.1.1 "repo/wide/$f,v" | cmp -s - "src/$f" || { echo "import.sh: $f differs" >&2; exit 1; }
    done
fi

git init -q gitrepo
timed git sh -c "cd '$work/src' && git --git-dir='$work/gitrepo/.git' --work-tree=. add -A &&
    git --git-dir='$work/gitrepo/.git' --work-tree=. -c user.name=b -c user.email=b@b commit -q -m 'vendor drop'"

if command -v svnadmin >/dev/null && command -v svn >/dev/null; then
    svnadmin create svnrepo
    timed svn svn import -q src "file://$work/svnrepo/wide" -m "vendor drop"
else
    t_svn=
fi

if command -v ci >/dev/null; then
    # ci removes its work files: it gets a copy of its own (not timed).
    cp -r src cisrc
    (cd cisrc && find . -type d -exec mkdir -p "$work/cirepo/{}" \;)
    (cd cisrc && find . -type f -printf '%p\n' | sed "s|^\(.*\)\$|\1\n$work/cirepo/\1,v|") >ci.args
    timed ci sh -c "cd '$work/cisrc' && xargs -d '\n' -n 200 ci -q -i -t-x -m'vendor drop' <'$work/ci.args'"
else
    t_ci=
fi

printf '%-32s %9s %9s %12s\n' "import of $files files" "seconds" "vs trk" "peak memory"
printf '%-32s %9s %9s %10s MB\n' "trk import" "$t_trk" "1.00x" "$m_trk"
printf '%-32s %9s %9s %10s MB\n' "git add -A && git commit" "$t_git" "$(ratio "$t_git" "$t_trk")x" "$m_git"
if [ -n "$t_svn" ]; then
    printf '%-32s %9s %9s %10s MB\n' "svn import" "$t_svn" "$(ratio "$t_svn" "$t_trk")x" "$m_svn"
else
    echo "svn import: skipped (svn is not installed)"
fi
if [ -n "$t_ci" ]; then
    printf '%-32s %9s %9s %10s MB\n' "ci, file by file (xargs)" "$t_ci" "$(ratio "$t_ci" "$t_trk")x" "$m_ci"
else
    echo "ci: skipped (the RCS tools are not installed)"
fi
echo "goal: faster than git (git takes $(ratio "$t_git" "$t_trk")x as long as trk);" \
     "trk's revision files are on disk when it reports done"
