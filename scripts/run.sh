#!/usr/bin/env bash
# Builds the plug-in, the stand-in host and two fixture plug-ins, then plays a
# test signal through a rack the way a music host would: the rack's project holds
# a chain of the fixture gain and the fixture latency plug-in (64 samples) with
# an output gain of -6 dB; the host compensates the latency the rack reports and
# saves the project. A second host process restores that saved project and plays
# the signal again. Everything lands in build/release/run/. Extra arguments go to
# the first sonivane_host run (for example: --signal noise --seconds 5 --realtime;
# see --help).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

build="$root/build/release"
jobs="${DORVEL_JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

# The rack built here is the one a user runs: its message-thread checks stay the
# framework's assertions, which cost nothing in a release build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVEL_THREAD_CHECKS=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j "$jobs" --target Sonivane_VST3 sonivane_host DorvelFixtureGain_VST3 DorvelFixtureLatency_VST3

run="$build/run"
fixtures="$build/fixtures/VST3"
host="$build/host/sonivane_host"
rack="$build/plugin/VST3/Sonivane.vst3"
mkdir -p "$run"
# The rack keeps its files (logs, scan cache, crash records) beside the run.
export DORVEL_DATA_DIR="$run/data"

echo "== A rack of two fixture plug-ins, output gain -6 dB, latency compensated by the host"
"$host" --plugin "$rack" --chain "$fixtures/DorvelFixtureGain.vst3,$fixtures/DorvelFixtureLatency.vst3" \
    --output-gain -6 --compensate --write-project "$run/project.json" --signal sine --seconds 2 \
    --out "$run/output.wav" --save-state "$run/project.state" "$@"

echo
echo "== The saved project, restored in a new host process"
exec "$host" --plugin "$rack" --load-state "$run/project.state" --compensate --signal sine --seconds 2 \
    --out "$run/restored.wav"
