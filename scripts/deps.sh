#!/bin/sh
# Installs the Debian packages the build and the tests need, when they are
# missing. As root with apt-get it installs them; otherwise it prints the
# one command that does.
PKGS="g++ cmake ninja-build zlib1g-dev libmd-dev libgtest-dev rcs patch diffutils python3 openssh-client openssh-server libcrypt-dev socat openbsd-inetd"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q $missing >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q $missing; } || exit 1
    exit 0
fi
echo "missing packages; run as root:"
echo "  apt-get install -y$missing"
exit 1
