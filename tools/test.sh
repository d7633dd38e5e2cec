#!/usr/bin/env bash
# Sets up the machine (installs missing packages), builds everything and runs every test.
# Usage: bash tools/test.sh [build-folder]   (KEST_JOBS: parallel jobs, default every core)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
jobs="${KEST_JOBS:-$(nproc)}"

bash "$here/tools/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
