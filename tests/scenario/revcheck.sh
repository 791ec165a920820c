# Helpers of the tag, rtag and admin scenarios, sourced after lib.sh: the
# text of every revision made is remembered, so that after any rewrite each
# revision file can be read back whole by the RCS tools.
#
#   put PATH TEXT [DATE [STATE]]   rcs_put, remembering the new revision's text
#   remember PATH REV FILE          remembers FILE as revision REV of PATH
#   remember_entry DIR FILE PATH    the same for a file trk committed in the
#                                   working directory DIR (revision from TRK/Entries)
#   remember_co PATH REV            remembers what co gives for REV now (for
#                                   revisions trk made without a working file)
#   verify_all                      no lock file is left under $R, and every
#                                   revision file there: rlog reads it, and
#                                   co -p of every revision it still has gives
#                                   the remembered text

revcheck_texts=$TRASH_DIRECTORY/.texts

# A file's key: its path without an Attic component (it moves in and out).
revcheck_key() {
	printf '%s\n' "$1" | sed 's|/Attic/|/|; s|^Attic/||'
}

put() {
	rcs_put "$@" || return 1
	local rev
	rev=$(rlog -h "$R/$1,v" | sed -n 's/^head: //p')
	local key
	key=$(revcheck_key "$1")
	mkdir -p "$revcheck_texts/$key" && printf '%s\n' "$2" >"$revcheck_texts/$key/$rev"
}

remember() {
	mkdir -p "$revcheck_texts/$1" && cp "$3" "$revcheck_texts/$1/$2"
}

remember_entry() {
	local rev
	rev=$(sed -n "s|^/$2/\\([^/]*\\)/.*|\\1|p" "$1/TRK/Entries")
	test -n "$rev" || { echo "remember_entry: no entry for $2 in $1" >&2; return 1; }
	remember "$3" "$rev" "$1/$2"
}

remember_co() {
	local f=$R/$1,v
	test -f "$f" || f=$R/$(dirname "$1")/Attic/$(basename "$1"),v
	mkdir -p "$revcheck_texts/$1" && co -q -p -ko -r"$2" "$f" >"$revcheck_texts/$1/$2"
}

verify_all() {
	local f rel key rev fails=0
	if (cd "$R" && find . -name ",*," -o -name "#trk*" | grep .); then
		echo "lock files left in the repository" >&2
		fails=1
	fi
	for f in $(cd "$R" && find . -name '*,v' ! -path './TRKROOT/*' | sed 's|^\./||' | sort); do
		rlog "$R/$f" >/dev/null || { echo "rlog refuses $f" >&2; fails=1; continue; }
		key=$(revcheck_key "${f%,v}")
		for rev in $(rlog "$R/$f" | sed -n 's/^revision \([0-9.]*\).*/\1/p'); do
			if ! test -f "$revcheck_texts/$key/$rev"; then
				echo "$f: revision $rev was never made" >&2
				fails=1
			elif ! co -q -p -ko -r"$rev" "$R/$f" | cmp -s - "$revcheck_texts/$key/$rev"; then
				echo "$f: revision $rev reads back wrong" >&2
				fails=1
			fi
		done
	done
	return $fails
}

# The symbols of a revision file as rlog lists them, one "name: rev" a line.
symbols() {
	rlog -h "$R/$1,v" | sed -n '/^symbolic names:/,/^keyword substitution/{/^	/s/^	//p}'
}
