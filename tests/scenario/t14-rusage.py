#!/usr/bin/env python3
"""Runs a program and appends its peak resident memory to a file.

  t14-rusage.py LOGFILE PROGRAM [ARGS...]

The program gets this process's descriptors (the connection, under the
network service). After it ends, one line "maxrss KIB" goes to LOGFILE: the
largest resident size of the program or of any child it waited for (the
server's command processes). Exits with the program's status.
"""
import os
import sys


def main():
    log, argv = sys.argv[1], sys.argv[2:]
    pid = os.fork()
    if pid == 0:
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    with open(log, "a") as f:
        f.write("maxrss %d\n" % usage.ru_maxrss)
    sys.exit(os.waitstatus_to_exitcode(status) & 0xff)


if __name__ == "__main__":
    main()
