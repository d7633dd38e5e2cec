#!/usr/bin/env bash
# Replays one fuzz target: every input of its seed corpus, then a fixed number of mutations from
# a fixed seed, so that a CI run is the same every time. New inputs go to <work>/new (the corpus
# is left as it is), a finding to <work>/artifacts/.
# Usage: replay.sh <fuzzer> <corpus> <work> <runs> <max-len>
set -euo pipefail
fuzzer="$1" corpus="$2" work="$3" runs="$4" max_len="$5"
rm -rf "$work"
mkdir -p "$work/new" "$work/artifacts" "$work/tmp"
export TMPDIR="$work/tmp"
exec "$fuzzer" -seed=1 -runs="$runs" -max_len="$max_len" -timeout=60 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/new" "$corpus"
