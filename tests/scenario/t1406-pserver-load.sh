#!/bin/bash
# The password server under load: 200 clients at once, each checking out a
# 200-file module through trk pserver under socat on loopback and
# committing one file of its own in a directory of its own. Every client
# succeeds, every revision is there, no lock or mirror is left, and each
# connection's peak memory is printed and kept under a generous bound.
#
# It takes minutes (see client below), so it runs with `make load`
# (T_LOAD=1, CTest label "load"); elsewhere it is skipped.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/t14-pserver-lib.bash"

CLIENTS=${T_LOAD_CLIENTS:-200}
FILES=200
# Peak resident memory of one connection's server processes, in KiB.
MEMORY_LIMIT_KIB=$((96 * 1024))

if test -n "$T_LOAD"; then
	ps_setup
else
	say "# skipping: the load test runs with make load (T_LOAD=1)"
fi
if test_have_prereq PSERVER,SERVER; then
	# The module: one directory per client, d001/f.txt ... d200/f.txt.
	trk -d "$PS_REPO" init &&
	mkdir src && (cd src && for i in $(seq -w 1 $FILES); do
		mkdir d$i && printf "file %s\nline two\n" $i >d$i/f.txt; done &&
		trk -Q -d "$PS_REPO" import -m "the module" load vendor start) &&
	ps_passwd "bob:$(ps_md5 secret):$PS_USER" &&
	if test "$(id -u)" = 0; then chown -R "$PS_USER" "$PS_REPO"; fi &&
	: >"$PS_DIR/measure" &&
	ps_start_socat &&
	ps_login secret -d "$PS_ROOT" >/dev/null 2>&1
fi

# client N: checkout, change d<N>/f.txt, commit it once every client has
# its copy; status in status.N. (A commit meeting another client's checkout
# in its directory waits for the read lock to go, and a waiting writer
# looks again only every 30 seconds: the lock protocol's pace, not the
# server's.)
client() {
	local n=$1 d
	d=d$(printf "%03d" "$n")
	{
		trk -d "$PS_ROOT" -q checkout -d wc$n load && : >ready.$n &&
		while test ! -e go; do sleep 0.1; done &&
		(cd wc$n/$d && echo "client $n" >>f.txt && test_tick f.txt &&
		 trk -q commit -m "client $n" f.txt)
	} >log.$n 2>&1
	echo $? >status.$n
}

test_expect_success SOCAT,SERVER "$CLIENTS clients at once check out and commit" '
	start=$(date +%s) && pids= &&
	for n in $(seq $CLIENTS); do
		client $n &
		pids="$pids $!"
	done &&
	while test $(ls | grep -c "^ready\.") -lt $CLIENTS && test $(ls | grep -c "^status\.") = 0
	do
		sleep 0.1
	done &&
	echo "# checkouts done in $(($(date +%s) - start)) s" >timing && : >go &&
	wait $pids &&
	echo "# $CLIENTS clients done in $(($(date +%s) - start)) s;" \
		"$(cat log.* | grep -c "waiting for .*lock") waits of the lock protocol" >>timing &&
	bad= &&
	for n in $(seq $CLIENTS); do
		test "$(cat status.$n)" = 0 || bad="$bad $n"
	done &&
	if test -n "$bad"; then
		for n in $bad; do echo "client $n:"; cat log.$n; done | head -50; false
	fi
'

test -f timing && cat timing

test_expect_success SOCAT,SERVER 'every client had the whole module' '
	for n in $(seq $CLIENTS); do
		test "$(find wc$n -name f.txt | wc -l)" = $FILES || { echo "wc$n"; return 1; }
	done
'

test_expect_success SOCAT,SERVER 'no revision is lost' '
	for n in $(seq $CLIENTS); do
		d=d$(printf "%03d" $n) &&
		rlog -h "$PS_REPO/load/$d/f.txt,v" >rlog.out &&
		grep -q "^head: 1.2\$" rlog.out &&
		co -q -p "$PS_REPO/load/$d/f.txt,v" | tail -n 1 | grep -qx "client $n" ||
		{ echo "$d:"; cat rlog.out; return 1; }
	done
'

test_expect_success SOCAT,SERVER 'no lock or mirror remains' '
	test -z "$(find "$PS_REPO" -name "#trk.*")" &&
	test -z "$(ls "$PS_DIR/tmp")"
'

test_expect_success SOCAT,SERVER 'each connection'"'"'s server memory stays bounded' '
	sort -k2 -n "$PS_DIR/log/rusage" | awk "{ v[NR] = \$2 } END {
		printf \"# %d connections; peak memory per connection, KiB: median %d, max %d\\n\",
			NR, v[int((NR + 1) / 2)], v[NR] }" >summary &&
	test $(wc -l <"$PS_DIR/log/rusage") -ge $((2 * CLIENTS)) &&
	max=$(sort -k2 -n "$PS_DIR/log/rusage" | tail -n 1 | cut -d" " -f2) &&
	test "$max" -lt $MEMORY_LIMIT_KIB
'
test -f summary && cat summary

test_done
