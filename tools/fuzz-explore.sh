#!/usr/bin/env bash
# Long exploring runs of the fuzz targets (not part of CI): each target runs for a while from its
# seed corpus, continuing past findings, at the lowest priority so that other builds keep theirs.
# Builds the fuzz targets first.
# Usage: bash tools/fuzz-explore.sh [seconds per target (3600)] [targets at once (all)] [target...]
# KEST_FUZZ_EXPLORE_DIR chooses the folder (default build-fuzz-explore/): the build, and per target
# explore/<name>/ with its grown corpus, its findings (crash-*, timeout-*, oom-*, leak-*) and
# log.txt ending with the figures.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-3600}"
parallel="${2:-0}"
shift $(( $# > 2 ? 2 : $# ))
build="${KEST_FUZZ_EXPLORE_DIR:-$here/build-fuzz-explore}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKEST_FUZZ=ON >/dev/null
cmake --build "$build" -j "${KEST_JOBS:-6}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/bin/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
if [ "$parallel" -le 0 ]; then parallel=${#targets[@]}; fi

explore() {
  local name="$1" seconds="$2" build="$3"
  local dir="$build/explore/$name"
  mkdir -p "$dir/corpus" "$dir/tmp"
  local max_len
  max_len="$(cat "$build/tests/fuzz/$name.max_len")"
  # Fork mode with one child process: a finding is written down and the run goes on.
  TMPDIR="$dir/tmp" nice -n 19 "$build/bin/fuzz_$name" -fork=1 \
    -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=60 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/" -print_final_stats=1 \
    "$dir/corpus" "$build/tests/fuzz/corpus/$name" >"$dir/log.txt" 2>&1 || true
  echo "$name: $(grep -c '' "$dir/log.txt") log lines, findings: $(ls "$dir" | grep -cE '^(crash|timeout|oom|leak)-' || true)"
}
export -f explore
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'explore "$@"' _ {} "$seconds" "$build"
