#!/bin/bash
# The command process: killed by a signal, or left by a client that goes
# away, it leaves no mirror, no lock and no process behind; flow control
# bounds what a slow client makes the server hold; and the memory a
# hostile client can make the server use stays bounded.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/t13-lib.bash"
export TEST_DIRECTORY

# The sanitizers reserve address space far beyond any limit worth testing.
if ! ldd "$T_TRK_BIN" 2>/dev/null | grep -q "libasan\|libtsan\|libubsan"; then
	test_set_prereq PLAIN
fi
command -v prlimit >/dev/null && test_set_prereq PRLIMIT

test_expect_success 'setup: a repository file that blocks whoever reads it' '
	srv_repo &&
	mkfifo "$R/proj/slow.txt,v"
'

# session ACTION: an update that blocks on the FIFO with the directory's
# read lock held, then ACTION on it; prints the answer, the exit status and
# the command process id.
session() {
	python3 - "$R" "$1" <<-\EOF
	import os, signal, sys
	sys.path.insert(0, os.environ["TEST_DIRECTORY"])
	import t13_server as s
	root, action = sys.argv[1], sys.argv[2]
	srv = s.Server(root)
	srv.open()
	srv.send("Directory .\n%s/proj\nupdate\n" % root)
	s.wait_for(lambda: s.children(srv.p.pid), 10, "no command process")
	cmd = s.children(srv.p.pid)[0]
	s.wait_for(lambda: any(n.startswith("#trk.rfl") for n in os.listdir(root + "/proj")),
	           10, "no read lock")
	if action == "disconnect":
	    srv.p.stdin.close()
	    srv.p.stdout.close()
	    s.wait_for(lambda: srv.p.poll() is not None, 20, "the server stayed")
	    print("rc", srv.p.returncode)
	else:
	    target = srv.p.pid if action.startswith("server-") else cmd
	    sig = {"kill": signal.SIGKILL, "abrt": signal.SIGABRT}.get(action.split("-")[-1],
	                                                              signal.SIGTERM)
	    s.kill(target, sig)
	    try:
	        sys.stdout.write(srv.until_end(20))
	    except EOFError:
	        sys.stdout.write(srv.buf.decode())
	    rc, rest = srv.close()
	    sys.stdout.write(rest)
	    print("rc", rc)
	s.wait_for(lambda: not s.alive(cmd), 10, "the command process stayed")
	print("cmd", cmd)
	EOF
}

test_expect_success 'SIGTERM to the command process: error answer, no lock, no mirror, no process' '
	session term >out &&
	grep -x "E trk \[update aborted\]: received termination signal" out &&
	grep -x "error  " out && grep -x "rc 0" out &&
	no_mirror && no_locks
'

test_expect_success 'SIGKILL to the command process: reported; the mirror goes, the lock stays stale' '
	session kill >out &&
	grep -x "E Terminated with fatal signal 9" out &&
	grep -x "error  " out && grep -x "rc 0" out &&
	no_mirror &&
	cmd=$(sed -n "s/^cmd //p" out) &&
	ls "$R/proj" | grep -x "#trk.rfl.*\.$cmd" &&
	find "$R" -name "#trk.*" -exec rm -rf {} +
'

test_expect_success 'a command process that dumps core: reported, and its mirror is kept' '
	(ulimit -c unlimited && session abrt >out) &&
	grep -x "E Terminated with fatal signal 6" out &&
	grep -x "error  " out && grep -x "rc 0" out &&
	if grep "^E Core dumped; preserving " out; then
		mirror=$(sed -n "s/^E Core dumped; preserving \(.*\) on server\.$/\1/p" out) &&
		grep -x "E TRK locks may need cleaning up." out &&
		test_path_is_dir "$mirror" && rm -rf "$mirror"
	else
		say "# no core image was written here: only the signal answer is checked"
	fi &&
	no_mirror &&
	find "$R" -name "#trk.*" -exec rm -rf {} +
'

test_expect_success 'a client that disconnects mid-command: no lock, no mirror, no process' '
	session disconnect >out &&
	grep "^rc " out &&
	no_mirror && no_locks
'

test_expect_success 'SIGTERM to the network process mid-command: the command ends with it' '
	session server-term >out &&
	grep -x "E trk \[server aborted\]: received termination signal" out &&
	no_mirror && no_locks
'

test_expect_success 'teardown of the blocking file' '
	rm -f "$R/proj/slow.txt,v"
'

test_expect_success 'output of a module program without a final newline still comes as a whole line' '
	printf "#!/bin/sh\nprintf partial\n" >"$TEST_BIN/partial" && chmod +x "$TEST_BIN/partial" &&
	echo "nonl -o $TEST_BIN/partial proj" >"$R/TRKROOT/modules" &&
	{ srv_open; printf "Argument -l\nArgument nonl\nDirectory .\n%s\nco\n" "$R"; } | trk server >out &&
	grep -x "M partial" out && tail -n 1 out | grep -x ok &&
	rm "$R/TRKROOT/modules"
'

test_expect_success 'descriptors past 64 are no limit: the pipes are polled' '
	{ srv_open; printf "Argument -l\nArgument proj\nDirectory .\n%s\nco\n" "$R"; } >req &&
	(
		for fd in $(seq 3 90); do eval "exec $fd</dev/null"; done &&
		trk server <req >out
	) &&
	grep "^Created proj/a.txt\|^Created proj/\$" out && tail -n 1 out | grep -x ok
'

test_expect_success 'a slow client: the server holds about 2 MiB and the command waits' '
	python3 - "$R" <<-\EOF &&
	import os, sys
	root = sys.argv[1]
	head = (b"head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n"
	        b"1.1\ndate\t2020.01.01.00.00.00;\tauthor t;\tstate Exp;\nbranches;\nnext\t;\n\n\n"
	        b"desc\n@@\n\n\n1.1\nlog\n@x\n@\ntext\n@")
	line = b"0123456789" * 7 + b"\n"
	body = line * (1024 * 1024 // len(line))
	for i in range(40):
	    d = "%s/big/d%02d" % (root, i)
	    os.makedirs(d)
	    with open(d + "/f,v", "wb") as f:
	        f.write(head + body + b"@\n")
	EOF
	python3 - "$R" >out <<-\EOF &&
	import os, sys, time
	sys.path.insert(0, os.environ["TEST_DIRECTORY"])
	import t13_server as s
	root = sys.argv[1]
	srv = s.Server(root)
	srv.open()
	before = s.rss_kib(srv.p.pid)
	srv.send("Argument big\nDirectory .\n%s\nco\n" % root)
	s.wait_for(lambda: s.children(srv.p.pid), 10, "no command process")
	time.sleep(3)
	grown = s.rss_kib(srv.p.pid) - before
	cmd = s.children(srv.p.pid)[0]
	waiting = s.alive(cmd)
	# A paused walk holds no read locks taken ahead of it.
	locks = sum(n.startswith("#trk.rfl") for d in os.listdir(root + "/big")
	            for n in os.listdir("%s/big/%s" % (root, d)))
	answer = srv.until_end(120)
	rc, rest = srv.close()
	print("grown %d KiB, command waiting %s, files %d, rc %d" % (
	    grown, waiting, answer.count("\nCreated "), rc))
	print("locks while paused %d" % locks)
	print(answer.splitlines()[-1])
	EOF
	cat out &&
	grown=$(sed -n "s/^grown \([0-9]*\) KiB.*/\1/p" out) &&
	test "$grown" -lt 16384 &&
	grep "command waiting True, files 40, rc 0" out && tail -n 1 out | grep -x ok &&
	locks=$(sed -n "s/^locks while paused //p" out) && test "$locks" -le 1 &&
	rm -rf "$R/big" && no_mirror
'

# The server under a small address space: every input that could grow it
# without a bound is refused or streamed.
as_limit=$((64 * 1024 * 1024))
limited() {
	prlimit --as=$as_limit "$@"
}

test_expect_success PLAIN,PRLIMIT 'bounded memory: a file far above the limit streams to disk' '
	{ srv_open; printf "Directory .\n%s/proj\nModified big\nu=rw,g=r,o=r\n%d\n" "$R" $((160 << 20));
	  head -c $((160 << 20)) /dev/zero; printf "noop\n"; } | limited trk server >out &&
	tail -n 1 out | grep -x ok && no_mirror
'

test_expect_success PLAIN,PRLIMIT 'bounded memory: compressed file data inflates to disk in pieces' '
	python3 -c "
import gzip, sys
sys.stdout.buffer.write(gzip.compress(bytes(160 << 20), 9))" >big.gz &&
	{ srv_open; printf "Directory .\n%s/proj\nModified big\nu=rw,g=r,o=r\nz%d\n" "$R" $(wc -c <big.gz);
	  cat big.gz; printf "noop\n"; } | limited trk server >out &&
	tail -n 1 out | grep -x ok && no_mirror
'

test_expect_success PLAIN,PRLIMIT 'bounded memory: a compressed stream inflating to one huge line' '
	python3 - "$R" >req <<-\EOF &&
	import sys, zlib
	root = sys.argv[1]
	sys.path.insert(0, __import__("os").environ["TEST_DIRECTORY"])
	import t13_server as s
	out = sys.stdout.buffer
	out.write(("Root %s\n%s\nGzip-stream 9\n" % (root, s.VR)).encode())
	c = zlib.compressobj(9)
	out.write(c.compress(b"Argument "))
	chunk = b"x" * (1 << 20)
	for _ in range(200):
	    out.write(c.compress(chunk))
	out.write(c.compress(b"\nnoop\n") + c.flush())
	EOF
	test_expect_code 1 limited trk server <req >out &&
	python3 -c "
import sys, zlib
print(zlib.decompressobj().decompress(open(\"out\", \"rb\").read()).decode(), end=\"\")" >answer &&
	printf "E Protocol error: request line too long\nerror  \n" >expect &&
	test_cmp expect answer && no_mirror
'

test_expect_success PLAIN,PRLIMIT 'bounded memory: arguments past the bound end the connection' '
	python3 - "$R" >req <<-\EOF &&
	import os, sys
	sys.path.insert(0, os.environ["TEST_DIRECTORY"])
	import t13_server as s
	out = sys.stdout.buffer
	out.write(("Root %s\n%s\n" % (sys.argv[1], s.VR)).encode())
	arg = b"Argument " + b"a" * 100000 + b"\n"
	for _ in range(1000):
	    out.write(arg)
	out.write(b"noop\n")
	EOF
	test_expect_code 1 limited trk server <req >out &&
	printf "E Protocol error: too much request data held\nerror  \n" >expect &&
	test_cmp expect out && no_mirror
'

test_done
