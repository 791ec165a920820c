#!/bin/bash
# update: new revisions, merges and conflicts, sticky tags and dates,
# new and empty directories, files gone on either side, -C, -p and -n,
# the time-stamp rule, and failures that must leave the working file alone.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
mkdir -p repo/TRKROOT repo/proj scratch

# Revisions are made with the RCS tools, one hour apart from 2020 on.
rcs_clock=0
# rcs_commit_file PATH FILE: a new revision of $R/PATH,v with the text of FILE.
rcs_commit_file() {
	rcs_clock=$((rcs_clock + 1))
	rcs_date=$(date -u -d "2020-01-01 00:00:00 UTC + $rcs_clock hour" "+%Y-%m-%d %H:%M:%S")
	(cd scratch && b=$(basename "$1") && rm -f "$b" &&
	 { ! test -f "$R/$1,v" || co -q -l "$R/$1,v"; } && cp "$2" "$b" &&
	 ci -q -t-file -m"change" -d"$rcs_date" -wjoe "$b" "$R/$1,v")
}
# rcs_commit PATH TEXT: the same with the text TEXT (printf).
rcs_commit() {
	printf "$2" >"$TRASH_DIRECTORY/text" && rcs_commit_file "$1" "$TRASH_DIRECTORY/text"
}
# mkwc DIR REPOS: a working directory made by hand, with no entries yet.
mkwc() {
	mkdir -p "$1/TRK" && echo "$R" >"$1/TRK/Root" && echo "$2" >"$1/TRK/Repository" &&
	: >"$1/TRK/Entries"
}

test_expect_success 'update fetches new files and new revisions with U' '
	rcs_commit proj/f "a\nb\nc\n" && rcs_commit proj/g "g1\n" &&
	mkwc wc proj && (cd wc && trk update >../out 2>../err) &&
	printf "U f\nU g\n" >expect && test_cmp expect out &&
	grep "Updating \\.\$" err &&
	grep "^/f/1.1/" wc/TRK/Entries && printf "a\nb\nc\n" >expect && test_cmp expect wc/f &&
	rcs_commit proj/g "g2\n" && (cd wc && trk update >../out 2>/dev/null) &&
	echo "U g" >expect && test_cmp expect out && echo g2 >expect && test_cmp expect wc/g &&
	grep "^/g/1.2/" wc/TRK/Entries
'

test_expect_success 'checked-out files get the revision time only when new, and are writable' '
	test -w wc/f &&
	test "$(date -u -r wc/f "+%Y-%m-%d %H")" = "2020-01-01 01"
'

test_expect_success 'an edit in the same second as an update is still a change' '
	rcs_commit proj/g "g3\n" && (cd wc && trk -q update && echo more >>g &&
	 trk update g >../out 2>/dev/null) &&
	echo "M g" >expect && test_cmp expect out
'

test_expect_success 'a clean merge reports M, keeps .#f.rev and records Result of merge' '
	(cd wc && printf "a\nb\nc\nbottom\n" >f && test_tick f) &&
	rcs_commit proj/f "top\na\nb\nc\n" &&
	(cd wc && trk update f >../out 2>../err) &&
	grep "^M f\$" out && grep "Merging differences between 1.1 and 1.2 into f" out &&
	printf "top\na\nb\nc\nbottom\n" >expect && test_cmp expect wc/f &&
	printf "a\nb\nc\nbottom\n" >expect && test_cmp expect wc/.#f.1.1 &&
	grep "^/f/1.2/Result of merge//" wc/TRK/Entries
'

test_expect_success 'a conflict reports C with markers, a backup and a conflict time stamp' '
	(cd wc && sed "s/^b\$/mine/" f >f.new && mv f.new f && test_tick f) &&
	rcs_commit proj/f "top\na\ntheirs\nc\n" &&
	(cd wc && trk update f >../out 2>../err) &&
	grep "^C f\$" out && grep "conflicts found in f" err &&
	cat >expect <<-\EOF &&
	top
	a
	<<<<<<< f
	mine
	=======
	theirs
	>>>>>>> 1.3
	c
	bottom
	EOF
	test_cmp expect wc/f && test_path_is_file wc/.#f.1.2 &&
	grep "^/f/1.3/Result of merge+[A-Z][a-z][a-z] .*//\$" wc/TRK/Entries
'

test_expect_success 'a conflict stays C until the markers are gone, then shows M' '
	(cd wc && test_must_fail trk update f >../out 2>/dev/null) && grep "^C f\$" out &&
	(cd wc && test_tick f && test_must_fail trk update f >../out 2>/dev/null) &&
	grep "^C f\$" out &&
	(cd wc && printf "top\na\nmine\nc\nbottom\n" >f && test_tick f &&
	 trk update f >../out 2>/dev/null) &&
	grep "^M f\$" out && grep "^/f/1.3/Result of merge//" wc/TRK/Entries
'

test_expect_success 'a merge that changes nothing says the file already contains the differences' '
	rcs_commit proj/h "h1\n" && (cd wc && trk -q update) &&
	rcs_commit proj/h "h1\nh2\n" && (cd wc && printf "h1\nh2\n" >h && test_tick h &&
	 trk update h >../out 2>/dev/null) &&
	grep "^h already contains the differences between 1.1 and 1.2\$" out &&
	! grep "^[MC] h" out
'

test_expect_success 'a binary file changed on both sides is replaced, the local one kept, C' '
	rcs_commit proj/b.bin "one\n" && rcs -q -kb "$R/proj/b.bin,v" &&
	(cd wc && trk -q update && echo local >b.bin && test_tick b.bin) &&
	rcs_commit proj/b.bin "two\n" &&
	(cd wc && trk update b.bin >../out 2>../err) &&
	grep "^C b.bin\$" out && grep "nonmergeable file needs merge" err &&
	echo two >expect && test_cmp expect wc/b.bin &&
	echo local >expect && test_cmp expect wc/.#b.bin.1.1
'

test_expect_success 'a lost file comes back with a warning' '
	rm wc/g && (cd wc && trk update >../out 2>../err) &&
	grep "warning: g was lost" err && grep "^U g\$" out && test_path_is_file wc/g
'

test_expect_success 'a file removed from the repository leaves the working directory' '
	rm "$R/proj/h,v" && (cd wc && trk update >../out 2>../err) &&
	grep "h is no longer in the repository" err &&
	test_path_is_missing wc/h && ! grep "^/h/" wc/TRK/Entries
'

test_expect_success 'unknown files are listed with ?' '
	echo x >wc/stray && (cd wc && trk update >../out 2>/dev/null) &&
	grep "^? stray\$" out && rm wc/stray
'

test_expect_success '-C replaces a modified file by a clean copy and keeps the old one' '
	(cd wc && echo dirty >>g && test_tick g && trk update -C g >../out 2>/dev/null) &&
	grep "^(Locally modified g moved to .#g.1.3)\$" out && grep "^U g\$" out &&
	echo g3 >expect && test_cmp expect wc/g &&
	printf "g3\ndirty\n" >expect && test_cmp expect wc/.#g.1.3
'

test_expect_success '-p writes the revision to standard output and changes nothing' '
	cp wc/TRK/Entries entries.before &&
	(cd wc && trk update -p -r 1.1 g >../out 2>../err) &&
	echo g1 >expect && test_cmp expect out &&
	grep "^Checking out g\$" err && grep "^VERS: 1.1\$" err &&
	test_cmp entries.before wc/TRK/Entries && test_path_is_missing wc/TRK/Tag
'

test_expect_success '-r sets a sticky tag in the entries and TRK/Tag; -A resets it' '
	mkdir "$R/sticky" && rcs_commit sticky/s "s1\n" && rcs_commit sticky/s "s2\n" &&
	rcs_commit sticky/s "s3\n" && rcs -q -nrel:1.1 -nnow:1.3 "$R/sticky/s,v" &&
	mkwc ws sticky && (cd ws && trk -q update && trk update -r rel >../out 2>/dev/null) &&
	grep "^U s\$" out && echo s1 >expect && test_cmp expect ws/s &&
	grep "^/s/1.1/.*/Trel\$" ws/TRK/Entries && echo Nrel >expect && test_cmp expect ws/TRK/Tag &&
	(cd ws && trk update -A >../out 2>/dev/null) &&
	grep "^U s\$" out && echo s3 >expect && test_cmp expect ws/s &&
	test_path_is_missing ws/TRK/Tag && ! grep "/Trel\$" ws/TRK/Entries
'

test_expect_success '-D sets a sticky date' '
	d=$(rlog -r1.2 "$R/sticky/s,v" | sed -n "s/^date: \([^;]*\);.*/\1/p" | tr / -) &&
	(cd ws && trk update -D "$d" >../out 2>/dev/null) &&
	grep "^U s\$" out && echo s2 >expect && test_cmp expect ws/s &&
	grep "^/s/1.2/.*/D[0-9.]*\$" ws/TRK/Entries && grep "^D[0-9.]*\$" ws/TRK/Tag &&
	(cd ws && trk -q update -A)
'

test_expect_success 'a tag that is already the entry revision only becomes sticky' '
	(cd ws && trk update -r now s >../out 2>/dev/null) &&
	! grep "s" out && grep "^/s/1.3/.*/Tnow\$" ws/TRK/Entries
'

test_expect_success '-d creates directories that exist only in the repository' '
	mkdir "$R/proj/sub" && rcs_commit proj/sub/s "s1\n" &&
	(cd wc && trk update >../out 2>/dev/null) && test_path_is_missing wc/sub &&
	(cd wc && trk update -d >../out 2>../err) &&
	grep "^U sub/s\$" out && grep "Updating sub\$" err &&
	test "$(cat wc/sub/TRK/Repository)" = proj/sub && grep "^D/sub////" wc/TRK/Entries
'

test_expect_success '-P prunes empty directories, not those with a pending removal' '
	mkdir "$R/proj/e1" "$R/proj/e2" && mkwc wc/e1 proj/e1 && mkwc wc/e2 proj/e2 &&
	rcs_commit proj/e2/gone "x\n" && echo "/gone/-1.1/dummy timestamp//" >wc/e2/TRK/Entries &&
	(cd wc && trk update -P >../out 2>../err) &&
	test_path_is_missing wc/e1 && test_path_is_dir wc/e2 && test_path_is_dir wc/sub &&
	grep "^R e2/gone\$" out && ! grep "^D/e1/" wc/TRK/Entries
'

test_expect_success 'TRK/Update.prog runs after the directory with its repository' '
	printf "#!/bin/sh\necho \"ran with \$1\" >\"$TRASH_DIRECTORY/prog.out\"\n" >uprog &&
	chmod +x uprog && echo "$TRASH_DIRECTORY/uprog" >wc/sub/TRK/Update.prog &&
	(cd wc && trk update >../out 2>/dev/null) &&
	grep "Executing .$TRASH_DIRECTORY/uprog $R/proj/sub." out &&
	echo "ran with $R/proj/sub" >expect && test_cmp expect prog.out &&
	rm wc/sub/TRK/Update.prog
'

snapshot() {
	(cd "$1" && find . -type f | sort | while read -r f; do
		printf "%s %s\n" "$(md5sum <"$f")" "$(stat -c %Y "$f")"; done)
}

test_expect_success '-n: update changes nothing in the working directory or the repository' '
	(cd wc && echo local >>g && test_tick g) && rcs_commit proj/g "g4\n" &&
	rcs_commit proj/f "new\n" && rm -f wc/sub/s &&
	snapshot wc >before.wc && snapshot repo >before.repo &&
	(cd wc && trk -n update >../out 2>../err) &&
	snapshot wc >after.wc && snapshot repo >after.repo &&
	test_cmp before.wc after.wc && test_cmp before.repo after.repo
'

test_expect_success 'a failed merge leaves the working file as it was' '
	mkwc wc2 proj && (cd wc2 && trk -q update g) && base=$(sed -n "s|^/g/\([^/]*\)/.*|\1|p" wc2/TRK/Entries) &&
	(cd wc2 && echo mine >>g && test_tick g) && cp wc2/g g.before &&
	rcs_commit proj/g "g5\n" && cp "$R/proj/g,v" g.good &&
	# Damage the edit script that rebuilds the merge base.
	sed "/^$base\$/,\$ s/^@d1 1\$/@d999 1/" g.good >"$R/proj/g,v" &&
	! cmp -s g.good "$R/proj/g,v" &&
	(cd wc2 && test_must_fail trk update g >../out 2>../err) &&
	test_cmp g.before wc2/g && grep "^/g/$base/" wc2/TRK/Entries &&
	cp g.good "$R/proj/g,v"
'

test_expect_success 'an interrupted checkout leaves the old file or the whole new one' '
	mkwc wc3 proj && (cd wc3 && trk -q update f) && cp wc3/f f.old &&
	head -c 30000000 /dev/zero | tr "\\0" "x" | fold -w 100 >big &&
	rcs_commit_file proj/f "$TRASH_DIRECTORY/big" &&
	for delay in 0.05 0.1 0.2 0.3; do
		(cd wc3 && timeout -s INT $delay trk update f >/dev/null 2>&1)
		if cmp -s wc3/f big; then break; fi
		test_cmp f.old wc3/f || return 1
		test_path_is_missing wc3/TRK/,,f || return 1
	done &&
	(cd wc3 && trk -q update f) && cmp wc3/f big
'

test_done
