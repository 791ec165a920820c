#!/bin/sh
# The buffer layer's Gzip-stream chain at -z 6 against zlib's own deflate
# and inflate at level 6, on ~200 MB of this machine's own files (programs,
# libraries, documentation: a mix of text and binaries).
# Usage: bench/buffer.sh BUILD_DIR [MB]
set -e
build=${1:?usage: buffer.sh BUILD_DIR [MB]}
mb=${2:-200}
drv=$build/bench/buffer_bench
[ -x "$drv" ] || { echo "buffer.sh: $drv not built" >&2; exit 1; }
work=$(mktemp -d /tmp/trk-buffer-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
find /usr/share /usr/lib /usr/bin -xdev -type f -size +0 -readable 2>/dev/null | sort >"$work/list"
"$drv" "$work/list" "$mb"
