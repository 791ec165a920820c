#!/bin/sh
# A short real session with the built trk, run by `make demo` with the
# binary's path as $1. It creates a repository with init, imports a vendor's
# sources, checks them out twice, and shows status, diff, commit, update
# with a clean merge and with a conflict, log, annotate, and the import of
# the vendor's next release. Everything happens in a temporary directory.
trk=${1:?usage: demo.sh path/to/trk}
case $trk in
/*) ;;
*) trk=$(pwd)/$trk ;;
esac
if ! test -x "$trk"; then
	echo "demo: $trk is not a built trk" >&2
	exit 1
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/trk-demo.XXXXXX") || exit 1
trap 'rm -rf "$demo"' EXIT
cd "$demo" || exit 1
export HOME=$demo TZ=UTC LC_ALL=C
unset TRKROOT TRKREAD TRKUMASK TRKIGNORE TRKWRAPPERS
export TRKEDITOR=true
# commit does not act for the superuser: run as root, the session acts for
# an unprivileged account.
if test "$(id -u)" = 0; then
	LOGNAME=nobody USER=nobody
	export LOGNAME USER
fi

section() {
	printf '\n==== %s\n\n' "$*"
}

# Shows a command line, runs it (standard error merged), and its status
# when it is not 0.
show() {
	line='$'
	for arg in "$@"; do
		case $arg in
		*[\ \']*) line="$line \"$arg\"" ;;
		*) line="$line $arg" ;;
		esac
	done
	printf '%s\n' "$line"
	"$@" 2>&1
	rc=$?
	test $rc = 0 || printf '[exit status %d]\n' $rc
	return 0
}

trk() {
	"$trk" "$@"
}

section "$("$trk" -v | sed -n 2p)"
show trk --help-commands

section "A new repository: trk init"
show trk -d "$demo/repo" init
show ls -A repo/TRKROOT
export TRKROOT=$demo/repo

section "The vendor's sources go in with trk import"
mkdir -p vendor/hello
printf 'Hello\nThis is trk.\n' >vendor/hello/README
printf '#include <stdio.h>\n\nint main(void)\n{\n    puts("hello");\n    return 0;\n}\n' >vendor/hello/hello.c
(cd vendor/hello && show trk import -m "the vendor's first release" hello VENDOR REL1)
show find repo/hello -type f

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

section "Meanwhile the second working copy changes the end of the file and commits"
cd wc2/hello
printf '/* end */\n' >>hello.c
show trk commit -m "mark the end" hello.c
cd "$demo"
(cd wc1/hello && show trk status hello.c)

section "trk update merges the change cleanly (M), and the result is committed"
(cd wc1/hello && show trk update && show cat hello.c && show trk commit -m "say what it does")

section "A conflicting change: both sides edit the same line"
cd wc2/hello
sed 's/"hello"/"hello, everybody"/' hello.c >hello.new && mv hello.new hello.c
cd "$demo"
(cd wc1/hello && sed 's/"hello"/"hi"/' hello.c >hello.new && mv hello.new hello.c &&
 show trk commit -m "shorter greeting")
(cd wc2/hello && show trk update hello.c && show cat hello.c && show trk status hello.c)

section "History: trk log and trk annotate"
(cd wc1/hello && show trk log hello.c && show trk annotate hello.c)

section "The vendor's next release: an unchanged file gets the tag, a changed one a new vendor revision"
printf '#include <stdio.h>\n\nint main(void)\n{\n    puts("hello, world");\n    return 0;\n}\n' >vendor/hello/hello.c
(cd vendor/hello && show trk import -m "the vendor's second release" hello VENDOR REL2)
(cd wc1/hello && show trk status -v README)

section "Done"
echo "The session ran in $demo (removed now)."
exit 0
