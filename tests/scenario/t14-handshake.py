#!/usr/bin/env python3
"""A raw password-server session, for the t14NN scenarios.

  t14-handshake.py [--big N] [--hold S] [--after TEXT] [--no-shut] ADDRESS PORT < request

Connects, sends the bytes read from standard input, closes the sending side
(unless --no-shut), and copies everything the server sends to standard
output until it closes the connection. With --big N, N more bytes "x" and a
newline follow the input (a line far past any bound); with --hold S the
sending side stays open S seconds after the input before it is closed (a
peer that never finishes its request), and then TEXT is sent (an idle
session that goes on). The seconds until the server closed
go to standard error as "closed after S". Gives up after 60 seconds.
"""
import socket
import sys
import threading
import time


def main():
    args = sys.argv[1:]
    big = 0
    hold = 0.0
    shut = True
    after = b""
    while args and args[0].startswith("--"):
        opt = args.pop(0)
        if opt == "--big":
            big = int(args.pop(0))
        elif opt == "--hold":
            hold = float(args.pop(0))
        elif opt == "--after":
            after = args.pop(0).encode()
        elif opt == "--no-shut":
            shut = False
    address, port = args[0], int(args[1])
    data = sys.stdin.buffer.read()
    start = time.monotonic()
    s = socket.create_connection((address, port), timeout=60)

    def send():
        try:
            s.sendall(data)
            chunk = b"x" * 65536
            left = big
            while left > 0:
                s.sendall(chunk[:left])
                left -= len(chunk)
            if big:
                s.sendall(b"\n")
            if hold:
                time.sleep(hold)
            s.sendall(after)
            if shut:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server stopped reading: what it answered still counts

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    out = sys.stdout.buffer
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            out.write(b)
            out.flush()
    except OSError:
        pass
    sys.stderr.write("closed after %.1f\n" % (time.monotonic() - start))
    s.close()


if __name__ == "__main__":
    main()
