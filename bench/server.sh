#!/bin/bash
# Checkout and no-change update of the wide tree (see checkout.sh) through
# the server: the local commands, :fork: and :ext: (ssh to an sshd started
# here on a loopback port), side by side with svn checkout over svn:// from
# a loopback svnserve and git clone over ssh:// loopback. Prints the ratios
# and the peak memory of the server's processes.
# Each time is the best of RUNS (3) runs.
# Usage: bench/server.sh BUILD_DIR   (FILES=n sets the file count)
set -e
bench=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: server.sh BUILD_DIR}
trk=$build/src/trk
case $trk in /*) ;; *) trk=$(pwd)/$trk ;; esac
[ -x "$trk" ] || { echo "server.sh: $trk not built" >&2; exit 1; }
command -v python3 >/dev/null || { echo "server.sh: needs python3" >&2; exit 1; }
files=${FILES:-20000}
work=$(mktemp -d /tmp/trk-server-bench-XXXXXX)
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || :; done
    for p in $pids; do wait "$p" 2>/dev/null || :; done
    rm -rf "$work"
}
trap cleanup EXIT
export TZ=UTC LC_ALL=C
for v in $(env | sed -n 's/^\(TRK[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
cd "$work"

# The working files (src/) and their revision files (repo/tree/).
python3 "$bench/widetree.py" "$files"
mkdir -p repo/TRKROOT
echo "wide -d wide tree" >repo/TRKROOT/modules
echo "size: $(du -sh src | cut -f1) of working files"

now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
runs=${RUNS:-3}
# timed VAR DIR command...: the best of $runs runs of the command in DIR
# (output discarded; DIR made afresh before each run when FRESH is set).
timed() {
    var=$1 dir=$2
    shift 2
    best=
    for _ in $(seq "$runs"); do
        if [ -n "$FRESH" ]; then rm -rf "$dir"; mkdir -p "$dir"; fi
        sync
        t0=$(now)
        (cd "$dir" && "$@" >/dev/null 2>"$work/last.err") || {
            echo "server.sh: failed: $*" >&2
            cat "$work/last.err" >&2
            exit 1
        }
        t1=$(now)
        t=$(secs $t0 $t1)
        best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
    done
    eval "$var=\$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# The server program, wrapped to record the peak memory of its processes
# (the network process and, reaped by it, the command processes).
mkdir bin
cat >bin/trk-server <<EOF
#!/bin/sh
exec python3 -c '
import resource, subprocess, sys
rc = subprocess.call(sys.argv[1:])
with open("$work/server.rss", "a") as f:
    print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=f)
sys.exit(rc)' "$trk" "\$@"
EOF
chmod +x bin/trk-server
export TRK_SERVER=$work/bin/trk-server
peak() { sort -n "$work/server.rss" | tail -n 1; rm -f "$work/server.rss"; }

FRESH=1 timed t_local_co local "$trk" -Q -d "$work/repo" checkout wide
timed t_local_up local/wide "$trk" -q update
diff -r src local/wide -x TRK >/dev/null || { echo "server.sh: local checkout differs" >&2; exit 1; }
FRESH=1 timed t_fork_co fork "$trk" -Q -d ":fork:$work/repo" checkout wide
m_fork_co=$(peak)
diff -r src fork/wide -x TRK >/dev/null || { echo "server.sh: :fork: checkout differs" >&2; exit 1; }
timed t_fork_up fork/wide "$trk" -q update
m_fork_up=$(peak)
# The mirror is scratch space: with the server's TMPDIR on a memory file
# system, its directories cost no disk writes.
t_shm_co= t_shm_up=
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    FRESH=1 timed t_shm_co shm env TMPDIR=/dev/shm "$trk" -Q -d ":fork:$work/repo" checkout wide
    timed t_shm_up shm/wide env TMPDIR=/dev/shm "$trk" -q update
    rm -f "$work/server.rss"
fi

# A loopback sshd with keys made here, for :ext: and git.
t_ext_co= t_ext_up= t_git_ssh=
SSHD=$(command -v sshd || echo /usr/sbin/sshd)
if [ -x "$SSHD" ] && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null; then
    mkdir -p /run/sshd 2>/dev/null || :
    sshdir=$work/ssh
    mkdir "$sshdir"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    ssh-keygen -q -t ed25519 -N "" -f "$sshdir/hostkey"
    ssh-keygen -q -t ed25519 -N "" -f "$sshdir/userkey"
    cp "$sshdir/userkey.pub" "$sshdir/authorized_keys"
    cat >"$sshdir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $sshdir/hostkey
AuthorizedKeysFile $sshdir/authorized_keys
PidFile $sshdir/sshd.pid
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
UsePAM no
EOF
    cat >bin/ssh-rsh <<EOF
#!/bin/sh
exec ssh -F /dev/null -p $port -i "$sshdir/userkey" -o UserKnownHostsFile="$sshdir/known_hosts" \\
    -o StrictHostKeyChecking=no -o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR "\$@"
EOF
    chmod +x bin/ssh-rsh
    "$SSHD" -f "$sshdir/sshd_config" -D -e >"$sshdir/sshd.log" 2>&1 &
    pids="$pids $!"
    user=$(id -un)
    for _ in $(seq 100); do
        bin/ssh-rsh -l "$user" 127.0.0.1 true 2>/dev/null && break
        sleep 0.05
    done
    if bin/ssh-rsh -l "$user" 127.0.0.1 true 2>/dev/null; then
        export TRK_RSH=$work/bin/ssh-rsh
        FRESH=1 timed t_ext_co ext "$trk" -Q -d ":ext:$user@127.0.0.1:$work/repo" checkout wide
        m_ext_co=$(peak)
        diff -r src ext/wide -x TRK >/dev/null || { echo "server.sh: :ext: checkout differs" >&2; exit 1; }
        timed t_ext_up ext/wide "$trk" -q update
        m_ext_up=$(peak)
        git init -q gitsrc && cp -r src/. gitsrc/ &&
        (cd gitsrc && git add -A && git -c user.name=b -c user.email=b@b commit -q -m init)
        export GIT_SSH_COMMAND=$work/bin/ssh-rsh
        FRESH=1 timed t_git_ssh gitclone git clone -q "ssh://$user@127.0.0.1/$work/gitsrc" .
    else
        echo "# no login through the loopback sshd: :ext: and git over ssh skipped"
    fi
else
    echo "# no sshd: :ext: and git over ssh skipped"
fi

t_svn_co=
if command -v svnadmin >/dev/null && command -v svnserve >/dev/null && command -v svn >/dev/null; then
    svnadmin create svnrepo
    svn import -q src "file://$work/svnrepo/tree" -m init
    sport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    svnserve -d --foreground --listen-host 127.0.0.1 --listen-port "$sport" -r "$work" &
    pids="$pids $!"
    for _ in $(seq 100); do
        python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$sport" 2>/dev/null && break
        sleep 0.05
    done
    FRESH=1 timed t_svn_co svnwc svn checkout -q "svn://127.0.0.1:$sport/svnrepo/tree" .
else
    echo "# no svnserve: svn checkout skipped"
fi

row() { printf '%-38s %9s %9s\n' "$1" "$2" "$3"; }
row "operation" "seconds" "vs local"
row "trk checkout (local)" "$t_local_co" "1.00x"
row "trk checkout :fork:" "$t_fork_co" "$(ratio "$t_fork_co" "$t_local_co")x"
[ -n "$t_shm_co" ] && row "trk checkout :fork:, mirror in tmpfs" "$t_shm_co" "$(ratio "$t_shm_co" "$t_local_co")x"
[ -n "$t_ext_co" ] && row "trk checkout :ext: (ssh)" "$t_ext_co" "$(ratio "$t_ext_co" "$t_local_co")x"
[ -n "$t_svn_co" ] && row "svn checkout svn://" "$t_svn_co" "$(ratio "$t_svn_co" "$t_local_co")x"
[ -n "$t_git_ssh" ] && row "git clone ssh://" "$t_git_ssh" "$(ratio "$t_git_ssh" "$t_local_co")x"
row "trk update, no change (local)" "$t_local_up" "1.00x"
row "trk update, no change :fork:" "$t_fork_up" "$(ratio "$t_fork_up" "$t_local_up")x"
[ -n "$t_shm_up" ] && row "trk update, :fork:, mirror in tmpfs" "$t_shm_up" "$(ratio "$t_shm_up" "$t_local_up")x"
[ -n "$t_ext_up" ] && row "trk update, no change :ext:" "$t_ext_up" "$(ratio "$t_ext_up" "$t_local_up")x"
echo "server peak memory (KiB): checkout :fork: $m_fork_co, update :fork: $m_fork_up${m_ext_co:+, checkout :ext: $m_ext_co, update :ext: $m_ext_up}"
echo "goals: :fork: checkout <= 1.5x local (now $(ratio "$t_fork_co" "$t_local_co")x)" \
     "and faster than svn ($(ratio "$t_fork_co" "${t_svn_co:-0}")x) and git over ssh" \
     "($(ratio "$t_fork_co" "${t_git_ssh:-0}")x); no-change update :fork: <= 2x local" \
     "(now $(ratio "$t_fork_up" "$t_local_up")x)"
