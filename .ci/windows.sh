#!/usr/bin/env bash
# The Windows build: cross-compile ulbo.exe with MinGW-w64 and run the
# black-box tests against it through Wine, headless and quiet, in a Wine
# prefix of its own that is thrown away afterwards. Exits non-zero if the
# build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
# shellcheck source=tools/packages.sh
. tools/packages.sh
# wine64 alone runs a 64-bit .exe: no i386 architecture is needed.
# tzdata: the zone files the time-zone tests mount on /etc/localtime; the
# compressors make the tests' streams of each format; bsdtar the archive of
# UTF-8 names it writes in a C locale.
ensure_packages cmake make python3 g++-mingw-w64-x86-64-posix wine wine64 \
    locales tzdata gzip bzip2 xz-utils zstd lz4 lzip lzop ncompress libarchive-tools

# The tests run ulbo.exe as on Japanese Windows: code page 932 comes from
# this locale.
ensure_ja_locale

wine_home=$(mktemp -d /tmp/ulbo-wine.XXXXXX)
wine_log=$wine_home/wine.log
export WINEPREFIX=$wine_home/prefix
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

stop_wine() {
    local status=$?
    wineserver -k >/dev/null 2>&1 || true
    if [ "$status" -ne 0 ] && [ -s "$wine_log" ]; then
        echo "--- Wine's own output (last lines) ---"
        tail -n 20 "$wine_log"
    fi
    rm -rf "$wine_home"
    exit "$status"
}
trap stop_wine EXIT

# One persistent wineserver for the whole run, started before anything else
# so that no test's pipes are held by a server or service that Wine starts
# on its own; their output goes to the log.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >>"$wine_log" 2>&1
# Mono and Gecko are neither shipped nor needed: no attempt to fetch them.
WINEDLLOVERRIDES="mscoree=;mshtml=" timeout 300 wineboot -i \
    </dev/null >>"$wine_log" 2>&1
# One program run to its end before the tests, so that the prefix is
# finished and its services are up before several tests start at once.
timeout 120 wine cmd.exe /c exit </dev/null >>"$wine_log" 2>&1 || true

# The decompression libraries, cross-built once into build/windows-deps.
.ci/windows-deps.sh
cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
# Two at a time: with every module at once under Wine, one run of ulbo.exe
# once came back with no output at all; the suite takes about a minute.
ctest --preset windows -j 2 --timeout 900
