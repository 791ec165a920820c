# Helpers for the server's tests (t13NN-*.sh), sourced after lib.sh.

# Every response of the client's table, as a client lists them.
VR="Valid-responses ok error Valid-requests Checked-in New-entry Checksum Copy-file"
VR="$VR Updated Created Update-existing Merged Patched Rcs-diff Mode Mod-time Removed"
VR="$VR Remove-entry Set-static-directory Clear-static-directory Set-sticky Clear-sticky"
VR="$VR Template Set-checkin-prog Set-update-prog Notified Module-expansion"
VR="$VR Wrapper-rcsOption M Mbinary E F MT"

# The requests the server lists, in its table's order.
VALID_REQUESTS="Valid-requests Root Valid-responses valid-requests Repository Directory"
VALID_REQUESTS="$VALID_REQUESTS Max-dotdot Static-directory Sticky Checkin-prog Update-prog"
VALID_REQUESTS="$VALID_REQUESTS Entry Kopt Checkin-time Modified Is-modified UseUnchanged"
VALID_REQUESTS="$VALID_REQUESTS Unchanged Notify Questionable Case Argument Argumentx"
VALID_REQUESTS="$VALID_REQUESTS Global_option Gzip-stream wrapper-sendme-rcsOptions Set"
VALID_REQUESTS="$VALID_REQUESTS expand-modules ci co update diff log add remove update-patches"
VALID_REQUESTS="$VALID_REQUESTS gzip-file-contents status rdiff tag rtag import admin export"
VALID_REQUESTS="$VALID_REQUESTS history release watch-on watch-off watch-add watch-remove"
VALID_REQUESTS="$VALID_REQUESTS watchers editors init annotate noop"

# The opening a client makes: Root, Valid-responses, valid-requests, UseUnchanged.
srv_open() {
	printf 'Root %s\n%s\nvalid-requests\nUseUnchanged\n' "$R" "$VR"
}

# The answer to srv_open's valid-requests.
srv_opening_answer() {
	printf '%s\nok\n' "$VALID_REQUESTS"
}

# srv_answer FILE: the server's answer in FILE without the opening's two lines.
srv_answer() {
	sed '1,2d' "$1"
}

# A repository $R with TRKROOT and two revisions of proj/a.txt and one of
# proj/sub/b.txt, all dated in 2020.
srv_repo() {
	R=$PWD/repo
	mkdir -p "$R/TRKROOT" &&
	rcs_put proj/a.txt "line one" "2020/01/02 03:04:05" &&
	rcs_put proj/a.txt "line one
line two" "2020/01/03 03:04:05" &&
	rcs_put proj/sub/b.txt "bee" "2020/01/04 03:04:05"
}

# No mirror is left in the temporary directory.
no_mirror() {
	if ls -d "$TMPDIR"/trk-serv* 2>/dev/null; then
		echo "a mirror was left behind" >&2
		return 1
	fi
}

# No lock of any process is left in the repository.
no_locks() {
	test -z "$(find "$R" -name '#trk.*' 2>/dev/null)" || {
		find "$R" -name '#trk.*' >&2
		return 1
	}
}

# The listing of a directory tree, to tell that nothing changed in it
# (directories by name and mode: a lock taken and released touches them).
tree_state() {
	(cd "$1" && find . \( -type d -printf '%p %y %m\n' \) -o -printf '%p %y %s %m %T@\n' | sort)
}

# Starts an sshd on a loopback port with keys made in the test directory,
# and writes $TEST_BIN/ssh-rsh, a remote shell that logs in through it.
# Sets the prerequisite SSHD when a login works; otherwise says why not.
srv_start_sshd() {
	local sshd reason= dir=$TEST_ROOT/ssh
	sshd=$(command -v sshd || echo /usr/sbin/sshd)
	if ! test -x "$sshd"; then
		reason="no sshd program (openssh-server)"
	elif ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
		reason="no ssh or ssh-keygen (openssh-client)"
	fi
	if test -z "$reason"; then
		mkdir -p /run/sshd 2>/dev/null
		mkdir -p "$dir"
		SSHD_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
		ssh-keygen -q -t ed25519 -N "" -f "$dir/hostkey" &&
		ssh-keygen -q -t ed25519 -N "" -f "$dir/userkey" &&
		cp "$dir/userkey.pub" "$dir/authorized_keys" || reason="ssh-keygen failed"
	fi
	if test -z "$reason"; then
		cat >"$dir/sshd_config" <<-EOC
		Port $SSHD_PORT
		ListenAddress 127.0.0.1
		HostKey $dir/hostkey
		AuthorizedKeysFile $dir/authorized_keys
		PidFile $dir/sshd.pid
		StrictModes no
		PasswordAuthentication no
		KbdInteractiveAuthentication no
		PubkeyAuthentication yes
		PermitRootLogin prohibit-password
		UsePAM no
		EOC
		cat >"$TEST_BIN/ssh-rsh" <<-EOC
		#!/bin/sh
		exec ssh -F /dev/null -p $SSHD_PORT -i "$dir/userkey" \\
			-o UserKnownHostsFile="$dir/known_hosts" -o StrictHostKeyChecking=no \\
			-o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR "\$@"
		EOC
		chmod +x "$TEST_BIN/ssh-rsh"
		"$sshd" -f "$dir/sshd_config" -D -e >"$dir/sshd.log" 2>&1 &
		SSHD_PID=$!
		for _ in $(seq 100); do
			ssh-rsh -l "$(id -un)" 127.0.0.1 true 2>/dev/null && break
			kill -0 $SSHD_PID 2>/dev/null || break
			sleep 0.05
		done
		if ! kill -0 $SSHD_PID 2>/dev/null; then
			reason="sshd did not start: $(tail -n 1 "$dir/sshd.log")"
		elif ! ssh-rsh -l "$(id -un)" 127.0.0.1 true 2>"$dir/ssh.err"; then
			reason="cannot log in through sshd: $(tail -n 1 "$dir/ssh.err")"
		fi
	fi
	if test -z "$reason"; then
		test_set_prereq SSHD
	else
		say "# no sshd: $reason"
	fi
}

srv_stop_sshd() {
	if test -n "$SSHD_PID"; then
		kill "$SSHD_PID" 2>/dev/null
		wait "$SSHD_PID" 2>/dev/null
	fi
}
