#!/bin/bash
# The ext method: through a real ssh to an sshd started here on a loopback
# port (keys made in the test directory), and through a remote-shell
# wrapper that runs the command locally, for machines where sshd cannot
# start. The scripted server is the far end either way.
. "$(dirname "$0")/lib.sh"

# The server program the remote shell runs: its environment is reset by
# sshd, so the script directory is baked in and the path is absolute.
cat >"$TEST_BIN/far-end" <<EOF
#!/bin/sh
FAKE_DIR=$TRASH_DIRECTORY/fd exec python3 "$TEST_DIRECTORY/t12-fakeserver.py" "\$@"
EOF
chmod +x "$TEST_BIN/far-end"
TRK_SERVER=$TEST_BIN/far-end
export TRK_SERVER

# host [-l user] command: runs the command here, as a remote shell would there.
cat >"$TEST_BIN/local-rsh" <<\EOF
#!/bin/sh
echo "$@" >>"$HOME/rsh.args"
shift
if test "$1" = -l; then shift 2; fi
exec sh -c "$1"
EOF
chmod +x "$TEST_BIN/local-rsh"

fresh() {
	rm -rf fd && mkdir fd
}

test_expect_success 'setup' '
	mkdir src && printf "over the wire\n" >src/a.txt &&
	printf "second\n" >src/b.txt
'

test_expect_success 'ext through a local remote shell: arguments, trace, files' '
	fresh &&
	cat >fd/responses.1 <<-EOF &&
	Updated proj/
	/repo/proj/a.txt
	/a.txt/1.1///
	u=rw,g=r,o=r
	@data $PWD/src/a.txt
	ok
	EOF
	TRK_RSH=local-rsh trk -t -d ":ext:bob@far.example:/repo" checkout proj >out 2>err &&
	test_cmp src/a.txt proj/a.txt &&
	echo "far.example -l bob $TRK_SERVER server" >expect && test_cmp expect rsh.args &&
	grep -x " -> Starting server: local-rsh far.example -l bob $TRK_SERVER server " err &&
	echo ":ext:bob@far.example:/repo" >expect && test_cmp expect proj/TRK/Root
'

test_expect_success 'a root without a user passes no -l' '
	fresh && rm -f rsh.args &&
	(cd proj && TRK_RSH=local-rsh trk -d ":ext:far.example:/repo" status >../out 2>&1) &&
	echo "far.example $TRK_SERVER server" >expect && test_cmp expect rsh.args
'

test_expect_success 'a remote shell that cannot start is reported' '
	TRK_RSH=/nonexistent/rsh test_must_fail trk -d ":ext:far.example:/repo" checkout proj >out 2>&1 &&
	grep "cannot exec /nonexistent/rsh\|end of file from server" out
'

# ---- a real sshd on a loopback port ----
SSHD=$(command -v sshd || echo /usr/sbin/sshd)
sshd_reason=
if ! test -x "$SSHD"; then
	sshd_reason="no sshd program (openssh-server)"
elif ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
	sshd_reason="no ssh or ssh-keygen (openssh-client)"
else
	mkdir -p /run/sshd 2>/dev/null
	PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
	SSHDIR=$TEST_ROOT/ssh
	mkdir -p "$SSHDIR"
	ssh-keygen -q -t ed25519 -N "" -f "$SSHDIR/hostkey" &&
	ssh-keygen -q -t ed25519 -N "" -f "$SSHDIR/userkey" &&
	cp "$SSHDIR/userkey.pub" "$SSHDIR/authorized_keys" || sshd_reason="ssh-keygen failed"
	cat >"$SSHDIR/sshd_config" <<-EOF
	Port $PORT
	ListenAddress 127.0.0.1
	HostKey $SSHDIR/hostkey
	AuthorizedKeysFile $SSHDIR/authorized_keys
	PidFile $SSHDIR/sshd.pid
	StrictModes no
	PasswordAuthentication no
	KbdInteractiveAuthentication no
	PubkeyAuthentication yes
	PermitRootLogin prohibit-password
	UsePAM no
	EOF
	: >"$SSHDIR/ssh_config"
	cat >"$TEST_BIN/ssh-rsh" <<-EOF
	#!/bin/sh
	exec ssh -F "$SSHDIR/ssh_config" -p $PORT -i "$SSHDIR/userkey" \\
		-o UserKnownHostsFile="$SSHDIR/known_hosts" -o StrictHostKeyChecking=no \\
		-o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR "\$@"
	EOF
	chmod +x "$TEST_BIN/ssh-rsh"
	if test -z "$sshd_reason"; then
		"$SSHD" -f "$SSHDIR/sshd_config" -D -e >"$SSHDIR/sshd.log" 2>&1 &
		sshd_pid=$!
		for _ in $(seq 100); do
			python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$PORT" 2>/dev/null && break
			kill -0 $sshd_pid 2>/dev/null || break
			sleep 0.05
		done
		if ! kill -0 $sshd_pid 2>/dev/null; then
			sshd_reason="sshd did not start: $(tail -n 1 "$SSHDIR/sshd.log")"
		elif ! ssh-rsh -l "$(id -un)" 127.0.0.1 true 2>"$SSHDIR/ssh.err"; then
			sshd_reason="cannot log in through sshd: $(tail -n 1 "$SSHDIR/ssh.err")"
		fi
	fi
fi
if test -z "$sshd_reason"; then
	test_set_prereq SSHD
else
	say "# skipping the sshd tests: $sshd_reason (the local remote shell above covers ext)"
fi

test_expect_success SSHD 'ext through ssh to a real sshd: checkout and update' '
	fresh &&
	cat >fd/responses.1 <<-EOF &&
	Updated proj2/
	/repo/proj2/a.txt
	/a.txt/1.1///
	u=rw,g=r,o=r
	@data $PWD/src/a.txt
	M fetched over ssh
	ok
	EOF
	cat >fd/responses.2 <<-EOF &&
	Updated ./
	/repo/proj2/b.txt
	/b.txt/1.1///
	u=rwx,g=rx,o=rx
	@data $PWD/src/b.txt
	ok
	EOF
	root=":ext:$(id -un)@127.0.0.1:/repo" &&
	TRK_RSH=ssh-rsh trk -d "$root" checkout proj2 >out 2>err &&
	grep -x "fetched over ssh" out &&
	test_cmp src/a.txt proj2/a.txt &&
	(cd proj2 && TRK_RSH=ssh-rsh trk update >../out 2>../err) &&
	test_cmp src/b.txt proj2/b.txt &&
	test "$(stat -c %a proj2/b.txt)" = 755 &&
	grep -x "Entry /a.txt/1.1///" fd/requests.log.2
'

if test -n "$sshd_pid"; then
	kill "$sshd_pid" 2>/dev/null
	wait "$sshd_pid" 2>/dev/null
fi

test_done
