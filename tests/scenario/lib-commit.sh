# Helpers of the commit, add and remove scenarios; sourced after lib.sh.

# rcs_readback FILE...: the RCS tools read each revision file: rlog lists
# it, and co -p checks out every revision rlog names.
rcs_readback() {
	local f r
	for f in "$@"; do
		rlog "$f" >"$TRASH_DIRECTORY/rlog.out" 2>&1 || {
			echo "rlog failed on $f:"; cat "$TRASH_DIRECTORY/rlog.out"; return 1; }
		for r in $(sed -n 's/^revision \([0-9.]*\).*/\1/p' "$TRASH_DIRECTORY/rlog.out"); do
			co -q -p -r"$r" "$f" >/dev/null 2>"$TRASH_DIRECTORY/co.err" || {
				echo "co -p -r$r failed on $f:"; cat "$TRASH_DIRECTORY/co.err"; return 1; }
		done
	done
}

# rcs_readback_tree DIR: rcs_readback of every revision file under DIR.
rcs_readback_tree() {
	local list=$TRASH_DIRECTORY/rcs.list
	find "$1" -name "*,v" -type f | sort >"$list" || return 1
	test -s "$list" || { echo "no revision files under $1"; return 1; }
	while read -r f; do
		rcs_readback "$f" || return 1
	done <"$list"
}

# tree_state DIR: every path under DIR with its mode, and every file's
# checksum: two equal states mean nothing changed.
tree_state() {
	(cd "$1" && find . -printf "%p %m\n" | LC_ALL=C sort &&
	 find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum)
}

# no_locks DIR: no lock file, lock directory or comma-named file is left
# anywhere under DIR.
no_locks() {
	if find "$1" -name "#trk.*" -o -name ",*," | grep .; then
		echo "left behind under $1"; return 1
	fi
	return 0
}

# stamp FILE: the file's modification time as an entry records it.
stamp() {
	date -u -r "$1" "+%a %b %e %H:%M:%S %Y"
}

# rev_text FILE REV: the text of revision REV, without keyword expansion.
rev_text() {
	co -q -p -ko -r"$2" "$1"
}

# tick FILE...: moves each file's modification time forward to a fresh
# second, as test_tick does, with the clock kept in a file: a tick in a
# subshell (or in a test body that -v runs in a pipeline) counts as well.
tick() {
	local clock_file=$TRASH_DIRECTORY/.tick-clock clock f
	clock=$(cat "$clock_file" 2>/dev/null) || clock=$(($(date +%s) + 200000))
	clock=$((clock + 1))
	echo $clock >"$clock_file" || return 1
	for f in "$@"; do
		touch -d "@$clock" "$f" || return 1
	done
}

# append FILE LINE...: adds the lines to FILE and gives it a fresh time stamp.
append() {
	local f=$1
	shift
	printf '%s\n' "$@" >>"$f" && tick "$f"
}

# put FILE LINE...: the same, replacing the file's text.
put() {
	local f=$1
	shift
	printf '%s\n' "$@" >"$f" && tick "$f"
}
