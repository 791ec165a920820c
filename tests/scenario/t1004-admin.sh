#!/bin/bash
# admin: each option as rlog then shows it, revision deletion in every range
# form and its refusals, all-or-nothing per file, and the argument errors.
# Every revision file admin rewrites is read back whole.
. "$(dirname "$0")/lib.sh"
. "$TEST_DIRECTORY/revcheck.sh"

R=$TRASH_DIRECTORY/repo
export R

# rlog's revisions of a file, sorted, on one line.
revs() {
	rlog "$R/$1,v" | sed -n 's/^revision \([0-9.]*\).*/\1/p' | sort | tr '\n' ' '
}

test_expect_success 'setup: a trunk 1.1 to 1.5 with a branch off 1.3, and two more files' '
	mkdir -p "$R/TRKROOT" &&
	for i in 1 2 3 4 5; do put proj/f "f 1.$i" || return 1; done &&
	rcs -q -l1.3 "$R/proj/f,v" && printf "f branch 1\n" >ws/f && cp ws/f t1 &&
	ci -q -wtester -r1.3.2.1 -mb1 ws/f "$R/proj/f,v" && remember proj/f 1.3.2.1 t1 &&
	rcs -q -l1.3.2.1 "$R/proj/f,v" && printf "f branch 2\n" >ws/f && cp ws/f t2 &&
	ci -q -wtester -r1.3.2.2 -mb2 ws/f "$R/proj/f,v" && remember proj/f 1.3.2.2 t2 &&
	put proj/g g1 && put proj/g g2 && put proj/sub/h h1 &&
	trk -Q -d "$R" checkout proj &&
	cp "$R/proj/f,v" pristine-f &&
	verify_all
'

# Puts f back as it was made.
restore_f() {
	rm -f "$R/proj/f,v" && cp pristine-f "$R/proj/f,v"
}

test_expect_success 'admin reports each file and says done; -q says nothing' '
	(cd proj && trk admin -L f sub/h >../out) &&
	printf "RCS file: $R/proj/f,v\ndone\nRCS file: $R/proj/sub/h,v\ndone\n" >expect &&
	test_cmp expect out &&
	(cd proj && trk admin -q -L g >../out) && test_must_be_empty out &&
	(cd proj && trk admin -q -U >../out 2>../err) && test_must_be_empty out &&
	printf "trk admin: Administrating .\ntrk admin: Administrating sub\n" >expect &&
	test_cmp expect err &&
	rlog -h "$R/proj/sub/h,v" | grep "^locks:$" &&
	(cd proj && trk admin -q -L) && rlog -h "$R/proj/sub/h,v" | grep "^locks: strict$" &&
	verify_all
'

test_expect_success '-b sets, names and clears the default branch' '
	(cd proj && trk admin -q -b1.3.2 f) && rlog -h "$R/proj/f,v" | grep "^branch: 1.3.2$" &&
	(cd proj && trk admin -q -b f) && rlog -h "$R/proj/f,v" | grep "^branch:$" &&
	rcs -q -nfixes:1.3.0.4 -nonbranch:1.3.2 "$R/proj/f,v" &&
	(cd proj && trk admin -q -bonbranch f) && rlog -h "$R/proj/f,v" | grep "^branch: 1.3.2$" &&
	(cd proj && trk admin -q -bfixes f) && rlog -h "$R/proj/f,v" | grep "^branch: 1.3.4$" &&
	(cd proj && trk admin -q -b f) &&
	cp "$R/proj/f,v" before &&
	(cd proj && test_must_fail trk admin -q -bnope f 2>../err) &&
	grep "^trk admin: $R/proj/f,v: Symbolic name nope is undefined.$" err &&
	grep "^trk admin: cannot modify RCS file for .f.$" err &&
	cmp before "$R/proj/f,v" &&
	(cd proj && test_must_fail trk admin -q "-b1.3.2;x" f 2>../err) &&
	grep "invalid branch number .1.3.2;x." err && cmp before "$R/proj/f,v" &&
	restore_f && verify_all
'

test_expect_success '-c, -k, -L and -U' '
	(cd proj && trk admin -q "-c## " -kb -U f) &&
	grep "^comment	@## @;$" "$R/proj/f,v" &&
	rlog -h "$R/proj/f,v" >log && grep "^keyword substitution: b$" log && grep "^locks:$" log &&
	(cd proj && trk admin -q -kkv -L f) &&
	rlog -h "$R/proj/f,v" >log && grep "^keyword substitution: kv$" log &&
	grep "^locks: strict$" log &&
	verify_all
'

test_expect_success 'access lists: -a, -A, -e with names and alone' '
	(cd proj && trk admin -q "-aann,bob cy" f) &&
	printf "access list:\n\tann\n\tbob\n\tcy\n" >expect &&
	rlog -h "$R/proj/f,v" | sed -n "/^access list:/,/^symbolic/p" | sed "\$d" >actual &&
	test_cmp expect actual &&
	rcs -q -adee,ann "$R/proj/g,v" &&
	(cd proj && trk admin -q -A "$R/proj/g,v" -ebob f) &&
	printf "access list:\n\tann\n\tcy\n\tdee\n" >expect &&
	rlog -h "$R/proj/f,v" | sed -n "/^access list:/,/^symbolic/p" | sed "\$d" >actual &&
	test_cmp expect actual &&
	cp "$R/proj/f,v" before &&
	(cd proj && test_must_fail trk admin -q "-abad;name" f 2>../err) &&
	grep "invalid login name .bad;name." err && cmp before "$R/proj/f,v" &&
	(cd proj && test_must_fail trk admin -q -A "$R/proj/nosuch,v" f 2>../err) &&
	grep "cannot continue" err &&
	(cd proj && trk admin -q -e f) &&
	rlog -h "$R/proj/f,v" | grep -A1 "^access list:" | grep "^symbolic names:" &&
	verify_all
'

test_expect_success 'locks: -l and -u, with and without a revision' '
	(cd proj && trk admin -l1.2 -l1.3.2 f >../out) &&
	grep -x "1.2 locked" out && grep -x "1.3.2.2 locked" out &&
	rlog -h "$R/proj/f,v" | grep -x "	$TEST_USER: 1.2" &&
	(cd proj && test_must_fail trk admin -u f 2>../err) &&
	grep "multiple revisions locked by $TEST_USER; please specify one" err &&
	(cd proj && trk admin -u1.2 f >../out) && grep -x "1.2 unlocked" out &&
	(cd proj && trk admin -u f >../out) && grep -x "1.3.2.2 unlocked" out &&
	(cd proj && trk admin -l g >../out) && grep -x "1.2 locked" out &&
	(cd proj && test_must_fail trk admin -l1.9 g 2>../err) &&
	grep "revision 1.9 absent" err &&
	(cd proj && trk admin -q -u g) &&
	verify_all
'

test_expect_success 'tags: -n binds once, -N moves, a bare name deletes' '
	(cd proj && trk admin -q -nrel:1.3 -nhead: f) &&
	rlog -h "$R/proj/f,v" >log && grep -x "	rel: 1.3" log && grep -x "	head: 1.5" log &&
	cp "$R/proj/f,v" before &&
	(cd proj && test_must_fail trk admin -q -nrel:1.4 f 2>../err) &&
	grep "$R/proj/f,v: symbolic name rel already bound to 1.3" err && cmp before "$R/proj/f,v" &&
	(cd proj && trk admin -q -Nrel:1.4 -nbr:1.3.2 f) &&
	rlog -h "$R/proj/f,v" >log && grep -x "	rel: 1.4" log && grep -x "	br: 1.3.2" log &&
	(cd proj && trk admin -q -nrel f) && ! rlog -h "$R/proj/f,v" | grep "	rel:" &&
	cp "$R/proj/f,v" before &&
	(cd proj && test_must_fail trk admin -q -nrel f 2>../err) &&
	grep "Symbolic name rel is undefined." err &&
	(cd proj && test_must_fail trk admin -q -nx:nosuch f 2>../err) &&
	grep "tag .nosuch. does not exist" err &&
	(cd proj && test_must_fail trk admin -q -nx:1.9 f 2>../err) &&
	grep "revision .1.9. does not exist" err &&
	(cd proj && test_must_fail trk admin -q -n1x:1.2 f 2>../err) &&
	grep "tag .1x. must start with a letter" err && cmp before "$R/proj/f,v" &&
	(cd proj && trk admin -q -n "" f 2>../err) && grep -x "missing symbolic name after -n" err &&
	verify_all
'

test_expect_success 'log messages: -m replaces one; a name the file lacks changes nothing' '
	(cd proj && trk admin -q "-m1.2:a better message  " "-mbr:on the branch" f) &&
	rlog -r1.2 "$R/proj/f,v" | grep -x "a better message" &&
	rlog -r1.3.2.2 "$R/proj/f,v" | grep -x "on the branch" &&
	cp "$R/proj/f,v" before &&
	(cd proj && test_must_fail trk admin -q -mnosuch:x f 2>../err) &&
	grep "$R/proj/f,v: Symbolic name or revision nosuch is undefined" err &&
	(cd proj && test_must_fail trk admin -q -m1.9:x f 2>../err) &&
	grep "Symbolic name or revision 1.9 is undefined" err &&
	(cd proj && test_must_fail trk admin -q -m1.2 f 2>../err) &&
	grep "$R/proj/f,v: -m option lacks revision number" err &&
	cmp before "$R/proj/f,v" &&
	remember_co proj/f 1.2 && verify_all
'

test_expect_success 'states: -s on the head, a revision or a branch; nothing for an unknown one' '
	(cd proj && trk admin -q -sRel "-sStable:1.2" -sBr:br f) &&
	rlog "$R/proj/f,v" >log &&
	grep -A1 -x "revision 1.5" log | grep "state: Rel;" &&
	grep -A1 -x "revision 1.2" log | grep "state: Stable;" &&
	grep -A1 -x "revision 1.3.2.2" log | grep "state: Br;" &&
	cp "$R/proj/f,v" before &&
	(cd proj && test_must_fail trk admin -q -sX:nosuch f 2>../err) &&
	grep "Symbolic name or revision nosuch is undefined" err &&
	(cd proj && test_must_fail trk admin -q "-sa;b:1.2" f 2>../err) &&
	grep "invalid state .a;b." err &&
	(cd proj && test_must_fail trk admin -q "-sOK:1.2" -nrel f 2>../err) &&
	cmp before "$R/proj/f,v" &&
	verify_all
'

test_expect_success 'descriptions: -t-text, -t file, and standard input read once for every file' '
	(cd proj && trk admin -q "-t-plain text" f) &&
	rlog -t "$R/proj/f,v" | grep -A1 "^description:" | grep -x "plain text" &&
	printf "from a file\nsecond line\n" >descfile &&
	(cd proj && trk admin -q -t../descfile f) &&
	rlog -t "$R/proj/f,v" | sed -n "/^description:/,/^====/p" >actual &&
	printf "description:\nfrom a file\nsecond line\n=============================================================================\n" >expect &&
	test_cmp expect actual &&
	(cd proj && printf "typed in\n" | trk admin -q -t f g) &&
	rlog -t "$R/proj/f,v" | grep -A1 "^description:" | grep -x "typed in" &&
	rlog -t "$R/proj/g,v" | grep -A1 "^description:" | grep -x "typed in" &&
	(cd proj && test_must_fail trk admin -q -t../nosuch f 2>../err) &&
	grep "can.t stat ../nosuch" err &&
	verify_all
'

# range | revisions left (sorted) or a line of the error output
cat >ranges <<\EOF
1.2:1.3|can't remove branch point 1.3
1.4:|1.1 1.2 1.3 1.3.2.1 1.3.2.2 
1.4:1.5|1.1 1.2 1.3 1.3.2.1 1.3.2.2 
:1.2|1.3 1.3.2.1 1.3.2.2 1.4 1.5 
1.2|1.1 1.3 1.3.2.1 1.3.2.2 1.4 1.5 
1.1::1.3|1.1 1.3 1.3.2.1 1.3.2.2 1.4 1.5 
1.5::1.3|1.1 1.2 1.3 1.3.2.1 1.3.2.2 1.5 
1.3::1.5|1.1 1.2 1.3 1.3.2.1 1.3.2.2 1.5 
1.3.2.1:1.3.2.2|1.1 1.2 1.3 1.4 1.5 
1.3.2.2|1.1 1.2 1.3 1.3.2.1 1.4 1.5 
:1.3.2.1|1.1 1.2 1.3 1.3.2.2 1.4 1.5 
1.3.2.2:|1.1 1.2 1.3 1.3.2.1 1.4 1.5 
1.3.2|1.1 1.2 1.3 1.3.2.1 1.4 1.5 
1.3.2.1:1.4|invalid revision range 1.3.2.1:1.4
1.9|Revision 1.9 doesn't exist.
::|no valid revisions specified in `-o::' option
EOF

test_expect_success '-o in every range form, and the ranges it refuses' '
	while IFS="|" read -r range want; do
		restore_f &&
		if (cd proj && trk admin -q "-o$range" f >../out 2>../err); then
			got=$(revs proj/f) &&
			test "$got" = "$want" ||
			{ echo "-o$range left: $got; wanted: $want" >&2; return 1; }
			verify_all || { echo "after -o$range" >&2; return 1; }
		else
			grep -F -e "$want" err ||
			{ echo "-o$range: wanted $want" >&2; cat err >&2; return 1; }
			cmp pristine-f "$R/proj/f,v" || return 1
		fi
	done <ranges
'

test_expect_success '-o refuses locked and tagged revisions, and prints what it deletes' '
	restore_f && rcs -q -l1.4 "$R/proj/f,v" &&
	(cd proj && test_must_fail trk admin -q -o1.4 f 2>../err) &&
	grep "$R/proj/f,v: can.t remove locked revision 1.4" err &&
	restore_f && rcs -q -nrel:1.4 "$R/proj/f,v" &&
	(cd proj && test_must_fail trk admin -q -o1.3::1.5 f 2>../err) &&
	grep "cannot remove revision 1.4 because it has tags" err &&
	(cd proj && trk admin -o1.4:1.5 f >../out) &&
	printf "RCS file: $R/proj/f,v\ndeleting revision 1.5\ndeleting revision 1.4\ndone\n" >expect &&
	test_cmp expect out && rlog -h "$R/proj/f,v" | grep "^head: 1.3$" &&
	verify_all && restore_f
'

test_expect_success 'all or nothing per file: one failing option leaves the file as it was' '
	cp "$R/proj/f,v" before &&
	(cd proj && test_must_fail trk admin -q -nnew:1.2 -o1.1 -mnosuch:x f 2>../err) &&
	grep "cannot modify RCS file for .f." err && cmp before "$R/proj/f,v" &&
	(cd proj && echo n >n && trk -Q add n 2>/dev/null && trk admin -q -L n 2>../err) &&
	grep "cannot admin newly added file .n." err
'

# arguments | a line of the error output
cat >arg-errors <<\EOF
|Usage: trk admin rcs-options files...
-i f|the -i option to admin is not supported
-i f|run add or import to create an RCS file
-x f|the -x option has never done anything useful
-x f|RCS files in TRK always end in ,v
-z f|specify trk -H admin for usage information
-b1.2 -b1.3 f|duplicate 'b' option
-ca -cb f|duplicate 'c' option
-kb -kkv f|duplicate '-k' option
-o1.2 -o1.3 f|duplicate '-o' option
-t-a -t-b f|duplicate 't' option
-x f|specify trk -H admin for usage information
-U -L f|-U and -L are incompatible
-kzz f|invalid RCS keyword expansion mode
-o1.2 f g|while processing more than one file:
-o1.2 f g|attempt to specify a numeric revision
-l1.2 .|attempt to specify a numeric revision
-orel:1.2 f g|attempt to specify a numeric revision
-m1.2:x sub|attempt to specify a numeric revision
EOF

test_expect_success 'argument errors end the command before any file is touched' '
	cp "$R/proj/f,v" before &&
	while IFS="|" read -r args want; do
		(cd proj && test_must_fail trk admin $args >../out 2>../err) &&
		grep -F -x -e "trk admin: $want" -e "trk [admin aborted]: $want" -e "$want" err ||
		{ echo "trk admin $args: wanted: $want" >&2; cat err >&2; return 1; }
	done <arg-errors &&
	cmp before "$R/proj/f,v" &&
	(cd proj && trk admin -q -V4 -kkv f 2>../err) &&
	grep -x "trk admin: the .-V. option is obsolete" err
'

test_done
