#!/bin/bash
# One life cycle of a project, written once and run three times: over the
# local root, over :fork: and over :ext: (ssh to the test's own sshd). The
# working files, the entries (time stamps aside), the repository files,
# and every command's output and exit status must be the same for all
# three, once what the system itself makes different is normalised (see
# t13_normalize.py): dates, the run's own directory, the working directory
# a history record names ("<remote>" on a server), patches for updates. A step whose client half is not built
# yet runs locally in every run, so the suite grows with the client.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/t13-lib.bash"
umask 022
NORMALIZE="python3 $TEST_DIRECTORY/t13_normalize.py"

# The server end of :ext:. sshd starts it in a fresh environment: this
# gives it the test's own.
cat >"$TEST_BIN/ext-server" <<EOF
#!/bin/sh
LOGNAME=$LOGNAME USER=$USER HOME=$HOME TZ=UTC LC_ALL=C TMPDIR=$TMPDIR
export LOGNAME USER HOME TZ LC_ALL TMPDIR
exec "$T_TRK_BIN" "\$@"
EOF
# host [-l user] command: as a remote shell would run it there.
cat >"$TEST_BIN/local-rsh" <<\EOF
#!/bin/sh
shift
if test "$1" = -l; then shift 2; fi
exec sh -c "$1"
EOF
chmod +x "$TEST_BIN/ext-server" "$TEST_BIN/local-rsh"
srv_start_sshd

# run NAME DIR [<INPUT] trk-arguments...: runs a command in DIR of the run
# with the run's root, and writes what it did to the transcript. A command
# whose client half is not built yet (it says so before it does anything)
# runs with the local root instead.
run() {
	local name=$1 dir=$2 input=/dev/null
	shift 2
	case $1 in "<"*) input=${1#<}; shift ;; esac
	(cd "$RUN/$dir" && trk -d "$SPEC" "$@") <"$input" >"$RUN/o" 2>"$RUN/e"
	local rc=$?
	if grep -q "remote repositories are not supported yet" "$RUN/e"; then
		echo "$1" >>"$RUN/local-only"
		(cd "$RUN/$dir" && trk -d "$RUN/repo" "$@") <"$input" >"$RUN/o" 2>"$RUN/e"
		rc=$?
	fi
	{
		echo "== $name: trk $* (exit $rc)"
		# A client walks its tree before the server's messages come, so
		# diagnostics may come in another order: they compare as a set.
		echo "-- out"; cat "$RUN/o"; echo "-- err (sorted)"; sort "$RUN/e"
	} >>"$RUN/transcript.raw"
}

# edit FILE TEXT...: the file's new lines, with a new time stamp.
edit() {
	local file=$RUN/$1
	shift
	printf '%s\n' "$@" >"$file" && test_tick "$file"
}

lifecycle() {
	mkdir "$RUN" "$RUN/src" "$RUN/src/dir" &&
	printf 'one\ntwo\nthree\nfour\nfive\n' >"$RUN/src/a.txt" &&
	printf 'bee\n' >"$RUN/src/b.txt" &&
	printf 'sea\n' >"$RUN/src/dir/c.txt" &&
	run init . init &&
	run import src import -m "first import" proj vendor start &&
	run co1 . checkout -d wc1 proj &&

	edit wc1/a.txt one two three four five six &&
	edit wc1/new.txt "a new file" &&
	rm "$RUN/wc1/b.txt" &&
	run add wc1 add new.txt &&
	run remove wc1 remove b.txt &&
	run commit1 wc1 commit -m "six, new, no bee" &&
	run co2 . checkout -d wc2 proj &&

	edit wc1/a.txt ONE two three four five six &&
	run commit2 wc1 commit -m "loud one" &&
	edit wc2/a.txt one two three four five SIX &&
	run merge wc2 update &&
	run commit3 wc2 commit -m "loud six" &&
	edit wc1/a.txt ONE two three four five six seven &&
	run commit4 wc1 commit -m "seven" &&
	edit wc2/a.txt ONE TWO three four five SIX &&
	run conflict wc2 update &&
	run status-conflict wc2 status a.txt &&
	edit wc2/a.txt ONE TWO three four five SIX seven &&
	run resolved wc2 commit -m "both" &&

	run tag wc1 tag rel1 &&
	run branch . rtag -b -r rel1 br1 proj &&
	run onbranch wc2 update -r br1 &&
	edit wc2/dir/c.txt sea salt &&
	run branchcommit wc2 commit -m "salt on the branch" &&
	run join wc1 update -j br1 &&
	run joincommit wc1 commit -m "salt joined" &&

	run log wc1 log a.txt &&
	run status wc1 status &&
	run diff wc1 diff -u -r rel1 &&
	run annotate wc1 annotate a.txt &&
	run rdiff . rdiff -r rel1 proj &&
	run export . export -r rel1 -d exported proj &&
	run history . history -a -x ACMRTUPOEFGW &&

	run watch-on wc1 watch on a.txt &&
	run watchers wc1 watchers a.txt &&
	run edit wc1 edit a.txt &&
	run editors wc1 editors a.txt &&
	run unedit wc1 unedit a.txt &&
	run watch-off wc1 watch off a.txt &&
	run admin wc1 admin -m1.2:"the second" a.txt &&
	run logadmin wc1 log -r1.2 a.txt &&

	echo y >"$RUN/yes" &&
	run release . "<$RUN/yes" release -d wc2
}

# The run's record, normalised: the transcript, then the state it left.
record() {
	{
		cat "$RUN/transcript.raw"
		echo "== working files"
		(cd "$RUN" && find wc1 wc2 exported -name TRK -prune -o -type f -print 2>/dev/null | sort |
			while read -r f; do echo "$f $(md5sum <"$f" | cut -d" " -f1)"; done)
		echo "== entries"
		for wc in wc1 wc2; do test -d "$RUN/$wc" && $NORMALIZE --entries "$RUN/$wc"; done
		echo "== repository"
		(cd "$RUN/repo" && find . -type f ! -name history | sort |
			while read -r f; do echo "-- $f"; cat "$f"; done)
		echo "== history"
		cat "$RUN/repo/TRKROOT/history"
	} | $NORMALIZE "$RUN"
}

test_expect_success 'the life cycle over the local root' '
	RUN=$TRASH_DIRECTORY/m-local SPEC=$TRASH_DIRECTORY/m-local/repo &&
	lifecycle && record >local.record
'

test_expect_success 'the same over :fork:' '
	RUN=$TRASH_DIRECTORY/m-fork SPEC=":fork:$TRASH_DIRECTORY/m-fork/repo" &&
	lifecycle && record >fork.record &&
	test_cmp local.record fork.record
'

if test_have_prereq SSHD; then
	ext_rsh=ssh-rsh
else
	ext_rsh=local-rsh
fi
test_expect_success "the same over :ext: (remote shell $ext_rsh)" '
	RUN=$TRASH_DIRECTORY/m-ext SPEC=":ext:$(id -un)@127.0.0.1:$TRASH_DIRECTORY/m-ext/repo" &&
	TRK_RSH=$ext_rsh TRK_SERVER=$TEST_BIN/ext-server &&
	export TRK_RSH TRK_SERVER &&
	lifecycle && record >ext.record &&
	unset TRK_RSH TRK_SERVER &&
	test_cmp local.record ext.record
'

test_expect_success 'the runs went through the server where the client could' '
	say "# run locally for want of a client half: $(sort -u m-fork/local-only 2>/dev/null | tr "\n" " ")" &&
	! grep -x "checkout\|update\|log\|status\|diff" m-fork/local-only &&
	no_mirror
'

srv_stop_sshd
test_done
