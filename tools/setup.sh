#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the checking builds (tools/check.sh: clang 14
# and its sanitizer and fuzzer runtimes) and the benchmarks need, when any is missing.
# A second run installs nothing. Needs no standard input.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  p7zip-full unzip python3 libxml2-utils
  libxml2-dev nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev
  libpng-dev libjpeg-dev libcpp-httplib-dev libprotozero-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev llvm-14
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update </dev/null
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
