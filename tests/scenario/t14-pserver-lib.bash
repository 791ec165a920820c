# Shared by the t14NN password-server scenarios; sourced after lib.sh.
#
#   ps_setup            an account to map to, a repository, a loopback address
#   ps_start_socat      trk pserver per connection under socat
#   ps_start_inetd      ... under openbsd-inetd with its own configuration
#   ps_raw              a raw handshake over TCP (t14-handshake.py)
#
# The server never runs as uid 0, so every session maps to an account: as
# root a fresh one made with useradd (with a known password, for the system
# accounts), else the account running the tests. That account must reach
# the repository and the server's temporary directory, so both live in a
# world-traversable directory under /tmp ($PS_DIR), not in the build tree.
#
# Prerequisites set here: PSERVER (an account and a free loopback address),
# SYSACCOUNT (a fresh account with a known password), SOCAT, INETD, SERVER
# (the server answers the protocol after the handshake).

PS_HANDSHAKE=$TEST_DIRECTORY/t14-handshake.py
PS_PORT=2401
PS_PIDS=

ps_cleanup() {
	for pid in $PS_PIDS; do
		kill "$pid" 2>/dev/null
	done
	for pid in $PS_PIDS; do
		wait "$pid" 2>/dev/null
	done
	if test -n "$PS_MADE_USER"; then
		flock /tmp/trk-test-useradd.lock userdel "$PS_MADE_USER" >/dev/null 2>&1
	fi
	if test -n "$PS_DIR" && test -d "$PS_DIR"; then
		chmod -R u+rwx "$PS_DIR" 2>/dev/null
		rm -rf "$PS_DIR"
	fi
}
trap ps_cleanup EXIT

# A loopback address no other test uses, with the port free on it.
ps_pick_address() {
	for _ in 1 2 3 4 5 6 7 8; do
		PS_ADDR=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
		if python3 -c "import socket,sys; s=socket.socket(); s.bind((sys.argv[1], $PS_PORT))" \
			"$PS_ADDR" 2>/dev/null; then
			return 0
		fi
	done
	return 1
}

# Makes the account sessions map to: PS_USER, and PS_PASS when known.
ps_make_account() {
	if test "$(id -u)" != 0; then
		PS_USER=$(id -un)
		return 0
	fi
	command -v useradd >/dev/null && command -v chpasswd >/dev/null || return 1
	local name=trkt$$$((RANDOM % 1000))
	local pass=pw$RANDOM.$RANDOM
	# useradd calls share the system's password-file lock: one at a time.
	flock /tmp/trk-test-useradd.lock useradd -M -N -g nogroup -s /usr/sbin/nologin "$name" \
		>/dev/null 2>&1 || return 1
	PS_MADE_USER=$name
	printf '%s:%s\n' "$name" "$pass" | flock /tmp/trk-test-useradd.lock chpasswd || return 1
	PS_USER=$name
	PS_PASS=$pass
	test_set_prereq SYSACCOUNT
}

# ps_scramble TEXT: the scrambled form of TEXT, as the client sends it.
ps_scramble() {
	python3 - "$1" "$TEST_DIRECTORY/../../src/net/scramble.cc" <<'EOF'
import re, sys
src = open(sys.argv[2]).read()
body = re.search(r"shifts\[256\] = \{(.*?)\};", src, re.S).group(1)
table = [int(x) for x in body.replace("\n", " ").split(",") if x.strip()]
sys.stdout.write("A" + "".join(chr(table[ord(c)]) for c in sys.argv[1]) + "\n")
EOF
}

# ps_md5 TEXT: the password-file hash of TEXT.
ps_md5() {
	printf '%s' "$1" | md5sum | cut -c1-32
}

# The repository $PS_REPO (owned by the account), the server's TMPDIR and
# HOME, and the allowed roots (one per line in $PS_DIR/allow, read per
# connection). Sets PSERVER when all is there.
ps_setup() {
	ps_pick_address || { say "# skipping: no free loopback address for port $PS_PORT"; return 0; }
	ps_make_account || { say "# skipping: cannot make an account to map sessions to"; return 0; }
	PS_DIR=$(mktemp -d /tmp/trk-ps.XXXXXX) || return 1
	chmod 755 "$PS_DIR"
	PS_REPO=$PS_DIR/repo
	mkdir -p "$PS_REPO/TRKROOT" "$PS_DIR/tmp" "$PS_DIR/home" "$PS_DIR/log" &&
	chmod 1777 "$PS_DIR/tmp" "$PS_DIR/log" &&
	: >"$PS_REPO/TRKROOT/history" &&
	echo "$PS_REPO" >"$PS_DIR/allow" &&
	: >"$PS_DIR/env" || return 1
	if test "$(id -u)" = 0; then
		chown -R "$PS_USER" "$PS_REPO" "$PS_DIR/home" || return 1
	fi
	PS_ROOT=":pserver:bob@$PS_ADDR:$PS_REPO"
	# The interpreter itself, not a wrapper script that finds it.
	PS_PYTHON=$(python3 -c 'import sys; print(sys.executable)')
	# One program for both network services: the allowed roots and any
	# settings are read at each connection. With $PS_DIR/measure present,
	# each connection's peak memory is added to $PS_DIR/log/rusage.
	cat >"$PS_DIR/pserver.sh" <<EOF
#!/bin/bash
allow=()
while IFS= read -r r; do allow+=("--allow-root=\$r"); done <"$PS_DIR/allow"
set -a
. "$PS_DIR/env"
set +a
measure=()
test -e "$PS_DIR/measure" && measure=("$PS_PYTHON" "$TEST_DIRECTORY/t14-rusage.py" "$PS_DIR/log/rusage")
exec env TMPDIR="$PS_DIR/tmp" HOME="$PS_DIR/home" "\${measure[@]}" "$T_TRK_BIN" "\${allow[@]}" pserver
EOF
	chmod 755 "$PS_DIR/pserver.sh"
	test_set_prereq PSERVER
	if printf 'valid-requests\n' | "$T_TRK_BIN" server 2>/dev/null | grep -q '^Valid-requests '; then
		test_set_prereq SERVER
	fi
}

# ps_passwd LINE...: the repository's password file.
ps_passwd() {
	printf '%s\n' "$@" >"$PS_REPO/TRKROOT/passwd"
}

# Waits until something listens on $PS_ADDR:$PS_PORT (pid $1 alive).
ps_wait_listening() {
	for _ in $(seq 200); do
		kill -0 "$1" 2>/dev/null || return 1
		if python3 - "$PS_ADDR" "$PS_PORT" <<'EOF'
import sys
want = "%08X:%04X" % (int.from_bytes(bytes(map(int, sys.argv[1].split(".")))[::-1], "big"),
                      int(sys.argv[2]))
for line in open("/proc/net/tcp").readlines()[1:]:
    f = line.split()
    if f[1] == want and f[3] == "0A":
        sys.exit(0)
sys.exit(1)
EOF
		then
			return 0
		fi
		sleep 0.05
	done
	return 1
}

ps_start_socat() {
	command -v socat >/dev/null || { say "# skipping: socat is not installed"; return 0; }
	socat -t 30 "TCP-LISTEN:$PS_PORT,bind=$PS_ADDR,reuseaddr,fork,backlog=1024" \
		"EXEC:$PS_DIR/pserver.sh,nofork,stderr" 2>>"$PS_DIR/log/socat" &
	PS_SOCAT_PID=$!
	PS_PIDS="$PS_PIDS $PS_SOCAT_PID"
	ps_wait_listening $PS_SOCAT_PID && test_set_prereq SOCAT
}

# Stops the socat listener (connections in progress go on).
ps_stop_socat() {
	kill "$PS_SOCAT_PID" 2>/dev/null
	wait "$PS_SOCAT_PID" 2>/dev/null
	return 0
}

ps_start_inetd() {
	local inetd
	inetd=$(command -v inetd || echo /usr/sbin/inetd)
	test -x "$inetd" || { say "# skipping: openbsd-inetd is not installed"; return 0; }
	printf '%s:%s stream tcp nowait %s %s pserver.sh\n' "$PS_ADDR" "$PS_PORT" \
		"$(id -un)" "$PS_DIR/pserver.sh" >"$PS_DIR/inetd.conf"
	# -d keeps it in the foreground; -R: the tests connect in bursts.
	"$inetd" -d -R 100000 "$PS_DIR/inetd.conf" >>"$PS_DIR/log/inetd" 2>&1 &
	PS_INETD_PID=$!
	PS_PIDS="$PS_PIDS $PS_INETD_PID"
	ps_wait_listening $PS_INETD_PID && test_set_prereq INETD
}

# ps_raw [options] < request: sends the bytes on standard input to the
# server and prints what comes back until it closes (t14-handshake.py).
ps_raw() {
	python3 "$PS_HANDSHAKE" "$@" "$PS_ADDR" "$PS_PORT"
}

# ps_request BEGIN-WORD ROOT USER SCRAMBLED [END-WORD]: the five lines.
ps_request() {
	printf '%s\n%s\n%s\n%s\n%s\n' "BEGIN $1 REQUEST" "$2" "$3" "$4" "END ${5:-$1} REQUEST"
}

# ps_login PASSWORD [trk options...]: login as for a user at a terminal,
# the password read from a pipe (no controlling terminal under setsid).
ps_login() {
	local pw=$1
	shift
	printf '%s\n' "$pw" | setsid -w trk "$@" login
}
