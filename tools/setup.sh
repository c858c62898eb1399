#!/bin/sh
# Installs what building ulbo needs, on Debian or Ubuntu; elsewhere it names
# what to install and stops.
#
#   tools/setup.sh WHAT...
#
#   tool     CMake, a C++20 compiler, make and the decompression libraries
#            (ISA-L, libzstd, liblzma, libbz2, liblz4, liblzo2, xxHash): enough to
#            build ulbo
#   test     the same, GoogleTest, Python 3, the programs the black-box
#            tests run (tar, cc, unshare, mount, strace, the compressors, git)
#            and the zone files (tzdata) the time-zone tests mount on
#            /etc/localtime; groff, which renders the manual pages
#   package  the same as tool, and what the Debian package needs (CPack runs
#            dpkg-shlibdeps and file; CI checks the installed page with man)
#
# Installs only what is missing, as root or through sudo, with one
# apt-get update; with everything there it installs and prints nothing.
# Exits non-zero if it cannot install what is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/packages.sh
. "$here/packages.sh"

usage() {
    echo "usage: tools/setup.sh tool|test|package..." >&2
    exit 2
}
[ "$#" -gt 0 ] || usage

debian=
elsewhere=
for what in "$@"; do
    case "$what" in
    tool) ;;
    test)
        debian="$debian libgtest-dev python3 tar util-linux mount libarchive-tools git strace gzip pigz bzip2 xz-utils zstd lz4 lzip plzip lbzip2 pbzip2 lzop ncompress tabix tzdata groff-base"
        elsewhere="$elsewhere, GoogleTest, Python 3, GNU tar, bsdtar, git, unshare, mount, strace, gzip, pigz, bzip2, xz, zstd, lz4, lzip, plzip, lbzip2, pbzip2, lzop, compress (ncompress), bgzip (tabix), the time-zone files (tzdata) and groff"
        ;;
    package)
        debian="$debian dpkg-dev file man-db"
        elsewhere="$elsewhere, dpkg-dev (dpkg-shlibdeps), file, man"
        ;;
    *) usage ;;
    esac
done

if ! command -v apt-get >/dev/null 2>&1 ||
    ! command -v dpkg-query >/dev/null 2>&1; then
    echo "tools/setup.sh installs packages on Debian and Ubuntu only." >&2
    echo "Install CMake 3.20 or later, a C++20 compiler (GCC 12 or later)," \
        "make, ISA-L, libzstd, liblzma, libbz2, liblz4, liblzo2, xxHash (with their headers)$elsewhere," \
        "then run the rest of the command." >&2
    exit 1
fi
# shellcheck disable=SC2086 # one word per package name
ensure_packages cmake g++ make libisal-dev libzstd-dev liblzma-dev libbz2-dev liblz4-dev liblzo2-dev libxxhash-dev $debian
