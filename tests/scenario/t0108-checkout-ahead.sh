#!/bin/bash
# checkout and update -d write the files of a directory with a few threads
# ahead of the walk: with the most threads the output, the working files,
# their modes and times and the entries are those of one thread, for texts
# with keywords, binary files, executables, a watched directory, files on a
# vendor branch, dead and Attic files, -k options, a dry run, -p, and a
# damaged revision file in the middle of a directory; and a checkout killed
# mid-way leaves no temporary file and no lock.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/lib-commit.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export TRKROOT
MAXT=16

# rcs_file PATH HEAD-TEXT [ADMIN [STATE]]: a one-revision revision file
# written directly; ADMIN is added to the administrative phrases.
rcs_file() {
	mkdir -p "$(dirname "$1")" &&
	printf 'head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n%s\n\n1.1\ndate\t2001.01.01.00.00.00;\tauthor bob;\tstate %s;\nbranches;\nnext\t;\n\n\ndesc\n@@\n\n\n1.1\nlog\n@first line\nsecond @@ line\n@\ntext\n@%s\n@\n' \
		"${3:-}" "${4:-Exp}" "$2" >"$1,v"
}

# snapshot DIR: every path with its type and mode, each working file's
# modification time and contents, and every administrative file but the
# log; times of this run (files written now) show as "now".
snapshot() {
	local now=$(date +%s) today="$(date -u '+%a %b %e') [0-9:]* $(date -u +%Y)"
	(cd "$1" && find . -name Entries.Log -o -type f ! -path "*/TRK/*" -printf '%y %m %T@ %p\n' \
		-o -printf '%y %m - %p\n' | LC_ALL=C sort -k4 |
	 awk -v now=$now '$3 != "-" && $3 > now - 7200 && $3 < now + 7200 { $3 = "now" } { print }' &&
	 find . -type f ! -name Entries.Log | LC_ALL=C sort | while read -r f; do
		echo "== $f"
		case $f in */TRK/*) sed "s/$today/now/g" "$f" ;; *) od -c "$f" ;; esac
	 done)
}

# no_temps DIR: no checkout temporary is left under DIR.
no_temps() {
	if find "$1" -path "*/TRK/,*" | grep .; then
		echo "temporaries left under $1"; return 1
	fi
	return 0
}

# same_runs NAME CMD...: CMD run in NAME.one with one thread and in
# NAME.many with the most must agree in output, status and the tree made.
# A command that starts in a directory (update) runs in copies of proj.
same_runs() {
	local name=$1
	shift
	rm -rf "$name.one" "$name.many" &&
	for n in one many; do
		if test -d proj; then cp -a proj "$name.$n"; else mkdir "$name.$n"; fi || return 1
	done &&
	(cd "$name.one" && TRK_THREADS=1 trk "$@" >../out.one 2>../err.one; echo $? >../rc.one) &&
	(cd "$name.many" && TRK_THREADS=$MAXT trk "$@" >../out.many 2>../err.many; echo $? >../rc.many) &&
	test_cmp out.one out.many && test_cmp err.one err.many && test_cmp rc.one rc.many &&
	snapshot "$name.one" >snap.one && snapshot "$name.many" >snap.many &&
	test_cmp snap.one snap.many && no_temps "$name.many" && no_locks "$R"
}

keywords='$Id$ $Revision$ $Name$ $Header$ $Author$ $Date$ $State$ $Source$ $RCSfile$ $Locker$
	$Log$
after the log'

test_expect_success 'a repository of many directories and kinds of files' '
	trk -d "$R" init &&
	for d in $(seq -w 00 09); do
		for f in $(seq -w 0 19); do
			rcs_file "$R/proj/d$d/f$f" "file $d/$f" || return 1
		done &&
		rcs_file "$R/proj/d$d/kw" "$keywords" &&
		rcs_file "$R/proj/d$d/small/s" "small $d" || return 1
	done &&
	rcs_file "$R/proj/d01/bin" "binary \$Id\$ @@ text" "expand	@b@;" &&
	rcs_file "$R/proj/d01/kk" "\$Revision\$ kept" "expand	@k@;" &&
	rcs_file "$R/proj/d01/odd" "an odd mode" "expand	@zz@;" &&
	rcs_file "$R/proj/d02/tool" "#!/bin/sh" && chmod 755 "$R/proj/d02/tool,v" &&
	chmod 444 "$R/proj/d02/f03,v" && chmod 640 "$R/proj/d02/f04,v" &&
	rcs_file "$R/proj/d03/gone" "dead text" "" dead &&
	rcs_file "$R/proj/d03/Attic/old" "in the attic" "" dead &&
	rcs_put proj/d04/two "first" "2002/02/02 02:02:02" &&
	rcs_put proj/d04/two "second \$Id\$" "2003/03/03 03:03:03" &&
	printf "head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n1.1\ndate\t2001.01.01.00.00.00;\tauthor bob;\tstate Exp;\nbranches;\nnext\t;\n\n\ndesc\n@@\n\n\n1.1\nlog\n@x@\nextra @phrase@;\ntext\n@with a newphrase\n@\n" \
		>"$R/proj/d04/phrase,v" &&
	mkdir vendor && for f in $(seq 1 10); do echo "vendor $f" >vendor/v$f || return 1; done &&
	(cd vendor && trk -Q -d "$R" import -m one proj/d05/vend VENDOR V1 &&
	 echo "vendor 3 changed \$Revision\$" >v3 && trk -Q -d "$R" import -m two proj/d05/vend VENDOR V2) &&
	TRK_THREADS=1 trk -Q -d "$R" checkout -d setup proj &&
	(cd setup/d06 && trk -Q watch on) && rm -rf setup
'

test_expect_success 'checkout: one thread and the most agree' '
	same_runs co checkout proj &&
	grep "^U proj/d01/f07\$" out.one && grep "^U proj/d05/vend/v3\$" out.one &&
	! grep "gone\|old" out.one && grep "unsupported substitution" err.one &&
	stat -c "%a %n" co.many/proj/d02/tool co.many/proj/d02/f03 co.many/proj/d02/f04 \
		co.many/proj/d06/f01 co.many/proj/d07/f01 >modes &&
	test_cmp modes - <<-EOF &&
	755 co.many/proj/d02/tool
	644 co.many/proj/d02/f03
	640 co.many/proj/d02/f04
	444 co.many/proj/d06/f01
	644 co.many/proj/d07/f01
	EOF
	grep "Revision: 1.1.1.2" co.many/proj/d05/vend/v3 &&
	grep "second @ line" co.many/proj/d00/kw &&
	grep "Id: kw,v 1.1 2001/01/01 00:00:00 bob Exp" co.many/proj/d09/kw &&
	grep "^binary \\\$Id\\\$ @ text" co.many/proj/d01/bin
'

test_expect_success 'the threads did write files ahead of the walk' '
	command -v strace >/dev/null || { say "# no strace: not checked"; return 0; }
	rm -rf tr && mkdir tr &&
	# (a sanitizer build cannot look for leaks under a tracer)
	(cd tr && ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 TRK_THREADS=$MAXT \
		strace -f -o ../trace -e trace=linkat trk -Q -d "$R" checkout proj) &&
	grep -c "linkat(" trace >links && test $(cat links) -gt 100
'

test_expect_success 'checkout with -k options, -n and -p agree too' '
	same_runs kk checkout -kk proj && same_runs kv checkout -kv proj &&
	same_runs kb checkout -kb proj/d01 && same_runs ko checkout -ko proj/d00 &&
	same_runs dry -n checkout proj && same_runs pipe checkout -p proj/d00 proj/d05
'

test_expect_success 'update -d of new directories agrees, and so does a checkout over a copy' '
	TRK_THREADS=1 trk -Q -d "$R" checkout proj &&
	for d in n1 n2; do
		for f in $(seq -w 0 12); do rcs_file "$R/proj/$d/g$f" "new $d $f" || return 1; done
	done &&
	rcs_file "$R/proj/d08/late" "late file" &&
	(cd proj && rm d07/f02 && echo mine >>d07/f03 && test_tick d07/f03) &&
	same_runs upd update -d && grep "^U n1/g05\$" out.one && grep "^U d07/f02\$" out.one &&
	grep "^U d08/late\$" out.one && grep "^M d07/f03\$" out.one &&
	same_runs again checkout -d . proj
'

test_expect_success 'a damaged revision file stops both at the same place' '
	for f in $(seq -w 0 19); do rcs_file "$R/dmg/e$f" "e $f" || return 1; done &&
	printf "head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n1.1\ndate\t2001.01.01.00.00.00;\tauthor bob;\tstate Exp;\nbranches;\nnext\t;\n\n\ndesc\n@@\n\n\n1.1\nlog\n@x\n@\ntext\n@no end\n" \
		>"$R/dmg/e09,v" &&
	printf "head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n1.1\ndate\t2001.01.01.00.00.00;\tauthor bob;\tstate Exp;\nbranches;\nnext\t;\n\n\ndesc\n@@\n\n\n1.2\nlog\n@x\n@\ntext\n@other number\n@\n" \
		>"$R/dmg/e03,v" &&
	mv proj proj.keep &&
	same_runs dmg -d "$R" checkout dmg && test_cmp rc.one - <<-EOF &&
	1
	EOF
	grep "end of string in RCS file .*dmg/e09,v" err.many &&
	grep "^U dmg/e08\$" out.many && ! grep "^U dmg/e10" out.many &&
	test_path_is_missing dmg.many/dmg/e10 &&
	mv proj.keep proj
'

test_expect_success 'a checkout killed mid-way leaves no temporary and no lock' '
	text=$(seq -f "line %g of a longer text" 1 400) &&
	for d in $(seq -w 00 79); do
		for f in $(seq -w 00 29); do rcs_file "$R/big/b$d/h$f" "$text" || return 1; done
	done &&
	for sig in INT TERM; do
		killed= &&
		for try in 1 2 3 4 5; do
			rm -rf k && mkdir k &&
			# The clean-up runs in the handler: a signal that lands inside
			# the allocator can leave it waiting forever (the leak check at
			# exit takes the allocator lock too), so the run is bounded.
			{ (cd k && ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
				TRK_THREADS=$MAXT exec timeout -k 5 120 trk -Q checkout big >../kout 2>&1) & } &&
			pid=$! && n=0 &&
			while ! test -d k/big/b03 && test $n -lt 1000; do sleep 0.005; n=$((n + 1)); done &&
			kill -$sig $pid 2>/dev/null; wait $pid; rc=$?
			no_temps k && no_locks "$R" || return 1
			if test $rc -ne 0; then killed=$try; break; fi
		done
		echo "$sig: killed on try $killed" &&
		test -n "$killed" && ! test -d k/big/b79 || return 1
	done
'

test_done
