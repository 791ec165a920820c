#!/bin/bash
# checkout of damaged revision files: the damage shows only in the passes
# that run after the first one, and must end in one clean message that
# names the file, with exit status 1 and no working file.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRKROOT=$R
export TRKROOT

# damaged_checkout NAME REV MESSAGE: checkout of proj/NAME (at REV, or the
# head if REV is empty) fails with exactly MESSAGE about proj/NAME,v.
damaged_checkout() {
	rm -rf proj &&
	test_expect_code 1 trk -Q checkout ${2:+-r "$2"} "proj/$1" >out 2>err &&
	echo "trk [checkout aborted]: $3 $R/proj/$1,v" >expect &&
	test_cmp expect err &&
	test_path_is_missing "proj/$1"
}

test_expect_success 'setup: good files made by the RCS tools, then damaged' '
	mkdir -p $R/TRKROOT && : >$R/TRKROOT/history &&
	rcs_put proj/text.c "one" && cp $R/proj/text.c,v $R/proj/desc.c,v &&
	cp $R/proj/text.c,v $R/proj/rev.c,v &&
	rcs_put proj/old.c "old" && rcs_put proj/old.c "new" &&
	test "$(tail -c 2 $R/proj/text.c,v)" = "@" &&
	head -c -2 $R/proj/text.c,v >t && mv -f t $R/proj/text.c,v &&
	head -c -2 $R/proj/old.c,v >t && mv -f t $R/proj/old.c,v &&
	sed "/^desc\$/q" $R/proj/desc.c,v >t && echo "@never closed" >>t &&
	mv -f t $R/proj/desc.c,v &&
	awk "\$0 == \"1.1\" && ++n == 2 { \$0 = \"1.1x\" } { print }" $R/proj/rev.c,v >t &&
	mv -f t $R/proj/rev.c,v && grep -c "^1.1x\$" $R/proj/rev.c,v
'

test_expect_success 'the head text ends before its closing @' '
	damaged_checkout text.c "" "EOF while looking for end of string in RCS file"
'

test_expect_success 'an older revision whose delta text ends before its closing @' '
	damaged_checkout old.c 1.1 "EOF while looking for end of string in RCS file"
'

test_expect_success 'the description is never closed' '
	damaged_checkout desc.c "" "EOF while looking for end of string in RCS file"
'

test_expect_success 'the revision number of a delta text is bad' '
	damaged_checkout rev.c "" "unexpected '"'"'\\x78'"'"' reading revision number in RCS file"
'

test_done
