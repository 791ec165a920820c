#!/bin/bash
# No-change update of a 2,000-file module through :pserver: (trk pserver
# started per connection by socat on a loopback address), side by side with
# svn update against a loopback svnserve, at 1, 16 and 64 concurrent
# clients. Prints each level's wall time, updates per second and the ratio.
# Usage: bench/pserver.sh BUILD_DIR
#   FILES=n (2000), LEVELS="1 16 64", ROUNDS=n (3: updates per client per level)
set -e
bench=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: pserver.sh BUILD_DIR}
trk=$build/src/trk
case $trk in /*) ;; *) trk=$(pwd)/$trk ;; esac
[ -x "$trk" ] || { echo "pserver.sh: $trk not built" >&2; exit 1; }
for p in python3 socat; do
    command -v $p >/dev/null || { echo "pserver.sh: needs $p" >&2; exit 1; }
done
have_svn=1
for p in svnadmin svnserve svn; do command -v $p >/dev/null || have_svn=; done
files=${FILES:-2000}
levels=${LEVELS:-"1 16 64"}
rounds=${ROUNDS:-3}
max_level=0
for c in $levels; do [ "$c" -gt "$max_level" ] && max_level=$c; done

# The server never runs as uid 0: as root, sessions map to nobody, who
# must then own the repository (its locks) and reach the directory.
if [ "$(id -u)" = 0 ]; then account=nobody; else account=$(id -un); fi
work=$(mktemp -d /tmp/trk-pserver-bench-XXXXXX)
chmod 755 "$work"
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || :; done
    for p in $pids; do wait "$p" 2>/dev/null || :; done
    rm -rf "$work"
}
trap cleanup EXIT
export TZ=UTC LC_ALL=C HOME=$work
for v in $(env | sed -n 's/^\(TRK[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
cd "$work"

# The tree: text files from /usr/include, as working files (src/) and
# one-revision revision files (repo/tree/).
python3 "$bench/widetree.py" "$files"

# A loopback address with both ports free.
addr=
for _ in 1 2 3 4 5 6 7 8; do
    a=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
    if python3 -c "import socket,sys
for p in (2401, 3690):
    s = socket.socket(); s.bind((sys.argv[1], p)); s.close()" "$a" 2>/dev/null; then
        addr=$a; break
    fi
done
[ -n "$addr" ] || { echo "pserver.sh: no free loopback address" >&2; exit 1; }

listening() {  # listening PORT: something accepts on $addr:PORT
    python3 -c "import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close()" \
        "$addr" "$1" 2>/dev/null
}

# The password server: any password for "bench", who runs as $account.
mkdir -p repo/TRKROOT stmp && chmod 1777 stmp
echo "bench::$account" >repo/TRKROOT/passwd
[ "$(id -u)" = 0 ] && chown -R "$account" repo
cat >pserver.sh <<EOF
#!/bin/sh
exec env TMPDIR=$work/stmp "$trk" --allow-root=$work/repo pserver
EOF
chmod 755 pserver.sh
socat -t 30 "TCP-LISTEN:2401,bind=$addr,reuseaddr,fork,backlog=1024" \
    "EXEC:$work/pserver.sh,nofork,stderr" 2>/dev/null &
pids="$pids $!"
for _ in $(seq 100); do listening 2401 && break; sleep 0.05; done
root=":pserver:bench@$addr:$work/repo"
"$trk" -Q -d "$root" checkout -d tw1 tree
diff -r src tw1 -x TRK >/dev/null || { echo "pserver.sh: checked-out tree differs" >&2; exit 1; }

if [ -n "$have_svn" ]; then
    svnadmin create svnrepo
    svn import -q src "file://$work/svnrepo/tree" -m init
    svnserve -d --foreground --listen-host "$addr" --listen-port 3690 -r "$work/svnrepo" &
    pids="$pids $!"
    for _ in $(seq 100); do listening 3690 && break; sleep 0.05; done
    svn checkout -q "svn://$addr/tree" sw1
fi
# Working copies are copies: the same root, the same entries.
for i in $(seq 2 "$max_level"); do
    cp -a tw1 tw$i
    [ -n "$have_svn" ] && cp -a sw1 sw$i
done

now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
rate() { awk -v n="$1" -v t="$2" 'BEGIN { if (t > 0) printf "%.1f", n / t; else print "-" }'; }

# run_level PREFIX C COMMAND...: C clients, each ROUNDS times COMMAND in
# its working copy PREFIX<i>, all at once; prints the wall seconds. Their
# messages (a wait for a lock, say) go to $work/messages.
run_level() {
    local prefix=$1 c=$2
    shift 2
    local t0 t1 jobs= i
    : >"$work/messages"
    t0=$(now)
    for i in $(seq "$c"); do
        (cd "$prefix$i" &&
         for _ in $(seq "$rounds"); do "$@" >/dev/null 2>>"$work/messages" || exit 1; done) &
        jobs="$jobs $!"
    done
    for i in $jobs; do wait "$i" || { echo "pserver.sh: an update failed" >&2; exit 1; }; done
    t1=$(now)
    secs "$t0" "$t1"
}

echo "no-change update of $files files, $rounds per client; address $addr; $(nproc) cores"
printf '%-8s %10s %10s %10s %10s %10s %12s\n' clients "trk s" "trk up/s" "lock waits" \
    "svn s" "svn up/s" "svn/trk"
for c in $levels; do
    t_trk=$(run_level tw "$c" "$trk" -q update)
    lw=$(grep -c "waiting for .*lock" "$work/messages" || :)
    if [ -n "$have_svn" ]; then
        t_svn=$(run_level sw "$c" svn update -q)
        printf '%-8s %10s %10s %10s %10s %10s %11sx\n' "$c" "$t_trk" \
            "$(rate $((c * rounds)) "$t_trk")" "$lw" "$t_svn" "$(rate $((c * rounds)) "$t_svn")" \
            "$(ratio "$t_svn" "$t_trk")"
    else
        printf '%-8s %10s %10s %10s %10s %10s %12s\n' "$c" "$t_trk" \
            "$(rate $((c * rounds)) "$t_trk")" "$lw" - - "(no svn)"
    fi
done
waits=$(find "$work/repo" -name '#trk.*' | wc -l)
[ "$waits" = 0 ] || echo "pserver.sh: $waits locks left in the repository" >&2
echo "goal: faster than svnserve at every level (svn/trk above 1.00x)"
echo "(a reader that finds another's lock being taken waits 30 seconds before it looks again)"
