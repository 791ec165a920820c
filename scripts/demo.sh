#!/bin/sh
# A short real session with the built trk, run by `make demo` with the
# binary's path as $1. It builds a small repository with the standard RCS
# tools (ci stands in for another developer's check-ins), checks it out
# twice, and shows status, diff, update with a clean merge and with a
# conflict, log and annotate. Everything happens in a temporary directory.
trk=${1:?usage: demo.sh path/to/trk}
case $trk in
/*) ;;
*) trk=$(pwd)/$trk ;;
esac
if ! test -x "$trk"; then
	echo "demo: $trk is not a built trk" >&2
	exit 1
fi
for tool in ci rcs; do
	command -v $tool >/dev/null 2>&1 || { echo "demo: needs the RCS tools ($tool)" >&2; exit 1; }
done

demo=$(mktemp -d "${TMPDIR:-/tmp}/trk-demo.XXXXXX") || exit 1
trap 'rm -rf "$demo"' EXIT
cd "$demo" || exit 1
export HOME=$demo TZ=UTC LC_ALL=C
unset TRKROOT TRKREAD TRKUMASK TRKIGNORE TRKWRAPPERS
export TRKEDITOR=true

section() {
	printf '\n==== %s\n\n' "$*"
}

# Shows a command line, runs it (standard error merged), and its status
# when it is not 0.
show() {
	printf '$ %s\n' "$*"
	"$@" 2>&1
	rc=$?
	test $rc = 0 || printf '[exit status %d]\n' $rc
	return 0
}

trk() {
	"$trk" "$@"
}

# Another developer's change: a new revision of repository file $1 with the
# text of file $2, made with the RCS tools.
check_in() {
	rcs -q -l "$1" && ci -q -w"$3" -m"$4" "$2" "$1"
}

section "$("$trk" -v | sed -n 2p)"
show trk --help-commands

section "A repository made with the RCS tools"
mkdir -p repo/TRKROOT repo/hello work
printf 'Hello\nThis is trk.\n' >work/README
printf '#include <stdio.h>\n\nint main(void)\n{\n    puts("hello");\n    return 0;\n}\n' >work/hello.c
ci -q -d"2026/01/05 10:00:00" -walice -t-"readme" -m"first text" work/README repo/hello/README,v
ci -q -d"2026/01/05 10:00:00" -walice -t-"a greeting" -m"the program" work/hello.c repo/hello/hello.c,v
printf '#include <stdio.h>\n\nint main(void)\n{\n    puts("hello, world");\n    return 0;\n}\n' >work/hello.c
rcs -q -l repo/hello/hello.c,v
ci -q -d"2026/01/06 09:30:00" -wbob -m"greet the world" work/hello.c repo/hello/hello.c,v
show find repo -type f
export TRKROOT=$demo/repo

section "Two working copies"
mkdir wc1 wc2
(cd wc1 && show trk checkout hello)
(cd wc2 && show trk -q checkout hello)
(cd wc1/hello && show trk status hello.c)

section "An edit, and trk diff"
cd wc1/hello
printf '/* greets */\n' | cat - hello.c >hello.new && mv hello.new hello.c
show trk diff -u hello.c
cd "$demo"

section "Meanwhile another developer changes the end of the file"
printf '#include <stdio.h>\n\nint main(void)\n{\n    puts("hello, world");\n    return 0;\n}\n/* end */\n' >work/hello.c
check_in repo/hello/hello.c,v work/hello.c carol "mark the end"
(cd wc1/hello && show trk status hello.c)

section "trk update merges the change cleanly (M)"
(cd wc1/hello && show trk update && show cat hello.c)

section "A conflicting change: both sides edit the same line"
cd wc2/hello
sed 's/hello, world/hello, everybody/' hello.c >hello.new && mv hello.new hello.c
cd "$demo"
printf '#include <stdio.h>\n\nint main(void)\n{\n    puts("hi, world");\n    return 0;\n}\n/* end */\n' >work/hello.c
check_in repo/hello/hello.c,v work/hello.c dave "shorter greeting"
(cd wc2/hello && show trk update hello.c && show cat hello.c && show trk status hello.c)

section "History: trk log and trk annotate"
(cd wc1/hello && show trk log hello.c && show trk annotate hello.c)

section "Done"
echo "The session ran in $demo (removed now)."
exit 0
