#!/usr/bin/env bash
# Builds the plug-in and the stand-in host, then plays a test signal through the
# rack the way a music host would and writes what comes out to
# build/release/run/output.wav. Extra arguments go to sonivane_host
# (for example: --signal noise --seconds 5 --realtime; see --help).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

build="$root/build/release"
jobs="${DORVEL_JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j "$jobs" --target Sonivane_VST3 sonivane_host

mkdir -p "$build/run"
exec "$build/host/sonivane_host" --plugin "$build/plugin/VST3/Sonivane.vst3" --signal sine --seconds 2 \
    --out "$build/run/output.wav" --save-state "$build/run/project.state" "$@"
