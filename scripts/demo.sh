#!/bin/sh
# A short session with the built trk, run by `make demo` with the binary's
# path as $1. For now it shows the driver's own texts; the usage texts go to
# standard error with exit status 1 by design, so each is shown and its
# status reported rather than treated as a failure.
trk=${1:?usage: demo.sh path/to/trk}
case $trk in
/*) ;;
*) trk=$(pwd)/$trk ;;
esac
if ! test -x "$trk"; then
	echo "demo: $trk is not a built trk" >&2
	exit 1
fi

section() {
	printf '\n==== %s\n\n' "$*"
}

# Runs trk with the given arguments, standard error merged into the output,
# and shows the command line and its exit status.
show() {
	printf '$ trk %s\n' "$*"
	"$trk" "$@" 2>&1
	printf '[exit status %d]\n' $?
}

section "The version (exit status 0)"
show -v

section "The general usage (--help; usage texts end with status 1)"
show --help

section "The commands"
show --help-commands

section "The command synonyms"
show --help-synonyms

section "The global options"
show --help-options

section "Help for one command (-H update)"
show -H update

exit 0
