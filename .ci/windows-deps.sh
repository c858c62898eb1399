#!/usr/bin/env bash
# The decompression libraries of the Windows build: ISA-L (gzip), zstd,
# liblzma (xz, lzip and .lzma), libbz2, liblz4, liblzo2 (lzop) and xxHash's
# header (lz4's checksums), cross-built as static MinGW-w64
# libraries from their Debian source packages into build/windows-deps
# ({include,lib}), where the windows preset finds them. Debian ships none of
# them for MinGW, and nothing of their source is kept in the repository:
# apt-get source fetches it (a deb-src entry for bookworm's main pool is
# added when there is none). Only the libraries are built (no programs,
# tests or documents), and for zstd and liblzma only their decoders, all
# that ulbo uses. With the prefix already holding these versions it does
# nothing.
#
# Static liblzma wants LZMA_API_STATIC from its consumer, but only with a
# compiler other than GCC: under GCC lzma.h declares no DLL import.
set -euo pipefail
cd "$(dirname "$0")/.."

# Bookworm's main pool, not its security pool: the sources of a newer
# security version may be missing from the mirror while these stay.
pins=(
    libisal=2.30.0-5
    libzstd=1.5.4+dfsg2-5
    xz-utils=5.4.1-1+deb12u1
    bzip2=1.0.8-5
    lz4=1.9.4-1
    lzo2=2.10-2
    xxhash=0.8.1-1
)
prefix=$PWD/build/windows-deps
work=$PWD/build/windows-deps-src
made=(
    include/isa-l/igzip_lib.h lib/libisal.a
    include/zstd.h lib/libzstd.a
    include/lzma.h lib/liblzma.a
    include/bzlib.h lib/libbz2.a
    include/lz4frame.h lib/liblz4.a
    include/lzo/lzo1x.h lib/liblzo2.a
    include/xxhash.h
)

complete() {
    local file
    [ "$(cat "$prefix/versions" 2>/dev/null)" = "$(printf '%s\n' "${pins[@]}")" ] ||
        return 1
    for file in "${made[@]}"; do
        [ -f "$prefix/$file" ] || return 1
    done
}
if complete; then
    echo "windows-deps: $prefix is complete"
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# shellcheck source=tools/packages.sh
. tools/packages.sh
ensure_packages dpkg-dev make nasm gcc-mingw-w64-x86-64-posix \
    binutils-mingw-w64-x86-64

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# has_source PACKAGE=VERSION: whether apt knows that source.
has_source() {
    apt-cache showsrc --only-source "${1%%=*}" 2>/dev/null |
        grep -qx "Version: ${1#*=}"
}
unknown=
for pin in "${pins[@]}"; do
    has_source "$pin" || unknown=1
done
list=/etc/apt/sources.list.d/ulbo-deb-src.sources
if [ -n "$unknown" ] && [ ! -f "$list" ]; then
    # The mirror that already serves bookworm's main pool here.
    mirror=$(apt-cache policy |
        awk '$3 == "bookworm/main" && $4 == "amd64" {print $2; exit}')
    echo "windows-deps: adding a deb-src entry for ${mirror:=http://deb.debian.org/debian} bookworm main"
    {
        echo "Types: deb-src"
        echo "URIs: $mirror"
        echo "Suites: bookworm"
        echo "Components: main"
        if [ -f /usr/share/keyrings/debian-archive-keyring.gpg ]; then
            echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
        fi
    } | as_root tee "$list" >/dev/null
fi
if [ -n "$unknown" ]; then
    # Only this entry's index is fetched; the others' lists stay.
    as_root apt-get update -qq -o DPkg::Lock::Timeout=600 \
        -o Dir::Etc::sourcelist="$list" -o Dir::Etc::sourceparts=- \
        -o APT::Get::List-Cleanup=0 </dev/null
fi
# A point release may replace a pinned version in the pool: then the one
# bookworm's main pool has now, said, rather than no Windows build.
wanted=()
for pin in "${pins[@]}"; do
    if ! has_source "$pin"; then
        now=$(apt-get source --print-uris -qq "${pin%%=*}/bookworm" 2>/dev/null |
            sed -n "s/^'[^']*' ${pin%%=*}_\(.*\)\.dsc .*/\1/p")
        if [ -z "$now" ]; then
            echo "windows-deps: apt-get finds no source of ${pin%%=*} in bookworm" >&2
            exit 1
        fi
        echo "windows-deps: warning: ${pin%%=*} ${pin#*=} is gone from bookworm; building $now"
        pin=${pin%%=*}=$now
    fi
    wanted+=("$pin")
done

rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/include/isa-l" "$prefix/lib"
cd "$work"
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
apt-get source -qq "${sandbox[@]}" "${wanted[@]}" </dev/null >fetch.log 2>&1 || {
    cat fetch.log >&2
    exit 1
}

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
triple=x86_64-w64-mingw32
cross=(CC="$triple-gcc-posix" AR="$triple-ar" RANLIB="$triple-ranlib")

build_libisal() {
    # The igzip unit alone (its crc unit comes with it), assembled by nasm.
    make -f Makefile.unx -j"$jobs" arch=mingw host_cpu=x86_64 units=igzip \
        "${cross[@]}" AS=nasm DEBUG= lib
    # Where Debian's libisal-dev puts them.
    cp include/igzip_lib.h include/crc.h "$prefix/include/isa-l/"
    cp bin/isa-l.a "$prefix/lib/libisal.a"
}

build_libzstd() {
    make -C lib -j"$jobs" "${cross[@]}" ZSTD_LIB_COMPRESSION=0 \
        ZSTD_LIB_DICTBUILDER=0 libzstd.a
    cp lib/zstd.h lib/zstd_errors.h "$prefix/include/"
    cp lib/libzstd.a "$prefix/lib/"
}

build_xz-utils() {
    # Decoders only, the lzip one included; Windows' own threads (Vista's
    # condition variables), not winpthread.
    ./configure -q --host=$triple "${cross[@]}" CFLAGS=-O2 \
        --prefix="$prefix" --disable-shared --enable-static \
        --disable-encoders --disable-match-finders --enable-lzip-decoder \
        --enable-threads=vista --disable-xz --disable-xzdec \
        --disable-lzmadec --disable-lzmainfo --disable-lzma-links \
        --disable-scripts --disable-doc --disable-nls \
        --disable-dependency-tracking
    make -C src/liblzma -j"$jobs"
    make -C src/liblzma install
}

build_bzip2() {
    make -j"$jobs" "${cross[@]}" CFLAGS="-O2 -D_FILE_OFFSET_BITS=64" libbz2.a
    cp bzlib.h "$prefix/include/"
    cp libbz2.a "$prefix/lib/"
}

build_lz4() {
    # Its liblz4.a rule compiles every file in one compiler run: the same
    # objects by make's own rule, side by side.
    make -C lib -j"$jobs" "${cross[@]}" CFLAGS=-O2 \
        lz4.o lz4frame.o lz4hc.o xxhash.o
    (cd lib && rm -f liblz4.a && $triple-ar rcs liblz4.a lz4.o lz4frame.o \
        lz4hc.o xxhash.o)
    cp lib/lz4.h lib/lz4hc.h lib/lz4frame.h "$prefix/include/"
    cp lib/liblz4.a "$prefix/lib/"
}

build_xxhash() {
    # Its header alone: ulbo compiles the code in (XXH_INLINE_ALL).
    cp xxhash.h "$prefix/include/"
}

build_lzo2() {
    # The library alone: no shared one, no examples or tests.
    ./configure -q --host=$triple "${cross[@]}" CFLAGS=-O2 \
        --prefix="$prefix" --disable-shared --enable-static \
        --disable-dependency-tracking
    make -j"$jobs" src/liblzo2.la
    make install-libLTLIBRARIES install-pkgincludeHEADERS
}

for pin in "${wanted[@]}"; do
    package=${pin%%=*}
    version=${pin#*=}
    # The unpacked tree: PACKAGE-UPSTREAMVERSION.
    upstream=${version#*:}
    upstream=${upstream%-*}
    start=$SECONDS
    if ! (cd "$package-$upstream" && "build_$package") >"$package.log" 2>&1; then
        echo "windows-deps: building $package $version failed; the end of $work/$package.log:" >&2
        tail -n 30 "$package.log" >&2
        exit 1
    fi
    echo "windows-deps: $package $version built in $((SECONDS - start)) s"
done

# What was asked for, which complete() compares; what was built beside it.
printf '%s\n' "${wanted[@]}" >"$prefix/built"
printf '%s\n' "${pins[@]}" >"$prefix/versions"
complete
