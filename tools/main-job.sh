#!/usr/bin/env bash
# The main job: sets up the machine (installs missing packages), builds kestpack and the
# component, registers the component into a private registry below the build folder, packages
# the sample project with kestpack, tests and lists the package with 7z, and reads it back
# (kestpack info, kestpack unpack).
# Usage: bash tools/main-job.sh [build-folder]     (default: build/ in the repository)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "${1:-$here/build}" && cd "${1:-$here/build}" && pwd)"

bash "$here/tools/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target kestpack

# Everything the job writes stays below the build folder: registry, application data, temporary
# files and the package.
job="$build/main-job"
rm -rf "$job"
mkdir -p "$job/registry" "$job/appdata" "$job/tmp" "$job/output"
export KEST_REGISTRY_DIR="$job/registry"
export KEST_LOCALAPPDATA="$job/appdata"
export TMPDIR="$job/tmp"

kestpack="$build/bin/kestpack"
package="$job/output/City.ppkx"
"$kestpack" register
"$kestpack" project "$here/samples/City/City.tprx" "$package"
7z t "$package"
7z l "$package"
# Reading the package back: its item-file fields and entries, then an unpack into the host's
# unpacking location (below the job's application data) with its main files.
"$kestpack" info "$package"
"$kestpack" unpack "$package"
echo "main job: $package"
