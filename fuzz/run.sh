#!/usr/bin/env bash
# Runs every libFuzzer target of quentor for a while, all of them at once, and
# reports executions, coverage and findings.
#
#   fuzz/run.sh [seconds]          each target runs this long (default 30)
#
# Environment:
#   FUZZ_BUILD    build directory (default build-fuzz in the project root);
#                 configured and built here with clang++ when needed
#   FUZZ_TARGETS  the targets to run (default: all seven)
#   FUZZ_KEEP     set to keep the work directory (corpora, logs)
#
# The seeds of fuzz/corpus/<target> are copied into a work directory, for the
# area pass together with frames cut from the real fixture when it is there,
# so the corpus in the repository does not grow. Every input that makes a
# target fail (a sanitizer report, a failed check, a leak, a timeout, running
# out of memory) is copied into fuzz/regressions/<target>/, where
# tests/fuzz_regression_test.cpp replays it. Exit status 1 when a target
# found something.
set -euo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
targets=${FUZZ_TARGETS:-"area_config config_files wildcard reply_id import_log area_pass jam_area_pass msg_area_pass"}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DQUENTOR_FUZZ=ON \
        -DQUENTOR_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target fuzzers >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/quentor-fuzz-XXXXXX")
if [ -z "${FUZZ_KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; else echo "work directory: $work"; fi

max_len() {
    case $1 in
        area_pass | jam_area_pass | msg_area_pass) echo 16384 ;;
        wildcard) echo 512 ;;
        *) echo 4096 ;;
    esac
}

pids=()
for t in $targets; do
    mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
    cp "$root/fuzz/corpus/$t/"* "$work/$t/corpus/" 2>/dev/null || true
    if [ "$t" = area_pass ]; then
        "$build/fuzz/fuzz_write_seeds" --fixture "$root/../shared/fixtures" "$work/seeds" >/dev/null
        cp "$work/seeds/area_pass/"* "$work/$t/corpus/" 2>/dev/null || true
    fi
    dict=()
    [ -f "$root/fuzz/$t.dict" ] && dict=("-dict=$root/fuzz/$t.dict")
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$(max_len "$t")" -print_final_stats=1 "${dict[@]}" \
        -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1 &
    pids+=($!)
done

status=0
i=0
printf '%-12s %12s %8s %8s %8s  %s\n' target executions exec/s coverage corpus result
for t in $targets; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    i=$((i + 1))
    log=$work/$t/log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    corp=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    result=clean
    found=$(ls "$work/$t/artifacts" 2>/dev/null || true)
    if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
        status=1
        result="FOUND (exit $rc)"
        mkdir -p "$root/fuzz/regressions/$t"
        for f in $found; do cp "$work/$t/artifacts/$f" "$root/fuzz/regressions/$t/$f"; done
    fi
    printf '%-12s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${corp:-?}" "$result"
    if [ "$result" != clean ]; then
        grep -E -A 12 '==quentor-fuzz==|ERROR: (Address|Leak|libFuzzer)|runtime error|SUMMARY' "$log" |
            head -40 | sed 's/^/    /'
        [ -n "$found" ] && echo "    kept in fuzz/regressions/$t/: $found"
    fi
done
exit $status
