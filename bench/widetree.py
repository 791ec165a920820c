# The wide tree the repository benchmarks share: text files of
# /usr/include (no NULs, no keywords, so checked-out files compare equal),
# taken again under copy1, copy2... until COUNT files, written both as
# working files under src/ and as one-revision files under repo/tree/,
# in the current directory.
#   python3 bench/widetree.py COUNT
import os, sys

want = int(sys.argv[1])
base = "/usr/include"
paths = []
for d, dirs, names in os.walk(base):
    dirs.sort()
    for n in sorted(names):
        p = os.path.join(d, n)
        if os.path.isfile(p) and not os.path.islink(p):
            paths.append(os.path.relpath(p, base))
head = (b"head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n"
        b"1.1\ndate\t2020.01.01.00.00.00;\tauthor bench;\tstate Exp;\nbranches;\nnext\t;\n\n\n"
        b"desc\n@@\n\n\n1.1\nlog\n@initial\n@\ntext\n@")
n = copy = 0
while n < want:
    for rel in paths:
        if n >= want:
            break
        try:
            data = open(os.path.join(base, rel), "rb").read()
        except OSError:
            continue
        if b"\0" in data or b"$" in data:
            continue
        rel = os.path.join("copy%d" % copy, rel)
        for top, name, body in (("src", rel, data),
                                ("repo/tree", rel + ",v",
                                 head + data.replace(b"@", b"@@") + b"@\n")):
            p = os.path.join(top, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(body)
        n += 1
    copy += 1
    if not paths:
        break
print("tree: %d files in %d directories" % (n, sum(1 for _ in os.walk("src"))))
