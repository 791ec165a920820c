# Scenario-test harness for trk, sourced by every tests/scenario/tNNNN-*.sh.
#
#   . "$(dirname "$0")/lib.sh"
#   test_expect_success 'title' '
#   	trk -v >out && grep "client/server" out
#   '
#   test_done
#
# test_expect_success and test_expect_failure take an optional first
# argument, a comma-separated list of prerequisites (see test_set_prereq).
#
# Each script runs in its own trash directory, which is also HOME. The
# environment is pinned (TZ=UTC, LC_ALL=C, no TRK* variable), the editor
# fails loudly if anything calls it, and `trk` on PATH is the binary named
# by T_TRK_BIN. Test bodies run in the script's shell with standard input
# from /dev/null; after each test the working directory is reset to the
# trash directory. Run a script with -v to see every test's output.

test_verbose=
for arg in "$@"; do
	case $arg in
	-v | --verbose) test_verbose=t ;;
	esac
done

# Where the built program is: T_TRK_BIN, else the usual place in T_BUILD_DIR.
if test -z "$T_TRK_BIN" && test -n "$T_BUILD_DIR"; then
	T_TRK_BIN=$T_BUILD_DIR/src/trk
fi
if test -z "$T_TRK_BIN" || ! test -x "$T_TRK_BIN"; then
	echo "error: T_TRK_BIN does not name a built trk (${T_TRK_BIN:-unset})" >&2
	exit 1
fi
case $T_TRK_BIN in
/*) ;;
*) T_TRK_BIN=$(pwd)/$T_TRK_BIN ;;
esac
export T_TRK_BIN

# The directory of the test scripts, for fixtures beside them.
TEST_DIRECTORY=$(cd "$(dirname "$0")" && pwd)
test_name=$(basename "$0" .sh)

# Everything lives under one root: the trash directory (HOME, the tests'
# working directory), a bin directory for `trk` and the failing editor,
# a temporary directory, and the per-test output logs.
if test -n "$T_BUILD_DIR" && mkdir -p "$T_BUILD_DIR/scenario-trash" 2>/dev/null; then
	TEST_ROOT=$(mktemp -d "$T_BUILD_DIR/scenario-trash/$test_name.XXXXXX")
else
	TEST_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/trk-$test_name.XXXXXX")
fi
if test -z "$TEST_ROOT" || ! test -d "$TEST_ROOT"; then
	echo "error: cannot create a trash directory" >&2
	exit 1
fi
TEST_ROOT=$(cd "$TEST_ROOT" && pwd -P)
TRASH_DIRECTORY=$TEST_ROOT/trash
TEST_BIN=$TEST_ROOT/bin
mkdir "$TRASH_DIRECTORY" "$TEST_BIN" "$TEST_ROOT/tmp" || exit 1

# A pinned environment: nothing from the caller's trk set-up leaks in.
for test_var in $(compgen -e TRK); do
	unset "$test_var"
done
unset test_var VISUAL EDITOR LANGUAGE LC_CTYPE LC_MESSAGES
HOME=$TRASH_DIRECTORY
TZ=UTC
LC_ALL=C
LANG=C
TMPDIR=$TEST_ROOT/tmp
export HOME TZ LC_ALL LANG TMPDIR

# commit refuses to act for the superuser, and CI runs as root: there the
# tests act for an existing unprivileged account, which is whom trk takes
# the caller to be when the real user is root. TEST_USER is the name that
# log entries, history records and locks then carry.
if test "$(id -u)" = 0; then
	TEST_USER=nobody
	LOGNAME=$TEST_USER
	USER=$TEST_USER
	export LOGNAME USER
else
	TEST_USER=$(id -un)
fi
export TEST_USER

ln -s "$T_TRK_BIN" "$TEST_BIN/trk" || exit 1
cat >"$TEST_BIN/test-fail-editor" <<'EOF'
#!/bin/sh
echo "test-fail-editor: an editor was started unexpectedly: $*" >&2
exit 1
EOF
chmod +x "$TEST_BIN/test-fail-editor"
# TRK* is unset above; the editor variables are then set on purpose so that
# a command that forgets -m fails visibly instead of waiting for vi.
TRKEDITOR=$TEST_BIN/test-fail-editor
EDITOR=$TRKEDITOR
VISUAL=$TRKEDITOR
export TRKEDITOR EDITOR VISUAL
PATH=$TEST_BIN:$PATH
export PATH

test_count=0
test_failure=0
test_fixed=0
test_broken=0

say() {
	printf '%s\n' "$*"
}

# Prints a failing test's body and output, indented, for the CTest log.
test_show_failure_() {
	printf '%s\n' "$1" | sed 's/^/#	/'
	if test -s "$TEST_ROOT/test-output"; then
		echo "# output:"
		sed 's/^/#	/' "$TEST_ROOT/test-output"
	fi
}

# Runs a test body in this shell; returns its status.
test_run_() {
	cd "$TRASH_DIRECTORY" || exit 1
	if test -n "$test_verbose"; then
		eval "$1" </dev/null 2>&1 | tee "$TEST_ROOT/test-output"
		test_status_=${PIPESTATUS[0]}
	else
		eval "$1" </dev/null >"$TEST_ROOT/test-output" 2>&1
		test_status_=$?
	fi
	cd "$TRASH_DIRECTORY" || exit 1
	return $test_status_
}

# Prerequisites: test_set_prereq NAME declares one; ROOT (running as the
# superuser, whom permission bits do not stop) is known from the start.
# A test's prerequisite list is comma-separated; "!NAME" means "not NAME".
test_prereqs=,
if test "$(id -u)" = 0; then
	test_prereqs=,ROOT,
fi
test_set_prereq() {
	test_prereqs=$test_prereqs$1,
}
test_have_prereq() {
	local IFS=,
	for test_prereq_ in $1; do
		case $test_prereq_ in
		!*) case $test_prereqs in *,"${test_prereq_#!}",*) return 1 ;; esac ;;
		*) case $test_prereqs in *,"$test_prereq_",*) ;; *) return 1 ;; esac ;;
		esac
	done
	return 0
}

# Counts the test; with a prerequisite list that does not hold, reports it
# skipped and returns 1.
test_start_() {
	test_count=$((test_count + 1))
	if test -n "$1" && ! test_have_prereq "$1"; then
		say "ok $test_count # skip $2 (missing $1)"
		return 1
	fi
	return 0
}

# test_expect_success [PREREQ] 'title' 'commands': the commands must succeed.
test_expect_success() {
	test_prereq_list_=
	if test $# -eq 3; then
		test_prereq_list_=$1
		shift
	fi
	if test $# -ne 2; then
		echo "error: test_expect_success needs a title and a body" >&2
		exit 1
	fi
	test_start_ "$test_prereq_list_" "$1" || return 0
	if test_run_ "$2"; then
		say "ok $test_count - $1"
	else
		test_failure=$((test_failure + 1))
		say "not ok $test_count - $1"
		test_show_failure_ "$2"
	fi
}

# test_expect_failure [PREREQ] 'title' 'commands': a known breakage; it does
# not fail the script, and its unexpected success is reported.
test_expect_failure() {
	test_prereq_list_=
	if test $# -eq 3; then
		test_prereq_list_=$1
		shift
	fi
	if test $# -ne 2; then
		echo "error: test_expect_failure needs a title and a body" >&2
		exit 1
	fi
	test_start_ "$test_prereq_list_" "$1" || return 0
	if test_run_ "$2"; then
		test_fixed=$((test_fixed + 1))
		say "ok $test_count - $1 # TODO known breakage vanished"
	else
		test_broken=$((test_broken + 1))
		say "not ok $test_count - $1 # TODO known breakage"
	fi
}

# test_must_fail cmd args...: cmd must exit with a failure status, not
# succeed, not die of a signal and not be missing.
test_must_fail() {
	"$@"
	test_status_=$?
	if test $test_status_ -eq 0; then
		echo "test_must_fail: command succeeded: $*" >&2
		return 1
	elif test $test_status_ -gt 128; then
		echo "test_must_fail: died of signal $((test_status_ - 128)): $*" >&2
		return 1
	elif test $test_status_ -eq 127 || test $test_status_ -eq 126; then
		echo "test_must_fail: command not found or not runnable: $*" >&2
		return 1
	fi
	return 0
}

# test_expect_code N cmd args...: cmd must exit with status N.
test_expect_code() {
	test_want_=$1
	shift
	"$@"
	test_status_=$?
	if test $test_status_ -ne "$test_want_"; then
		echo "test_expect_code: want $test_want_, got $test_status_: $*" >&2
		return 1
	fi
	return 0
}

# test_cmp expect actual: the files must be equal; shows a diff if not.
test_cmp() {
	diff -u "$@"
}

# Moves each file's modification time forward to a fresh second, so that a
# change is seen as a change without sleeping. The clock starts well ahead
# of now so that no ticked time equals one a plain write makes meanwhile.
test_tick_clock=$(($(date +%s) + 100000))
test_tick() {
	test_tick_clock=$((test_tick_clock + 1))
	for test_tick_file_ in "$@"; do
		touch -d "@$test_tick_clock" "$test_tick_file_" || return 1
	done
}

test_path_is_file() {
	test -f "$1" || { echo "not a file: $1" >&2; return 1; }
}

test_path_is_dir() {
	test -d "$1" || { echo "not a directory: $1" >&2; return 1; }
}

test_must_be_empty() {
	test -s "$1" && { echo "not empty: $1"; cat "$1"; return 1; }
	return 0
}

test_path_is_missing() {
	! test -e "$1" || { echo "exists: $1" >&2; return 1; }
}

# rcs_put PATH TEXT [DATE [STATE]]: a new revision of file PATH of the
# repository $R, made with the RCS tools (author "tester"), holding TEXT,
# dated DATE (default: now). The work file is staged in ./ws.
rcs_put() {
	local d=$R/$(dirname "$1") b=$(basename "$1")
	mkdir -p "$d" ws && printf '%s\n' "$2" >"ws/$b" &&
	if test -f "$d/$b,v"; then rcs -q -l "$d/$b,v" || return 1; fi &&
	ci -q ${3:+-d"$3"} -wtester -t-desc -s"${4:-Exp}" -m"change $b" "ws/$b" "$d/$b,v"
}

# test_done: the summary, the clean-up and the script's exit status.
test_done() {
	cd / || exit 1
	if test $test_fixed -gt 0; then
		say "# $test_fixed known breakage(s) vanished"
	fi
	if test $test_broken -gt 0; then
		say "# still have $test_broken known breakage(s)"
	fi
	if test $test_failure -eq 0; then
		say "# passed all $test_count test(s)"
		say "1..$test_count"
		chmod -R u+rwx "$TEST_ROOT" 2>/dev/null
		rm -rf "$TEST_ROOT"
		exit 0
	fi
	say "# failed $test_failure among $test_count test(s)"
	say "# trash directory kept: $TRASH_DIRECTORY"
	say "1..$test_count"
	exit 1
}

cd "$TRASH_DIRECTORY" || exit 1
