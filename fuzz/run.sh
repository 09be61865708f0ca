#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in their own folder and runs each for a bounded time.
#   FUZZ_SECONDS   seconds per target (default 120)
#   FUZZ_JOBS      build and fuzzing jobs (default 4)
#   FUZZ_BUILD_DIR build folder (default build/fuzz)
# Crashes are written to <build>/crashes/<target>/; the run fails when a target fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-120}"
jobs="${FUZZ_JOBS:-4}"

compiler_c="$(command -v clang-14 || command -v clang)"
compiler_cxx="$(command -v clang++-14 || command -v clang++)"
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

CC="$compiler_c" CXX="$compiler_cxx" cmake -S "$root/fuzz" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_plist fuzz_vendor fuzz_vpreset fuzz_safejson fuzz_projectstate fuzz_vst3state \
    fuzz_hubline fuzz_pagerequest fuzz_hostedanswer fuzz_chatconfig fuzz_conversation fuzz_probecache

status=0
run() {
    local target="$1" dict="$2"; shift 2
    local corpus="$build/corpus/$target" crashes="$build/crashes/$target"
    mkdir -p "$corpus" "$crashes"
    echo "== $target ($seconds s)"
    if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -dict="$root/fuzz/$dict" -artifact_prefix="$crashes/" -print_final_stats=1 \
        "$corpus" "$@"; then
        echo "!! $target failed; see $crashes"
        status=1
    fi
}

run fuzz_plist plist.dict "$root/tests/data/plist"
run fuzz_vendor vendor.dict "$root/fuzz/seeds/fuzz_vendor"
run fuzz_vpreset vpreset.dict "$root/fuzz/seeds/fuzz_vpreset"
run fuzz_safejson projectstate.dict "$root/fuzz/seeds/fuzz_safejson"
run fuzz_projectstate projectstate.dict "$root/fuzz/seeds/fuzz_projectstate"
run fuzz_vst3state vst3state.dict "$root/fuzz/seeds/fuzz_vst3state"
run fuzz_hubline hub.dict "$root/fuzz/seeds/fuzz_hubline"
run fuzz_pagerequest http.dict "$root/fuzz/seeds/fuzz_pagerequest"
run fuzz_hostedanswer hosted.dict "$root/fuzz/seeds/fuzz_hostedanswer"
run fuzz_chatconfig projectstate.dict "$root/fuzz/seeds/fuzz_chatconfig"
run fuzz_conversation projectstate.dict "$root/fuzz/seeds/fuzz_conversation"
run fuzz_probecache projectstate.dict "$root/fuzz/seeds/fuzz_probecache"
exit $status
