#!/usr/bin/env python3
"""A scripted protocol peer for the client tests: it plays recorded
responses instead of running commands.

Run as the server program ("t12-fakeserver.py server") of the fork or ext
method. Environment:
  FAKE_DIR        directory with the script: responses.N is played on the
                  N-th connection (counted in FAKE_DIR/count), at the
                  command request; expand.N, when present, answers
                  expand-modules. requests.log.N receives every request
                  line the client sent, file data replaced by <N bytes>.
  FAKE_REQUESTS   blank-separated requests to list in Valid-requests
                  (default: all of them).

Response files are sent as they are, except for lines that start with "@":
  @data PATH      the length of PATH's contents, a newline, the contents
  @gzip PATH      "z" and the length of a gzip member of PATH, the member
  @md5 PATH       "Checksum " and the MD5 of PATH's contents
  @raw TEXT       TEXT with "\\n" and "\\0" escapes, without a newline
The script reads its input to the end before it exits, so that the client
never blocks on a full pipe.
"""
import gzip
import hashlib
import os
import sys
import zlib

ALL_REQUESTS = (
    "Root Valid-responses valid-requests Repository Directory Max-dotdot "
    "Static-directory Sticky Checkin-prog Update-prog Entry Kopt Checkin-time "
    "Modified Is-modified UseUnchanged Unchanged Notify Questionable Case "
    "Argument Argumentx Global_option Gzip-stream wrapper-sendme-rcsOptions Set "
    "expand-modules ci co update diff log add remove update-patches "
    "gzip-file-contents status rdiff tag rtag import admin export history "
    "release watch-on watch-off watch-add watch-remove watchers editors init "
    "annotate noop")
COMMANDS = set("ci co update diff log add remove status rdiff tag rtag import "
               "admin export history release watch-on watch-off watch-add "
               "watch-remove watchers editors init annotate noop".split())


class Stream:
    """Both directions, plain until Gzip-stream switches them to zlib."""

    def __init__(self):
        self.inp = sys.stdin.buffer
        self.out = sys.stdout.buffer
        self.pending = b""
        self.inflate = None
        self.deflate = None

    def _more(self):
        # The end of the client's compressed stream is its end of input.
        if self.inflate is not None and self.inflate.eof:
            return False
        data = os.read(self.inp.fileno(), 65536)
        if not data:
            return False
        if self.inflate is not None:
            data = self.inflate.decompress(data)
        self.pending += data
        return True

    def line(self):
        while b"\n" not in self.pending:
            if not self._more():
                return None
        line, _, self.pending = self.pending.partition(b"\n")
        return line

    def data(self, n):
        while len(self.pending) < n:
            if not self._more():
                break
        d, self.pending = self.pending[:n], self.pending[n:]
        return d

    def drain(self):
        while self._more():
            self.pending = b""

    def write(self, data):
        if self.deflate is not None:
            data = self.deflate.compress(data) + self.deflate.flush(zlib.Z_SYNC_FLUSH)
        self.out.write(data)
        self.out.flush()

    def compress(self, level):
        self.inflate = zlib.decompressobj()
        self.pending = self.inflate.decompress(self.pending)
        self.deflate = zlib.compressobj(level)

    def finish(self):
        if self.deflate is not None:
            self.out.write(self.deflate.flush(zlib.Z_FINISH))
            self.out.flush()


def expand(path):
    out = b""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        for raw in lines:
            if raw.startswith(b"@data "):
                body = open(raw[6:].decode(), "rb").read()
                out += b"%d\n" % len(body) + body
            elif raw.startswith(b"@gzip "):
                body = gzip.compress(open(raw[6:].decode(), "rb").read())
                out += b"z%d\n" % len(body) + body
            elif raw.startswith(b"@md5 "):
                body = open(raw[5:].decode(), "rb").read()
                out += b"Checksum " + hashlib.md5(body).hexdigest().encode() + b"\n"
            elif raw.startswith(b"@raw "):
                out += raw[5:].replace(b"\\n", b"\n").replace(b"\\0", b"\0")
            else:
                out += raw + b"\n"
    return out


def main():
    d = os.environ["FAKE_DIR"]
    count_file = os.path.join(d, "count")
    n = int(open(count_file).read()) + 1 if os.path.exists(count_file) else 1
    with open(count_file, "w") as f:
        f.write(str(n))
    log = open(os.path.join(d, "requests.log.%d" % n), "wb")
    s = Stream()
    requests = os.environ.get("FAKE_REQUESTS", ALL_REQUESTS)
    while True:
        line = s.line()
        if line is None:
            break
        log.write(line + b"\n")
        word = line.split(b" ", 1)[0].decode("latin-1")
        if word == "valid-requests":
            s.write(b"Valid-requests " + requests.encode() + b"\nok\n")
        elif word == "Modified":
            mode = s.line()
            size = s.line()
            n_bytes = int(size[1:] if size.startswith(b"z") else size)
            body = s.data(n_bytes)
            log.write(mode + b"\n" + size + b"\n")
            if size.startswith(b"z"):
                log.write(b"<gzip of %d bytes>\n" % len(gzip.decompress(body)))
            else:
                log.write(b"<%d bytes>\n" % len(body))
            with open(os.path.join(d, "file.%d.%s" % (n, line[9:].decode())), "wb") as f:
                f.write(gzip.decompress(body) if size.startswith(b"z") else body)
        elif word in ("Directory", "Notify"):
            log.write(s.line() + b"\n")
        elif word == "Gzip-stream":
            log.flush()
            s.compress(int(line.split()[1]))
        elif word == "wrapper-sendme-rcsOptions":
            s.write(b"ok\n")
        elif word == "expand-modules":
            p = os.path.join(d, "expand.%d" % n)
            s.write(expand(p) if os.path.exists(p) else b"ok\n")
        elif word in COMMANDS:
            log.flush()
            p = os.path.join(d, "responses.%d" % n)
            s.write(expand(p) if os.path.exists(p) else b"ok\n")
    log.close()
    s.drain()
    s.finish()


if __name__ == "__main__":
    main()
