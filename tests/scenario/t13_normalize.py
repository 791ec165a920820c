"""Normalises what a life-cycle run records, so that runs over different
access methods compare equal: the run's own directory, dates and times,
and the working-directory field of history records (a server records
"<remote>" where a local command records its directory). Two differences
the protocol itself makes go too: a client's update may get a file as a
patch (letter and history record P, where a local update says U), and
status on a server shows no entry time stamp (there is none to show).

    python3 t13_normalize.py RUNDIR <in >out
    python3 t13_normalize.py --entries TREE >out

The second form lists every TRK/Entries of a working tree as the next
command reads it (TRK/Entries.Log applied), time stamps aside.
"""
import os
import re
import sys


def entries(tree):
    out = []
    for d, dirs, files in os.walk(tree):
        dirs.sort()
        if os.path.basename(d) != "TRK" or "Entries" not in files:
            continue
        lines = {}
        subdirs_known = False
        def take(line, op="A"):
            nonlocal subdirs_known
            if line == "D":
                subdirs_known = True
                return
            f = line.split("/")
            if len(f) < 6:
                return
            key = (f[0], f[1])
            if op == "R":
                lines.pop(key, None)
                return
            if f[0] == "":
                f[3] = "TS"
            lines[key] = "/".join(f)
        with open(os.path.join(d, "Entries")) as fp:
            for line in fp:
                take(line.rstrip("\n"))
        log = os.path.join(d, "Entries.Log")
        if os.path.exists(log):
            with open(log) as fp:
                for line in fp:
                    line = line.rstrip("\n")
                    if len(line) > 2 and line[1] == " ":
                        take(line[2:], line[0])
        rel = os.path.relpath(os.path.dirname(d), tree)
        for key in sorted(lines):
            out.append("%s: %s" % (rel, lines[key]))
    return "".join(l + "\n" for l in out)


if sys.argv[1] == "--entries":
    sys.stdout.write(entries(sys.argv[2]))
    sys.exit(0)

base = sys.argv[1]
text = sys.stdin.read()
text = text.replace(base, "@")
rules = [
    (r"\b\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\b", "DATE"),
    (r"\b\d{4}-\d\d-\d\d \d\d:\d\d( [+-]\d{4})?", "DATE"),
    (r"\b(\d\d|\d{4})\.\d\d\.\d\d\.\d\d\.\d\d\.\d\d\b", "RCSDATE"),
    (r"\b\d\d?-[A-Z][a-z]{2}-\d\d\b", "DAY"),
    (r"\b(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\b", "ASCTIME"),
    (r"\b\d\d? [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d -0000\b", "DATE"),
    # History: the record's time in hexadecimal, and the working directory.
    (r"^([A-Z])[0-9a-f]{8}\|", r"\1TIME|"),
    (r"^P(?=TIME\|)", "U"),
    (r"^P(?= \d\d/\d\d \d\d:\d\d )", "U"),
    (r"\b\d\d/\d\d \d\d:\d\d\b", "DATE"),
    (r"^P (?=\S)", "U "),
    (r"^(   Working revision:\t[^\t\n]+)\t.*$", r"\1"),
    (r"(~/m-[a-z]+|<remote>)[^|\s]*", "CWD"),
]
for pattern, repl in rules:
    text = re.sub(pattern, repl, text, flags=re.M)
sys.stdout.write(text)
