#!/usr/bin/env bash
# Continuous integration, fuzzing: builds the libFuzzer targets with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each of them
# for 30 seconds, all at once, so the whole step takes about a minute with
# the build. Installs clang and its fuzzer runtime when they are missing.
# Fails when a target finds something; the input is then kept in
# fuzz/regressions/<target>/ (see fuzz/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

fuzzer_links() {
    local dir
    dir=$(mktemp -d)
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
        >"$dir/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1
    local rc=$?
    rm -rf "$dir"
    return $rc
}

missing=()
command -v clang++ >/dev/null 2>&1 || missing+=(clang)
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
if [ ${#missing[@]} -gt 0 ] || ! fuzzer_links; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}" clang libclang-rt-14-dev
fi

FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz} fuzz/run.sh "${FUZZ_SECONDS:-30}"
