#!/usr/bin/env bash
# Builds and runs the tests: once with AddressSanitizer and UndefinedBehaviorSanitizer,
# the threaded tests once more with ThreadSanitizer, then the plain build's whole
# suite, whose ctest summary ends the run.
#   DORVEL_SANITIZERS=0  skips the two sanitizer builds (quicker local runs)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

jobs="${DORVEL_JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

# configure_and_build <dir> <target> <cmake options...>
configure_and_build() {
    local dir="$1" target="$2"; shift 2
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" --target "$target"
}

run_ctest() {
    local dir="$1"; shift
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@"
}

if [ "${DORVEL_SANITIZERS:-1}" != "0" ]; then
    echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
    configure_and_build "$root/build/asan" all -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
        -DDORVEL_SANITIZE="address,undefined"
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$root/tests/sanitizers/asan.supp" \
    LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        run_ctest "$root/build/asan"

    # Only the programs that hold threaded tests are built here.
    echo "== ThreadSanitizer (threaded tests)"
    configure_and_build "$root/build/tsan" dorvel_threaded_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
        -DDORVEL_SANITIZE="thread"
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp" \
        run_ctest "$root/build/tsan" -L threaded
fi

echo "== Tests"
configure_and_build "$root/build/release" all -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest "$root/build/release"
