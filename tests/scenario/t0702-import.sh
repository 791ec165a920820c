#!/bin/bash
# import: a first import of a tree (subdirectories, a link, ignored names,
# binary files by wrapper rule), the RCS tools reading back every revision,
# re-imports unchanged, changed on an untouched trunk, against a trunk that
# moved on and into the Attic, the options, and every error and usage.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export TRKROOT

# listing FILE: the letter lines of an import's output, sorted.
letters() {
	grep "^[NUCIL] " "$1" | LC_ALL=C sort
}

# revs FILE,v: the revision numbers rlog lists, in its order.
revs() {
	rlog "$1" | sed -n "s/^revision \([0-9.]*\).*/\1/p" | tr "\n" " "
}

test_expect_success 'setup: a repository and a vendor tree' '
	trk init &&
	mkdir -p vendor/sub/deep vendor/docs &&
	printf "int main(void) { return 0; } /* me@host */\n" >vendor/main.c &&
	printf "#!/bin/sh\necho run\n" >vendor/run.sh && chmod 755 vendor/run.sh &&
	printf "all:\n\tcc main.c\n" >vendor/Makefile &&
	printf "\000\001\002@\377binary\n" >vendor/logo.gif &&
	printf "\000raw data\n" >vendor/sub/blob.dat &&
	printf "deep text\n" >vendor/sub/deep/d.txt &&
	printf ".TH X 1\n" >vendor/docs/x.1 &&
	: >vendor/main.o && : >vendor/core && : >vendor/notes.tmp &&
	printf "skipme\n" >vendor/sub/.trkignore && : >vendor/sub/skipme &&
	printf "*.dat -k '"'"'b'"'"'\n" >vendor/sub/.trkwrappers &&
	ln -s main.c vendor/link.c
'

test_expect_success 'first import: N for each file, I for ignored names, L for the link' '
	(cd vendor && test_expect_code 1 trk import -m "vendor drop 1" -I "*.tmp" \
		-W "*.gif -k '"'"'b'"'"'" proj VENDOR R1 >../out 2>../err) &&
	cat >expect <<-\EOF &&
	I proj/core
	I proj/main.o
	I proj/notes.tmp
	I proj/sub/skipme
	L proj/link.c
	N proj/Makefile
	N proj/docs/x.1
	N proj/logo.gif
	N proj/main.c
	N proj/run.sh
	N proj/sub/.trkignore
	N proj/sub/.trkwrappers
	N proj/sub/blob.dat
	N proj/sub/deep/d.txt
	EOF
	letters out >actual && test_cmp expect actual &&
	tail -3 out >actual && printf "\nNo conflicts created by this import\n\n" >expect &&
	test_cmp expect actual &&
	grep -c "^trk import: Importing $R/proj/" err >count && echo 3 >expect && test_cmp expect count &&
	grep "^trk import: Importing $R/proj/sub/deep\$" err &&
	test_path_is_missing "$R/proj/link.c,v" && test_path_is_missing "$R/proj/main.o,v"
'

test_expect_success 'the RCS tools read every file back: 1.1 and 1.1.1.1 hold the text' '
	for f in Makefile docs/x.1 logo.gif main.c run.sh sub/blob.dat sub/deep/d.txt; do
		rlog "$R/proj/$f,v" >log &&
		grep "^head: 1.1\$" log && grep "^branch: 1.1.1\$" log &&
		grep "^	R1: 1.1.1.1\$" log && grep "^	VENDOR: 1.1.1\$" log &&
		test "$(revs "$R/proj/$f,v")" = "1.1 1.1.1.1 " &&
		co -q -p -r1.1 "$R/proj/$f,v" >text && cmp text "vendor/$f" &&
		co -q -p -r1.1.1.1 "$R/proj/$f,v" >text && cmp text "vendor/$f" ||
		{ echo "bad: $f"; return 1; }
	done &&
	rlog -r1.1 "$R/proj/main.c,v" | grep "^Initial revision\$" &&
	rlog -r1.1.1.1 "$R/proj/main.c,v" | grep "^vendor drop 1\$"
'

test_expect_success 'comment leaders, keyword modes and modes of the new files' '
	grep "^comment  @ \* @;\$" "$R/proj/main.c,v" &&
	grep "^comment  @# @;\$" "$R/proj/Makefile,v" &&
	grep -F "comment  @.\\\" @;" "$R/proj/docs/x.1,v" &&
	grep "^expand   @b@;\$" "$R/proj/logo.gif,v" &&
	grep "^expand   @b@;\$" "$R/proj/sub/blob.dat,v" &&
	! grep "^expand" "$R/proj/main.c,v" &&
	test "$(stat -c %a "$R/proj/run.sh,v")" = 555 &&
	test "$(stat -c %a "$R/proj/main.c,v")" = 444 &&
	! find "$R" -name ",*" | grep . && ! find "$R" -name "#trk*" | grep .
'

test_expect_success 'a checkout gives back the imported tree' '
	trk -q checkout -d wc proj &&
	for f in Makefile docs/x.1 logo.gif main.c run.sh sub/blob.dat sub/deep/d.txt; do
		cmp "vendor/$f" "wc/$f" || return 1
	done &&
	grep "^/logo.gif/1.1.1.1/.*/-kb/" wc/TRK/Entries
'

test_expect_success 'a re-import of the unchanged tree only adds the tags (U)' '
	cp "$R/proj/main.c,v" before,v &&
	(cd vendor && rm -f link.c notes.tmp && trk import -m "same again" proj VENDOR R2 >../out 2>&1) &&
	letters out | grep -v "^I " >actual &&
	grep -c "^U " actual >count && echo 9 >expect && test_cmp expect count &&
	! grep "^[NC] " out &&
	test "$(revs "$R/proj/main.c,v")" = "1.1 1.1.1.1 " &&
	rlog "$R/proj/main.c,v" | grep "^	R2: 1.1.1.1\$" &&
	co -q -p -r1.1.1.1 before,v >expect && co -q -p -r1.1.1.1 "$R/proj/main.c,v" >actual &&
	test_cmp expect actual
'

test_expect_success 'a changed file on an untouched trunk gets the next vendor revision (U)' '
	printf "int main(void) { return 1; }\n" >vendor/main.c &&
	echo "new in drop 3" >vendor/sub/added.h &&
	(cd vendor && trk import -m "vendor drop 3" proj VENDOR R3 >../out 2>&1) &&
	grep "^U proj/main.c\$" out && ! grep "^C " out &&
	grep "^N proj/sub/added.h\$" out &&
	co -q -p -r1.1.1.1 "$R/proj/sub/added.h,v" >text && test_cmp vendor/sub/added.h text &&
	rlog "$R/proj/sub/added.h,v" | grep "^	R3: 1.1.1.1\$" &&
	! find "$R" -name ",*" | grep . && ! find "$R" -name "#trk*" | grep . &&
	grep "^No conflicts created by this import\$" out &&
	test "$(revs "$R/proj/main.c,v")" = "1.1 1.1.1.2 1.1.1.1 " &&
	rlog "$R/proj/main.c,v" | grep "^	R3: 1.1.1.2\$" &&
	rlog "$R/proj/Makefile,v" | grep "^	R3: 1.1.1.1\$" &&
	co -q -p -r1.1.1.2 "$R/proj/main.c,v" >text && test_cmp vendor/main.c text &&
	(cd wc && trk -q update && test_cmp ../vendor/main.c main.c)
'

test_expect_success 'against a trunk that moved on: C, the count and the merge advice' '
	rcs -q -b "$R/proj/Makefile,v" && rcs -q -l1.1 "$R/proj/Makefile,v" &&
	mkdir ws && printf "all:\n\tcc -O2 main.c\n" >ws/Makefile &&
	cp ws/Makefile trunk.Makefile &&
	ci -q -r1.2 -m"local change" ws/Makefile "$R/proj/Makefile,v" &&
	printf "all:\n\tcc -g main.c\n" >vendor/Makefile &&
	(cd vendor && trk import -m "vendor drop 4" proj VENDOR R4 >../out 2>&1) &&
	grep "^C proj/Makefile\$" out &&
	tail -6 out >actual &&
	printf "\n1 conflicts created by this import.\nUse the following command to help the merge:\n\n\ttrk checkout -jVENDOR:yesterday -jVENDOR proj\n\n" >expect &&
	test_cmp expect actual &&
	test "$(revs "$R/proj/Makefile,v")" = "1.2 1.1 1.1.1.2 1.1.1.1 " &&
	co -q -p -r1.1.1.2 "$R/proj/Makefile,v" >text && test_cmp vendor/Makefile text &&
	co -q -p "$R/proj/Makefile,v" >text && test_cmp trunk.Makefile text
'

test_expect_success 'the merge advice names the root given with -d' '
	printf "all:\n\tcc -g -O main.c\n" >vendor/Makefile &&
	(cd vendor && trk -d "$R" import -m "drop 5" proj VENDOR R5 >../out 2>&1) &&
	grep "^	trk -d $R checkout -jVENDOR:yesterday -jVENDOR proj\$" out
'

test_expect_success 'a file living in the Attic is updated there, with C' '
	mkdir "$R/proj/Attic" && mv "$R/proj/run.sh,v" "$R/proj/Attic/run.sh,v" &&
	printf "#!/bin/sh\necho run twice\n" >vendor/run.sh &&
	(cd vendor && trk import -m "drop 6" proj VENDOR R6 >../out 2>&1) &&
	grep "^C proj/run.sh\$" out && test_path_is_missing "$R/proj/run.sh,v" &&
	co -q -p -r1.1.1.2 "$R/proj/Attic/run.sh,v" >text && test_cmp vendor/run.sh text &&
	grep "^1 conflicts created by this import.\$" out
'

test_expect_success '-d dates revisions by the files, -k sets the mode, -b picks the branch' '
	mkdir v2 && echo one >v2/a.txt && echo two >v2/b.txt &&
	touch -d "2011-02-03 04:05:06 UTC" v2/a.txt &&
	(cd v2 && trk -Q import -d -k o -b 1.1.3 -m "other vendor" other OV O1) &&
	rlog "$R/other/a.txt,v" >log &&
	grep "^branch: 1.1.3\$" log && grep "^	OV: 1.1.3\$" log && grep "^	O1: 1.1.3.1\$" log &&
	grep "^date: 2011/02/03 04:05:06;" log &&
	test "$(revs "$R/other/a.txt,v")" = "1.1 1.1.3.1 " &&
	grep "^expand   @o@;\$" "$R/other/b.txt,v"
'

test_expect_success 'quiet: -q drops the Importing lines, -Q the letters too' '
	mkdir -p v3/d && echo x >v3/d/x &&
	(cd v3 && trk -q import -m q q1 V R >../out 2>../err) &&
	grep "^N q1/d/x\$" out && test_must_be_empty err &&
	(cd v3 && trk -Q import -m q q2 V R >../out 2>../err) &&
	test_must_be_empty out && test_must_be_empty err &&
	test_path_is_file "$R/q2/d/x,v"
'

test_expect_success 'a dry run writes nothing' '
	(cd v3 && trk -n import -m n dry V R >../out) &&
	grep "^N dry/d/x\$" out && test_path_is_missing "$R/dry"
'

test_expect_success 'names with a newline or a tab, and special files, are refused; the rest goes in' '
	mkdir v4 && echo ok >v4/good && echo bad >"v4/new
line" && echo bad >"v4/tab	name" && mkfifo v4/fifo &&
	(cd v4 && test_expect_code 1 timeout 20 trk import -m odd odd V R >../out 2>../err) &&
	grep "^N odd/good\$" out &&
	grep "ERROR: cannot import fifo: not a regular file, directory or link" err &&
	test $(grep -c "its name holds a newline or a tab" err) = 2 &&
	(cd "$R/odd" && ls -A) >actual && echo "good,v" >expect && test_cmp expect actual
'

test_expect_success 'a file where the repository has a directory name is an error' '
	mkdir -p v5/sub && echo s >v5/sub/s && mkdir "$R/clash" && : >"$R/clash/sub,v" &&
	(cd v5 && test_expect_code 1 trk import -m c clash V R >../out 2>../err) &&
	grep "ERROR: $R/clash/sub is a file, should be a directory!" err
'

test_expect_success 'import waits for a lock on a directory it changes' '
	mkdir -p v6 && echo a >v6/a && mkdir -p "$R/locked" &&
	: >"$R/locked/#trk.rfl.otherhost.1" &&
	(cd v6 && exec trk import -m l locked V R >../out 2>../err) &
	pid=$! &&
	for i in $(seq 1 100); do grep -q "waiting for" err && break; sleep 0.1; done &&
	grep "waiting for .*lock in $R/locked\$" err &&
	test_path_is_missing "$R/locked/a,v" &&
	kill -TERM $pid; wait $pid; rm -f "$R/locked/#trk.rfl.otherhost.1" &&
	! ls -A "$R/locked" | grep -v "^a,v\$" | grep .
'

test_expect_success 'option and argument errors' '
	(cd v3 &&
	 test_must_fail trk import -m x -b 1.1 p V R 2>../err) &&
	grep "Only branches with two dots are supported: 1.1\$" err &&
	(cd v3 && test_must_fail trk import -m x -b 1.1.1.1 p V R 2>../err) &&
	grep "Only branches with two dots are supported: 1.1.1.1\$" err &&
	(cd v3 && test_must_fail trk import -m x -b 1.x.1 p V R 2>../err) &&
	grep "1.x.1 is not a numeric branch\$" err &&
	(cd v3 && test_must_fail trk import -m x -b 1..1 p V R 2>../err) &&
	grep "1..1 is not a numeric branch\$" err &&
	for d in /abs ../up a/../b a/..; do
		(cd v3 && test_must_fail trk import -m x "$d" V R 2>../err) &&
		grep "directory $d not relative within the repository\$" err || return 1
	done &&
	(cd v3 && test_must_fail trk import -m x p V V 2>../err) &&
	grep "tag .V'"'"' was specified more than once\$" err &&
	(cd v3 && test_must_fail trk import -m x p V R1 R1 2>../err) &&
	grep "tag .R1'"'"' was specified more than once\$" err &&
	(cd v3 && test_must_fail trk import -m x p 1V R 2>../err) &&
	grep "tag .1V'"'"' must start with a letter\$" err &&
	(cd v3 && test_must_fail trk import -m x p V "R:1" 2>../err) &&
	grep "must not contain the characters" err &&
	(cd v3 && test_must_fail trk import -q -m x p V R 2>../err) &&
	grep "\-q or -Q must be specified before \"import\"" err &&
	(cd v3 && test_must_fail trk import -k zz -m x p V R 2>../err) &&
	grep "invalid RCS keyword expansion mode" err &&
	(cd v3 && test_must_fail trk import -W "*.c -t '"'"'x'"'"'" -m x p V R 2>../err) &&
	grep "\-t/-f wrappers not supported" err &&
	test_path_is_missing "$R/p"
'

test_expect_success 'usage: too few arguments, an unknown option, -H' '
	(cd v3 && test_expect_code 1 trk import -m x p V 2>../err) &&
	head -1 err >actual &&
	echo "Usage: trk import [-d] [-k subst] [-I ign] [-m msg] [-b branch]" >expect &&
	test_cmp expect actual && grep "^    \[-W spec\] repository vendor-tag release-tags...\$" err &&
	(cd v3 && test_expect_code 1 trk import -z p V R 2>../err) && grep "^Usage: trk import" err &&
	test_expect_code 1 trk -H import 2>err && grep "^	-W spec	Wrappers specification line.\$" err
'

test_done
