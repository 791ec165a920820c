# Helpers of the client-command scenarios against the scripted server
# (t12-fakeserver.py, started by the fork method); sourced after lib.sh.
#
#   fresh fd            an empty script directory; FAKE_DIR=$PWD/fd for trk
#   mkwc DIR REPOS      a working directory of :fork:/repo whose TRK names REPOS
#   ent DIR FILE REV [OPTIONS [TAGDATE]]
#                       registers DIR/FILE at REV with its current time stamp
#   requests N          the request lines of the N-th connection, file data
#                       and the opening exchange left out

cp "$TEST_DIRECTORY/t12-fakeserver.py" "$TEST_BIN/fakeserver" && chmod +x "$TEST_BIN/fakeserver"
TRK_SERVER=$TEST_BIN/fakeserver
export TRK_SERVER

fresh() {
	rm -rf "$1" && mkdir "$1"
}

mkwc() {
	mkdir -p "$1/TRK" &&
	echo ":fork:/repo" >"$1/TRK/Root" &&
	echo "$2" >"$1/TRK/Repository" &&
	: >"$1/TRK/Entries"
}

ent() {
	local ts
	if test -f "$1/$2"; then
		ts=$(date -u -r "$1/$2" +"%a %b %e %H:%M:%S %Y")
	else
		ts="dummy timestamp"
	fi
	echo "/$2/$3/$ts/$4/$5" >>"$1/TRK/Entries"
}

# The opening exchange is the same for every command (t1201 checks it):
# everything up to the reply to valid-requests is dropped, and so are the
# global options.
requests() {
	sed -e '1,/^valid-requests$/d' -e '/^UseUnchanged$/d' -e '/^Global_option /d' \
		"fd/requests.log.$1"
}
