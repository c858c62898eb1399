#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 60), all of them
# at once. New corpus entries stay in a scratch directory under /tmp, seeded
# by make_corpus.py; the repository is not touched.
#
#   fuzz/run.sh [SECONDS]
#
# Prints runs, executions per second, coverage and any crash per target, and
# exits non-zero on a crash, a sanitizer report, a leak, a timeout or a
# change outside the extraction target's scratch directory.
#
# Environment: ULBO_FUZZ_BUILD (build directory, default build/fuzz in this
# checkout, so that two checkouts never share a CMake cache),
# ULBO_FUZZ_KEEP=1 keeps the scratch directory after a clean run.
set -euo pipefail
seconds="${1:-60}"
case "$seconds" in ''|*[!0-9]*) echo "usage: fuzz/run.sh [SECONDS]" >&2; exit 2 ;; esac
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

export DEBIAN_FRONTEND=noninteractive
# shellcheck source=tools/packages.sh
. "$root/tools/packages.sh"
ensure_packages clang cmake ninja-build python3 tar libarchive-tools busybox \
    libisal-dev libzstd-dev liblzma-dev libbz2-dev liblz4-dev liblzo2-dev libxxhash-dev \
    gzip bzip2 xz-utils lzip plzip zstd lz4 lzop ncompress
# libFuzzer comes with the compiler-rt of clang's own version.
clang_major="$(clang++ -dumpversion | cut -d. -f1)"
ensure_packages "libclang-rt-${clang_major}-dev"

build="${ULBO_FUZZ_BUILD:-$root/build/fuzz}"
mkdir -p "$build"
if ! { cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ &&
       cmake --build "$build"; } >"$build/run-build.log" 2>&1; then
    cat "$build/run-build.log"
    echo "fuzz/run.sh: the fuzz targets do not build" >&2
    exit 1
fi

work="$(mktemp -d /tmp/ulbo-fuzz-run.XXXXXX)"
python3 "$here/make_corpus.py" "$work/seeds"

targets=(header list compressed extract time lzw)
declare -A seeds=([header]=headers [list]=archives [compressed]=compressed [extract]=archives [time]=times [lzw]=lzw)
declare -A max_len=([header]=1024 [list]=65536 [compressed]=65536 [extract]=16384 [time]=64 [lzw]=16384)
declare -A dict=([header]=tar [list]=tar [compressed]=tar [extract]=tar [time]=time [lzw]=tar)
declare -A pids
for t in "${targets[@]}"; do
    mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
    # The extraction target makes its scratch tree below TMPDIR.
    TMPDIR="$work" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        "$build/fuzz_$t" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="${max_len[$t]}" -dict="$here/${dict[$t]}.dict" \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" \
        "$work/corpus/$t" "$work/seeds/${seeds[$t]}" \
        >"$work/$t.log" 2>&1 &
    pids[$t]=$!
done

failed=0
printf '%-8s %12s %8s %6s %6s %7s  %s\n' target runs exec/s cov ft corpus result
for t in "${targets[@]}"; do
    status=0
    wait "${pids[$t]}" || status=$?
    log="$work/$t.log"
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
    last="$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)"
    cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
    ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
    corp="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")"
    result=ok
    if [ "$status" -ne 0 ] ||
        grep -qE '==[0-9]+==ERROR|runtime error:|^SUMMARY: |deadly signal|ERROR: libFuzzer|fuzz_extract: |Test unit written' "$log"; then
        result="FAILED (status $status)"
        failed=1
    fi
    printf '%-8s %12s %8s %6s %6s %7s  %s\n' "$t" "${runs:-?}" "${speed:-?}" \
        "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done

if [ "$failed" -ne 0 ]; then
    for t in "${targets[@]}"; do
        if grep -qE '==[0-9]+==ERROR|runtime error:|deadly signal|ERROR: libFuzzer|fuzz_extract: |Test unit written' "$work/$t.log"; then
            echo
            echo "---- $t ($work/$t.log) ----"
            grep -vE '^#[0-9]+|^INFO:|^"|^###' "$work/$t.log" | head -60
        fi
    done
    echo
    echo "crash inputs: $work/artifacts/ (run the target on one to reproduce)"
    exit 1
fi
if [ -n "${ULBO_FUZZ_KEEP:-}" ]; then
    echo "corpus and logs kept in $work"
else
    rm -rf "$work"
fi
