#!/bin/bash
# Cross-checks against the RCS tools: for pairs of revisions of files made
# with ci (trunk and branch), the output of diff -r A -r B in the default,
# -u, -c and -n formats turns revision A into revision B; and annotate
# attributes every line to an ancestor that introduced that text.
. "$(dirname "$0")/lib.sh"

R=$TRASH_DIRECTORY/repo
TRUNK="1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8"
BRANCH="1.4.2.1 1.4.2.2 1.4.2.3"

# evolve SEED REV <old >new: a pseudo-random edit (deletions, changes,
# insertions, repeated lines) of the text.
evolve() {
	awk -v seed="$1" -v rev="$2" 'BEGIN { srand(seed) }
	{
		r = rand()
		if (r < 0.12) next
		if (r < 0.24) { print "changed in " rev " at " NR; next }
		print
		if (r > 0.90) print "added in " rev " after " NR
		if (r > 0.97) print "same text"
	}
	END { print "tail of " rev }'
}

# pred REV: the revision REV was made from.
pred() {
	case $1 in
	1.4.2.1) echo 1.4 ;;
	1.4.2.*) echo 1.4.2.$((${1##*.} - 1)) ;;
	*) echo 1.$((${1##*.} - 1)) ;;
	esac
}

# apply_rcs ORIG SCRIPT: applies an -n (RCS format) script to ORIG.
apply_rcs() {
	awk 'NR == FNR { orig[NR] = $0; n = NR; next }
	cnt > 0 { out[++o] = $0; cnt--; next }
	{
		ln = substr($1, 2) + 0
		if (substr($1, 1, 1) == "d") {
			while (pos < ln - 1) out[++o] = orig[++pos]
			pos += $2
		} else {
			while (pos < ln) out[++o] = orig[++pos]
			cnt = $2
		}
	}
	END { while (pos < n) out[++o] = orig[++pos]; for (i = 1; i <= o; i++) print out[i] }' "$1" "$2"
}

test_expect_success 'make revision files with the RCS tools, trunk and branch' '
	mkdir -p repo/TRKROOT repo/proj wc/TRK revs &&
	seq 1 60 | sed "s/^/base line /" >revs/1.1 &&
	seed=1 && prev=1.1 &&
	for r in 1.2 1.3 1.4 1.5 1.6 1.7 1.8; do
		evolve $seed $r <revs/$prev >revs/$r && prev=$r && seed=$((seed + 1)) || return 1
	done &&
	prev=1.4 &&
	for r in $BRANCH; do
		evolve $seed $r <revs/$prev >revs/$r && prev=$r && seed=$((seed + 1)) || return 1
	done &&
	(cd repo/proj && d=0 &&
	 for r in $TRUNK $BRANCH; do
		d=$((d + 1)) && cp ../../revs/$r f &&
		if test $r = 1.1; then
			ci -q -r1.1 -t-desc -m1.1 -d"2020-01-$((10 + d)) 10:00:00" -wauthor$d -i f,v f &&
			rcs -q -U f,v
		else
			ci -q -f -r$r -m$r -d"2020-01-$((10 + d)) 10:00:00" -wauthor$d f,v f
		fi || return 1
	 done) &&
	for r in $TRUNK $BRANCH; do
		co -q -p$r repo/proj/f,v >co.out && test_cmp revs/$r co.out || return 1
	done &&
	echo "$R" >wc/TRK/Root && echo proj >wc/TRK/Repository &&
	co -q -p repo/proj/f,v >wc/f &&
	echo "/f/1.8/$(date -u -r wc/f "+%a %b %e %H:%M:%S %Y")//" >wc/TRK/Entries
'

test_expect_success 'diff -r A -r B applied to A gives B, in four formats' '
	for pair in 1.1:1.2 1.2:1.1 1.1:1.8 1.8:1.3 1.4:1.4.2.3 1.4.2.3:1.7 1.4.2.1:1.4.2.2 1.6:1.1; do
		a=${pair%:*} b=${pair#*:} &&
		for fmt in default -u -c -n -U0; do
			opt=$fmt && test $fmt = default && opt= ;
			(cd wc && test_expect_code 1 trk diff $opt -r $a -r $b f >../d.out) &&
			sed "1,/^diff.* -r$a -r$b\$/d" d.out >d.body &&
			if test $fmt = -n; then
				apply_rcs revs/$a d.body >result
			else
				patch -s -o result revs/$a d.body >/dev/null
			fi &&
			test_cmp revs/$b result || { echo "pair $a $b format $fmt"; return 1; }
		done
	done
'

test_expect_success 'annotate attributes each line to an ancestor that introduced it' '
	for x in 1.1 1.5 1.8 1.4.2.1 1.4.2.3; do
		(cd wc && trk annotate -r $x f >../ann 2>/dev/null) &&
		sed "s/^[^:]*: //" ann >ann.text && test_cmp revs/$x ann.text &&
		case $x in
		1.4.2.*) ancestors="1.1 1.2 1.3 1.4 $(echo $BRANCH | sed "s/ $x.*/ $x/")" ;;
		*) ancestors=$(echo $TRUNK | sed "s/ $x .*/ $x/") ;;
		esac &&
		while IFS= read -r line; do
			rev=${line%% *} && text=${line#*: } &&
			case " $ancestors " in *" $rev "*) ;; *) echo "$rev not an ancestor of $x"; return 1 ;; esac &&
			if test $rev = 1.1; then
				grep -Fxq "$text" revs/1.1
			else
				diff revs/$(pred $rev) revs/$rev | grep -Fxq "> $text"
			fi || { echo "$x: $rev did not introduce: $text"; return 1; }
		done <ann || return 1
	done
'

test_done
