#!/bin/bash
# status: the exact layout, every classification with its message, journal
# replay, the dry run, the argument forms of the walk and their errors,
# byte order of names, -l, and directories of another root.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
mkdir -p "$R/TRKROOT" "$R/proj/sub" "$R/proj/Attic" src

# ci_rev FILE RCSFILE DATE AUTHOR MESSAGE [ci options]
ci_rev() {
	f=$1 v=$2 d=$3 w=$4 m=$5
	shift 5
	ci -q -d"$d" -w"$w" -m"$m" -t-"about $f" "$@" "$f" "$v" >/dev/null 2>&1 ||
		{ echo "ci failed for $v" >&2; return 1; }
}
# The entries-file time stamp of a file.
ts() {
	date -u -r "$1" '+%a %b %e %H:%M:%S %Y'
}
# wc DIR REPOSITORY: an empty working directory of the repository directory.
wc_dir() {
	mkdir -p "$1/TRK" && echo "$R" >"$1/TRK/Root" && echo "$2" >"$1/TRK/Repository" &&
		: >"$1/TRK/Entries"
}
# ent DIR NAME REV [options [tag]]: an entry whose time stamp matches the file.
ent() {
	echo "/$2/$3/$(ts "$1/$2")/$4/$5" >>"$1/TRK/Entries"
}

test_expect_success 'set up a repository with the RCS tools' '
	(cd src &&
	 printf "one\n" >f && ci_rev f "$R/proj/f,v" "2001/01/01 10:00:00" bob first -i &&
	 co -q -l "$R/proj/f,v" f && printf "one\ntwo\n" >f &&
	 ci_rev f "$R/proj/f,v" "2001/02/01 10:00:00" alice second &&
	 rcs -q -nREL:1.1 -nBR:1.2.0.2 "$R/proj/f,v" &&
	 for n in up mod patch merge lost rem inway B a _; do
		printf "%s\n" "$n" >$n && ci_rev $n "$R/proj/$n,v" "2001/01/01 10:00:00" bob "add $n" -i || return 1
	 done &&
	 for n in patch merge; do
		co -q -l "$R/proj/$n,v" $n && echo more >>$n &&
		ci_rev $n "$R/proj/$n,v" "2001/03/01 10:00:00" bob "more $n" || return 1
	 done &&
	 printf "gone\n" >gone && ci_rev gone "$R/proj/gone,v" "2001/01/01 10:00:00" bob gone -i &&
	 printf "g\n" >g && ci_rev g "$R/proj/sub/g,v" "2001/01/01 10:00:00" bob g -i)
'

test_expect_success 'a working directory written by hand' '
	wc_dir wc proj && wc_dir wc/sub proj/sub &&
	for n in f up mod merge patch lost rem B a _; do co -q -p "$R/proj/$n,v" >wc/$n 2>/dev/null || return 1; done &&
	co -q -p1.1 "$R/proj/patch,v" >wc/patch && co -q -p1.1 "$R/proj/merge,v" >wc/merge &&
	co -q -p "$R/proj/sub/g,v" >wc/sub/g &&
	for n in f up mod lost B a _; do ent wc $n 1.$(test $n = f && echo 2 || echo 1) || return 1; done &&
	ent wc patch 1.1 && ent wc merge 1.1 && ent wc/sub g 1.1 &&
	echo "D/sub////" >>wc/TRK/Entries &&
	echo more >>wc/mod && test_tick wc/mod && echo local >>wc/merge && test_tick wc/merge &&
	rm wc/lost && rm wc/rem && echo "/rem/-1.1/dummy timestamp//" >>wc/TRK/Entries &&
	echo new >wc/new && echo "/new/0/dummy timestamp//" >>wc/TRK/Entries &&
	echo "/gone2/1.1/$(ts wc/up)//" >>wc/TRK/Entries && cp -p wc/up wc/gone2
'

cat >expect.f <<\EOF
===================================================================
File: f                	Status: Up-to-date

   Working revision:	1.2	WHEN
   Repository revision:	1.2	REPO/proj/f,v
   Sticky Tag:		(none)
   Sticky Date:		(none)
   Sticky Options:	(none)

   Existing Tags:
	BR                       	(branch: 1.2.2)
	REL                      	(revision: 1.1)

EOF

test_expect_success 'status -v prints the exact layout with the tags' '
	sed -e "s|WHEN|$(ts wc/f)|" -e "s|REPO|$R|" expect.f >expect &&
	(cd wc && trk status -v f >../out 2>../err) &&
	test_cmp expect out && test ! -s err
'

test_expect_success 'every state has its word, and the walk goes in byte order' '
	(cd wc && trk status >../out 2>../err) &&
	grep "^File: " out >files &&
	cat >expect <<-\EOF &&
	File: B                	Status: Up-to-date
	File: _                	Status: Up-to-date
	File: a                	Status: Up-to-date
	File: f                	Status: Up-to-date
	File: gone2            	Status: Entry Invalid
	File: no file lost		Status: Needs Checkout
	File: merge            	Status: Needs Merge
	File: mod              	Status: Locally Modified
	File: new              	Status: Locally Added
	File: patch            	Status: Needs Patch
	File: no file rem		Status: Locally Removed
	File: up               	Status: Up-to-date
	File: g                	Status: Up-to-date
	EOF
	test_cmp expect files &&
	cat >expect <<-\EOF &&
	trk status: Examining .
	trk status: gone2 is no longer in the repository
	trk status: Examining sub
	EOF
	test_cmp expect err
'

test_expect_success 'a new file has no revision file and no sticky lines' '
	(cd wc && trk status new >../out) &&
	cat >expect <<-\EOF &&
	===================================================================
	File: new              	Status: Locally Added

	   Working revision:	New file!
	   Repository revision:	No revision control file
	   Sticky Tag:		(none)
	   Sticky Date:		(none)
	   Sticky Options:	(none)

	EOF
	test_cmp expect out
'

test_expect_success 'files without entries: unknown, nothing known, in the way' '
	(cd wc && echo junk >junk && printf "other\n" >inway &&
	 trk status junk nosuch inway >../out 2>../err) &&
	grep "^File: junk *	Status: Unknown" out &&
	grep "^File: no file nosuch		Status: Unknown" out &&
	grep "^File: inway *	Status: Unresolved Conflict" out &&
	grep "^   Working revision:	No entry for junk\$" out &&
	cat >expect <<-\EOF &&
	trk status: use `trk add'"'"' to create an entry for junk
	trk status: nothing known about nosuch
	trk status: move away inway; it is in the way
	EOF
	test_cmp expect err
'

test_expect_success 'a file without entry equal to its revision is registered' '
	(cd wc && co -q -p "$R/proj/inway,v" >inway && trk status inway >../out 2>../err) &&
	grep "Status: Needs Checkout" out && test ! -s err && grep "^/inway/1.1/" wc/TRK/Entries &&
	(cd wc && rm inway && sed "/^\/inway\//d" TRK/Entries >e && mv e TRK/Entries)
'

test_expect_success 'removed but still there, added but vanished, conflicts on merge' '
	mkdir w2 && wc_dir w2 proj &&
	co -q -p "$R/proj/up,v" >w2/up && echo "/up/-1.1/x//" >>w2/TRK/Entries &&
	echo "/nb/0/x//" >>w2/TRK/Entries &&
	co -q -p "$R/proj/mod,v" >w2/mod && echo x >>w2/mod &&
	echo "/mod/1.1/Result of merge+$(ts w2/mod)//" >>w2/TRK/Entries &&
	(cd w2 && trk status >../out 2>../err) &&
	grep "^File: up *	Status: Locally Removed" out &&
	grep "^File: no file nb		Status: Entry Invalid" out &&
	grep "^File: mod *	Status: File had conflicts on merge" out &&
	grep "^trk status: up should be removed and is still there\$" err &&
	grep "^trk status: warning: new-born nb has disappeared\$" err
'

test_expect_success 'a touched but unchanged file is up to date and its entry refreshed' '
	test_tick wc/up && (cd wc && trk status up >../out) &&
	grep "Status: Up-to-date" out && grep "^/up/1.1/$(ts wc/up)//" wc/TRK/Entries
'

test_expect_success '-n leaves every file untouched' '
	test_tick wc/up wc/a && cp -p wc/TRK/Entries entries.before &&
	(cd wc && trk -n status >../out 2>&1) &&
	test_cmp entries.before wc/TRK/Entries && test_path_is_missing wc/TRK/Entries.Log &&
	test_path_is_missing wc/TRK/Entries.Backup && ! ls "$R/proj" | grep "#trk"
'

test_expect_success 'the journal is replayed and folded into Entries' '
	co -q -p "$R/proj/gone,v" >wc/gone &&
	echo "A /gone/1.1/$(ts wc/gone)//" >wc/TRK/Entries.Log &&
	echo "R /gone2/1.1/x//" >>wc/TRK/Entries.Log &&
	(cd wc && rm gone2 && trk status gone gone2 >../out 2>../err) &&
	grep "^File: gone *	Status: Up-to-date" out &&
	grep "^File: no file gone2		Status: Unknown" out &&
	test_path_is_missing wc/TRK/Entries.Log && grep "^/gone/1.1/" wc/TRK/Entries &&
	! grep "^/gone2/" wc/TRK/Entries
'

test_expect_success '-l stays in the directory; -R goes down again' '
	(cd wc && trk status -l >../out 2>&1) && ! grep "File: g " out && ! grep Examining.sub out &&
	(cd wc && trk status -l -R >../out 2>&1) && grep "File: g " out
'

test_expect_success 'argument forms: a file below, a directory, and their errors' '
	(cd wc && trk status sub/g >../out 2>../err) &&
	grep "^File: g  " out && ! grep Examining err &&
	(cd wc && trk status sub >../out 2>../err) &&
	grep "^File: g  " out && grep "Examining sub" err &&
	(cd wc && test_must_fail trk status nosuch/f 2>../err) &&
	grep "^trk \[status aborted\]: no such directory .nosuch.\$" err &&
	(cd wc && trk status TRK TRK >../out 2>../err) &&
	cat >expect <<-\EOF &&
	trk status: warning: directory TRK specified in argument
	trk status: but TRK uses TRK for its own purposes; skipping TRK directory
	EOF
	test_cmp expect err
'

test_expect_success 'a missing name is a directory when the repository has one, else a file' '
	mkdir -p "$R/proj/newdir" && (cd wc && test_must_fail trk status newdir >../out 2>../err) &&
	! grep "File:" out && ! grep "nothing known" err &&
	grep "^trk status: Examining newdir\$" err &&
	grep "could not chdir to newdir" err &&
	(cd wc && trk status nothere >../out 2>../err) &&
	grep "nothing known about nothere" err && rmdir "$R/proj/newdir"
'

test_expect_success 'outside a working directory: its working subdirectories, or the fatal error' '
	mkdir top && cp -r wc top/w && (cd top && trk -d "$R" status >../out 2>../err) &&
	grep "Examining w\$" err && grep "File: up " out &&
	mkdir empty && (cd empty && test_must_fail trk -d "$R" status 2>../err) &&
	cat >expect <<-\EOF &&
	trk status: in directory .:
	trk [status aborted]: there is no version here; run '"'"'trk checkout'"'"' first
	EOF
	test_cmp expect err
'

test_expect_success 'an incomplete TRK directory is skipped with a warning' '
	mkdir -p wc/half/TRK && echo "D/half////" >>wc/TRK/Entries &&
	(cd wc && trk status >../out 2>../err) &&
	grep "^trk status: ignoring half (TRK/Repository missing)\$" err &&
	echo "$R" >wc/half/TRK/Root && echo proj >wc/half/TRK/Repository &&
	(cd wc && trk status >../out 2>../err) &&
	grep "^trk status: ignoring half (TRK/Entries missing)\$" err && rm -r wc/half &&
	sed "/^D\/half\//d" wc/TRK/Entries >e && mv e wc/TRK/Entries
'

test_expect_success 'a subdirectory of another root is served in a later pass' '
	R2=$TRASH_DIRECTORY/repo2 && mkdir -p "$R2/TRKROOT" "$R2/other" &&
	(cd src && echo o >o && ci_rev o "$R2/other/o,v" "2001/01/01 10:00:00" bob o -i) &&
	mkdir -p wc/x/TRK && echo "$R2" >wc/x/TRK/Root && echo other >wc/x/TRK/Repository &&
	co -q -p "$R2/other/o,v" >wc/x/o && echo "/o/1.1/$(ts wc/x/o)//" >wc/x/TRK/Entries &&
	echo "D/x////" >>wc/TRK/Entries &&
	(cd wc && trk status >../out 2>../err) &&
	grep -n "^File: " out >files &&
	test "$(tail -n 1 files | sed "s/:.*//")" -gt 1 && tail -n 1 files | grep "File: o " &&
	grep "Repository revision:	1.1	$R2/other/o,v" out &&
	test $(grep -c "File: up " out) = 1
'

test_done
