#!/usr/bin/env python3
"""A scripted password server on a loopback address, for the client tests.

  t12-pserver.py ADDRESS PORT DIR CONNECTIONS

Listens on ADDRESS:PORT, writes DIR/ready, and serves CONNECTIONS
connections (or stops after 60 seconds). For each it records the five
handshake lines in DIR/auth.log.N, sends DIR/reply verbatim, and, when the
reply is "I LOVE YOU" to an AUTH request, hands the connection to the
scripted protocol server (t12-fakeserver.py beside it, FAKE_DIR=DIR).
"""
import os
import signal
import socket
import subprocess
import sys


def main():
    address, port, d, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    signal.alarm(60)
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((address, port))
    srv.listen(4)
    with open(os.path.join(d, "ready"), "w") as f:
        f.write("ready\n")
    fake = os.path.join(os.path.dirname(os.path.abspath(__file__)), "t12-fakeserver.py")
    for n in range(1, count + 1):
        conn, _ = srv.accept()
        rf = conn.makefile("rb")
        lines = [rf.readline() for _ in range(5)]
        with open(os.path.join(d, "auth.log.%d" % n), "wb") as f:
            f.write(b"".join(lines))
        reply = open(os.path.join(d, "reply"), "rb").read()
        conn.sendall(reply)
        if b"I LOVE YOU\n" in reply and lines[0] == b"BEGIN AUTH REQUEST\n":
            # What the handshake reader buffered must not be lost: the
            # client sends nothing more before it reads the reply, so
            # the buffer holds nothing past the five lines.
            env = dict(os.environ, FAKE_DIR=d)
            subprocess.run([sys.executable, fake, "server"], stdin=conn.fileno(),
                           stdout=conn.fileno(), env=env, check=False)
        rf.close()
        conn.close()
    srv.close()


if __name__ == "__main__":
    main()
