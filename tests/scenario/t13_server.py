"""Helpers for the server's tests: a `trk server` on pipes, spoken to raw.

Used by the t13NN scripts through python3 heredocs:
    import sys; sys.path.insert(0, TEST_DIRECTORY); import t13_server as s
"""
import os
import select
import signal
import subprocess
import time

VR = ("Valid-responses ok error Valid-requests Checked-in New-entry Checksum Copy-file "
      "Updated Created Update-existing Merged Patched Rcs-diff Mode Mod-time Removed "
      "Remove-entry Set-static-directory Clear-static-directory Set-sticky Clear-sticky "
      "Template Set-checkin-prog Set-update-prog Notified Module-expansion "
      "Wrapper-rcsOption M Mbinary E F MT")


class Server:
    """One server process; every wait is bounded."""

    def __init__(self, root, env=None, argv=("trk", "server")):
        e = dict(os.environ)
        e.update(env or {})
        self.root = root
        self.p = subprocess.Popen(list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=e)
        self.buf = b""

    def send(self, text):
        if isinstance(text, str):
            text = text.encode()
        self.p.stdin.write(text)
        self.p.stdin.flush()

    def open(self):
        self.send("Root %s\n%s\nvalid-requests\nUseUnchanged\n" % (self.root, VR))
        self.until_end(10)

    def read_some(self, timeout):
        r, _, _ = select.select([self.p.stdout], [], [], timeout)
        if not r:
            return False
        chunk = os.read(self.p.stdout.fileno(), 65536)
        if not chunk:
            raise EOFError("server closed its output")
        self.buf += chunk
        return True

    def until_line(self, pred, timeout):
        """Reads until a line satisfying pred arrives; returns the text up to it."""
        end = time.time() + timeout
        while True:
            lines = self.buf.split(b"\n")
            for i, line in enumerate(lines[:-1]):
                if pred(line):
                    text = b"\n".join(lines[:i + 1]) + b"\n"
                    self.buf = b"\n".join(lines[i + 1:])
                    return text.decode(errors="replace")
            left = end - time.time()
            if left <= 0:
                raise TimeoutError("no such line in: %r" % self.buf[-400:])
            self.read_some(left)

    def until_end(self, timeout):
        """The answer to one request: up to its ok or error line."""
        return self.until_line(lambda l: l == b"ok" or l.startswith(b"error"), timeout)

    def close(self, timeout=20):
        self.p.stdin.close()
        rest = self.p.stdout.read()
        rc = self.p.wait(timeout)
        return rc, rest.decode(errors="replace")


def children(pid):
    """The processes whose parent is pid."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(d))
    return out


def wait_for(cond, timeout, what):
    end = time.time() + timeout
    while not cond():
        if time.time() > end:
            raise TimeoutError(what)
        time.sleep(0.02)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def kill(pid, sig=signal.SIGTERM):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass
