#!/usr/bin/env bash
# Builds and runs the tests, in three phases:
#   plain            the tests no sanitizer can run (the allocation counter), in
#                    build/plain, at -O1 without debug information, which nothing reads;
#                    its fixture plug-ins serve the two sanitizer builds as well
#   ThreadSanitizer  the threaded tests
#   AddressSanitizer and UndefinedBehaviorSanitizer
#                    the whole suite, whose ctest summary ends the run
# Every phase prints how long its build and its tests took.
#   DORVEL_SANITIZERS=0  runs the whole suite once in the plain build build/release
#                        instead (quicker local runs)
#   DORVEL_JOBS=N        parallel compile and test jobs (default: all cores)
#   DORVEL_CMAKE_OPTIONS="..."  further options for every configuration, e.g.
#                        -DDORVEL_PRECOMPILED_HEADERS=OFF to weigh the precompiled
#                        headers on a given machine
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

jobs="${DORVEL_JOBS:-$(nproc)}"
read -ra extra_options <<< "${DORVEL_CMAKE_OPTIONS:-}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Lets the cache serve sources compiled against the precompiled headers.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

# Seconds as "12m34s".
duration() {
    printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

# timed <what> <command...>: runs the command, then says how long it took.
timed() {
    local what="$1" start=$SECONDS; shift
    "$@"
    echo "-- $what took $(duration $((SECONDS - start)))"
}

# configure_and_build <dir> <target> <cmake options...>
configure_and_build() {
    local dir="$1" target="$2"; shift 2
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@" \
        "${extra_options[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs" --target "$target"
}

run_ctest() {
    local dir="$1"; shift
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@"
}

# sanitizer_build <dir> <target> <optimisation> <cmake options...>: line tables
# are all that the sanitizers' reports read.
sanitizer_build() {
    local dir="$1" target="$2" optimisation="$3"; shift 3
    configure_and_build "$dir" "$target" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimisation -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimisation -g1" "$@"
}

if [ "${DORVEL_SANITIZERS:-1}" = "0" ]; then
    echo "== Tests"
    timed "Build" configure_and_build "$root/build/release" all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVEL_THREAD_CHECKS=ON
    run_ctest "$root/build/release"
    exit 0
fi

plain="$root/build/plain"
echo "== Plain build: the tests that no sanitizer can run"
timed "Plain build" configure_and_build "$plain" dorvel_unsanitized_tests \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DDORVEL_ONLY_UNSANITIZED_TESTS=ON
timed "Plain tests" run_ctest "$plain"

# Only the programs that hold threaded tests are built here.
echo "== ThreadSanitizer (threaded tests)"
# The fixtures are built here too: plug-ins without ThreadSanitizer hide the
# framework's own synchronisation from it, and it reports races that are not there.
timed "ThreadSanitizer build" sanitizer_build "$root/build/tsan" dorvel_threaded_tests -O1 \
    -DDORVEL_SANITIZE="thread" -DDORVEL_FIXTURE_COMPILE_OPTIONS=-O0
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp" \
    timed "ThreadSanitizer tests" run_ctest "$root/build/tsan" -L threaded

echo "== AddressSanitizer and UndefinedBehaviorSanitizer (the whole suite)"
# Our own code at -O0 compiles in far less time and the sanitizers check it as
# well; the framework that every test runs through stays at -O1. The threaded
# tests above keep -O1: under ThreadSanitizer our code compiles no faster at -O0.
timed "AddressSanitizer build" sanitizer_build "$root/build/asan" all -O0 \
    -DDORVEL_JUCE_COMPILE_OPTIONS=-O1 -DDORVEL_SANITIZE="address,undefined" -DDORVEL_FIXTURES_FROM="$plain"
# The last lines of the run are ctest's summary of the whole suite.
# The leak checker does not read thread-local storage as roots (use_tls=0): on this
# system's glibc its record of the dynamic thread-local blocks of loaded plug-ins can
# hold a range that is not memory, and the checker's tracer then crashes at exit after
# every test has passed. Fewer roots can only report more leaks, never hide one.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$root/tests/sanitizers/asan.supp" \
LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0:use_tls=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_ctest "$root/build/asan"
