#!/bin/bash
# Ignore rules and wrapper rules as update shows them: the default list,
# the repository's, the home directory's, the environment's, a directory's
# .trkignore and -I, "!" at each level; wrapper rules from each source,
# their precedence, the copy merge method and the messages for bad rules.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export TRKROOT

# unknown: the "?" lines of an update in wc, sorted, into ../unknown.
unknown() {
	(cd wc && trk update "$@" >../update.out 2>../update.err) &&
	sed -n "s/^? //p" update.out | sort >unknown
}

# expect_unknown NAME...: exactly these names are reported.
expect_unknown() {
	printf "%s\n" "$@" | sed "/^\$/d" | sort >expect && test_cmp expect unknown
}

test_expect_success 'setup: a repository made with ci and a checked-out working directory' '
	mkdir -p $R/TRKROOT &&
	rcs_put proj/f "f one" && rcs_put proj/m.doc "base" &&
	rcs_put proj/sub/s "s one" && rcs_put proj/sub/deep/d "d one" &&
	trk -q checkout -d wc proj &&
	grep "^/f/1.1/" wc/TRK/Entries && test_path_is_dir wc/sub/deep/TRK
'

test_expect_success 'the default list hides object files, core, backups and admin names' '
	(cd wc && mkdir junkdir &&
	 for n in foo.o core .#x.c.1.2 a~ TRK.adm RCS ,f,v x.bak x.orig x.rej lib.a \
	          lib.so m.obj m.exe _\$x x\$ trklog.1 .del-x \#auto tags TAGS \
	          foo.c Makefile .hidden o a.o.c; do
		: >"$n" || exit 1
	 done) &&
	unknown && expect_unknown foo.c Makefile .hidden o a.o.c junkdir
'

test_expect_success 'a subdirectory that is part of the working directory is not unknown' '
	! grep "^sub\$" unknown && ! grep "^deep\$" unknown &&
	(cd wc/sub && : >s.c && : >s.o) && unknown &&
	grep "^sub/s.c\$" unknown && ! grep "s.o" unknown
'

test_expect_success 'the repository trkignore adds patterns for every user' '
	echo "*.c Makefile" >$R/TRKROOT/trkignore && unknown &&
	expect_unknown .hidden o junkdir &&
	rm $R/TRKROOT/trkignore
'

test_expect_success '~/.trkignore adds patterns, one or many per line' '
	printf "*.c\n.hidden o\n" >"$HOME/.trkignore" && unknown &&
	expect_unknown Makefile junkdir &&
	rm "$HOME/.trkignore"
'

test_expect_success 'TRKIGNORE adds patterns from the environment' '
	TRKIGNORE="junkdir *.c" unknown && expect_unknown Makefile .hidden o
'

test_expect_success '-I adds patterns for one command' '
	unknown -I Makefile -I "o .hidden" && expect_unknown foo.c a.o.c junkdir sub/s.c
'

test_expect_success 'TRKIGNORE="!" empties the list: the default patterns no longer apply' '
	TRKIGNORE="!" unknown &&
	grep "^foo.o\$" unknown && grep "^core\$" unknown && grep "^a~\$" unknown &&
	grep "^sub/s.o\$" unknown && ! grep "^sub\$" unknown
'

test_expect_success '"!" drops what came before it, not what comes after' '
	echo "*.c" >$R/TRKROOT/trkignore &&
	printf "!\nMakefile\n" >"$HOME/.trkignore" && unknown &&
	grep "^foo.c\$" unknown && grep "^foo.o\$" unknown && ! grep "^Makefile\$" unknown &&
	TRKIGNORE="! .hidden" unknown &&
	grep "^Makefile\$" unknown && grep "^core\$" unknown && ! grep "^.hidden\$" unknown &&
	unknown -I ! && grep "^Makefile\$" unknown && grep "^sub/s.o\$" unknown &&
	rm $R/TRKROOT/trkignore "$HOME/.trkignore"
'

test_expect_success 'a "*" outside a directory file empties the list and then ignores everything' '
	unknown -I "*" && expect_unknown
'

test_expect_success 'a directory .trkignore applies to that directory only' '
	echo "*.txt" >wc/sub/.trkignore &&
	(cd wc && : >top.txt && : >sub/s.txt && : >sub/deep/d.txt) && unknown &&
	grep "^top.txt\$" unknown && ! grep "^sub/s.txt\$" unknown &&
	grep "^sub/deep/d.txt\$" unknown && grep "^sub/.trkignore\$" unknown
'

test_expect_success 'a directory "!" resets the list for that directory only' '
	printf "!\n*.txt\n" >wc/sub/.trkignore && unknown &&
	grep "^sub/s.o\$" unknown && ! grep "^sub/s.txt\$" unknown &&
	! grep "^sub/deep\$" unknown &&
	! grep "^foo.o\$" unknown && ! grep "^sub/deep/d.o\$" unknown &&
	(cd wc/sub/deep && : >d.o) && unknown &&
	! grep "^sub/deep/d.o\$" unknown && grep "^sub/deep/d.txt\$" unknown &&
	rm wc/sub/.trkignore wc/sub/deep/d.o
'

test_expect_success 'a directory "*" is just a pattern: the directory reports nothing' '
	echo "*" >wc/sub/.trkignore && unknown &&
	! grep "^sub/[^/]*\$" unknown && grep "^foo.c\$" unknown && grep "^sub/deep/d.txt\$" unknown &&
	rm wc/sub/.trkignore
'

test_expect_success 'an unreadable ignore file is a warning, not a failure' '
	mkdir "$HOME/.trkignore" && unknown &&
	grep "cannot read .*\.trkignore" update.err && grep "^foo.c\$" unknown &&
	rmdir "$HOME/.trkignore"
'

# Wrapper rules: "-m 'COPY'" makes update copy the repository's revision
# over a file changed on both sides instead of merging.
#
# copy_conflict FILE [OPTION...]: changes FILE in wc and in the repository, updates it,
# and leaves update's output in update.out/update.err.
copy_conflict() {
	wrap_round=$(($(cat "$TRASH_DIRECTORY/round" 2>/dev/null || echo 0) + 1)) &&
	echo $wrap_round >"$TRASH_DIRECTORY/round" &&
	(cd wc && rm -f "$1" && trk -q update "$1" >/dev/null 2>&1 &&
	 echo "mine $wrap_round" >>"$1" &&
	 test_tick "$1") &&
	rcs_put "proj/$1" "theirs $wrap_round" &&
	(cd wc && trk update "${@:2}" "$1" >../update.out 2>../update.err)
}
# was_copied FILE: update replaced FILE instead of merging it.
was_copied() {
	grep "^C $1\$" update.out && grep "nonmergeable file needs merge" update.err &&
	grep "file from working directory is now in .#$1\." update.err &&
	echo "theirs $wrap_round" >expect && test_cmp expect "wc/$1"
}
# was_merged FILE: update merged FILE.
was_merged() {
	! grep "nonmergeable" update.err && grep "Merging differences" update.out
}

test_expect_success 'without a wrapper rule, a file changed on both sides is merged' '
	copy_conflict m.doc && was_merged m.doc
'

test_expect_success 'TRKROOT/trkwrappers: -m COPY copies instead of merging' '
	echo "*.doc -m '"'"'COPY'"'"'" >$R/TRKROOT/trkwrappers &&
	copy_conflict m.doc && was_copied m.doc
'

test_expect_success 'the repository rule comes before the home directory rule' '
	echo "*.doc -m '"'"'MERGE'"'"'" >"$HOME/.trkwrappers" &&
	copy_conflict m.doc && was_copied m.doc &&
	rm $R/TRKROOT/trkwrappers && copy_conflict m.doc && was_merged m.doc
'

test_expect_success '~/.trkwrappers and TRKWRAPPERS, in that order' '
	echo "*.doc -k '"'"'b'"'"' -m '"'"'copy'"'"'" >"$HOME/.trkwrappers" &&
	copy_conflict m.doc && was_copied m.doc &&
	echo "*.doc -m '"'"'MERGE'"'"'" >"$HOME/.trkwrappers" &&
	TRKWRAPPERS="*.doc -m '"'"'COPY'"'"'" copy_conflict m.doc && was_merged m.doc &&
	rm "$HOME/.trkwrappers" &&
	TRKWRAPPERS="*.doc -m '"'"'COPY'"'"'" copy_conflict m.doc && was_copied m.doc
'

test_expect_success '-W adds a rule for one command; other names are not affected' '
	copy_conflict m.doc -W "*.doc -m '"'"'COPY'"'"'" && was_copied m.doc &&
	copy_conflict f -W "*.doc -m '"'"'COPY'"'"'" && was_merged f
'

test_expect_success 'comment lines, empty options and unknown letters are ignored' '
	printf "# *.doc -m '"'"'COPY'"'"'\n*.doc -x '"'"'y'"'"' -m '"'"''"'"' -k '"'"'b'"'"'\n" \
		>"$HOME/.trkwrappers" &&
	copy_conflict m.doc && was_merged m.doc &&
	echo "*.doc -x '"'"'y'"'"' -m '"'"'COPY'"'"'" >"$HOME/.trkwrappers" &&
	copy_conflict m.doc && was_copied m.doc &&
	rm "$HOME/.trkwrappers"
'

test_expect_success '-t and -f rules are refused from every source' '
	msg="-t/-f wrappers not supported by this version of TRK" &&
	echo "*.c -t '"'"'tofilter %s'"'"'" >$R/TRKROOT/trkwrappers &&
	(cd wc && test_must_fail trk update f) >out 2>&1 && grep -- "$msg" out &&
	rm $R/TRKROOT/trkwrappers &&
	echo "*.c -f '"'"'fromfilter'"'"'" >"$HOME/.trkwrappers" &&
	(cd wc && test_must_fail trk update f) >out 2>&1 && grep -- "$msg" out &&
	rm "$HOME/.trkwrappers" &&
	(cd wc && TRKWRAPPERS="*.c -t '"'"'x'"'"'" test_must_fail trk update f) >out 2>&1 &&
	grep -- "$msg" out &&
	(cd wc && test_must_fail trk update -W "*.c -f '"'"'x'"'"'" f) >out 2>&1 &&
	grep -- "$msg" out && grep "aborted" out
'

test_expect_success 'an unreadable wrapper file is a warning' '
	mkdir "$HOME/.trkwrappers" && { (cd wc && trk -q update f >../out 2>&1); true; } &&
	grep "cannot read .*\.trkwrappers" out &&
	rmdir "$HOME/.trkwrappers"
'

# A directory's .trkwrappers applies to that directory's own files, and to
# no other directory: not its parent, not a sibling, not its subdirectory.
#
# conflicts FILE...: each FILE changed in wc and in the repository.
conflicts() {
	wrap_round=$(($(cat "$TRASH_DIRECTORY/round" 2>/dev/null || echo 0) + 1)) &&
	echo $wrap_round >"$TRASH_DIRECTORY/round" &&
	for f in "$@"; do
		(cd wc && rm -f "$f" && trk -q update "$f" >/dev/null 2>&1 &&
		 echo "mine $wrap_round" >>"$f" && test_tick "$f") &&
		rcs_put "proj/$f" "theirs $wrap_round" || return 1
	done
}
# copied FILE / merged FILE: what the last update did to FILE.
copied() {
	grep "revision [0-9.]* from repository is now in $1\$" update.err &&
	echo "theirs $wrap_round" >expect && test_cmp expect "wc/$1"
}
merged() {
	! grep "from repository is now in $1\$" update.err &&
	grep "^mine $wrap_round\$" "wc/$1" && grep "^theirs $wrap_round\$" "wc/$1"
}
# update_wc [ARG...]: an update in wc, output in update.out/update.err; the
# status is 1 when a merge left conflicts.
update_wc() {
	(cd wc && trk update "$@" >../update.out 2>../update.err; test $? -le 1)
}

test_expect_success 'setup: .doc files in a subdirectory, its subdirectory and a sibling' '
	rcs_put proj/sub/n.doc "base" && rcs_put proj/sub/deep/q.doc "base" &&
	rcs_put proj/tools/p.doc "base" && (cd wc && trk -q update -d sub tools) &&
	test_path_is_file wc/sub/n.doc && test_path_is_file wc/tools/p.doc
'

test_expect_success 'a directory .trkwrappers applies to its own files, not its subdirectory' '
	echo "*.doc -m '"'"'COPY'"'"'" >wc/.trkwrappers &&
	conflicts m.doc sub/n.doc && update_wc &&
	copied m.doc && merged sub/n.doc &&
	conflicts m.doc sub/n.doc && update_wc sub/n.doc m.doc &&
	copied m.doc && merged sub/n.doc &&
	rm wc/.trkwrappers
'

test_expect_success 'a subdirectory rule reaches neither its parent, nor a sibling, nor below' '
	echo "*.doc -m '"'"'COPY'"'"'" >wc/sub/.trkwrappers &&
	conflicts m.doc sub/n.doc sub/deep/q.doc tools/p.doc && update_wc &&
	copied sub/n.doc &&
	merged m.doc && merged sub/deep/q.doc && merged tools/p.doc &&
	conflicts m.doc sub/n.doc tools/p.doc && update_wc tools/p.doc sub/n.doc m.doc &&
	copied sub/n.doc && merged m.doc && merged tools/p.doc &&
	rm wc/sub/.trkwrappers
'

test_expect_success 'a permanent rule still comes before a directory rule' '
	echo "*.doc -m '"'"'COPY'"'"'" >wc/sub/.trkwrappers &&
	conflicts sub/n.doc && update_wc -W "*.doc -m '"'"'MERGE'"'"'" && merged sub/n.doc &&
	rm wc/sub/.trkwrappers
'

test_expect_success 'checkout of a file whose revision file says -kb records -kb' '
	printf "\001\002\n" >ws/bin.gif && ci -q -t-desc -m"binary" -wtester ws/bin.gif $R/proj/bin.gif,v &&
	rcs -q -kb $R/proj/bin.gif,v &&
	(cd wc && trk -q update bin.gif) && grep "^/bin.gif/1.1/.*/-kb/\$" wc/TRK/Entries &&
	grep "^/f/[0-9.]*/[^/]*//\$" wc/TRK/Entries
'

test_done
