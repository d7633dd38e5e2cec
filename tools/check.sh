#!/usr/bin/env bash
# The checking builds, each in a folder of its own with its own library and kestpack:
#   <prefix>-asan  every test under AddressSanitizer and UndefinedBehaviorSanitizer
#   <prefix>-tsan  the tests that run threads, under ThreadSanitizer
#   <prefix>-fuzz  every fuzz target (clang 14, libFuzzer), each corpus replayed with a fixed seed
#                  and a fixed number of runs (findings in <prefix>-fuzz/tests/fuzz/replay/)
# A finding fails the run. Suppressions of findings inside other libraries: tools/tsan.supp.
# Usage: bash tools/check.sh [prefix]   (default: build, beside tools/test.sh's build folder)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${1:-$here/build}"
jobs="${KEST_JOBS:-$(nproc)}"

# The test programs whose code runs on more than one thread: the platform's threads, locks, COM
# runtime and module loading, the module frame, the engine's log and compression, the host's
# transfers, cancel tracker and XML, the archive (the 7-Zip library calls back from its own
# threads) and the reader's download relay.
tsan_programs=(
  platform_test_system platform_test_system_modules platform_test_guid platform_test_com platform_test_fileapi
  module_test_frame module_test_atl engine_test_log engine_test_compress
  host_test_portal_http host_test_portal_uploader host_test_objects_xml host_test_objects_trackcancel
  archive_test_ArchiveReader archive_test_ArchiveWriter reader_test_download
)

bash "$here/tools/setup.sh"

# The sanitizer builds are Debug builds: about a third of the compile time of optimised ones, the
# suite runs as fast under them, and nothing is inlined away from the checks or the link.
configure() {
  cmake -S "$here" -B "$1" -G Ninja "${@:2}"
}

echo "check: address and undefined behaviour"
configure "$prefix-asan" -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=address,undefined
cmake --build "$prefix-asan" -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir "$prefix-asan" -j "$jobs" --output-on-failure --timeout 900

echo "check: threads"
configure "$prefix-tsan" -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=thread
cmake --build "$prefix-tsan" -j "$jobs" --target "${tsan_programs[@]}"
filter="^($(IFS='|'; echo "${tsan_programs[*]}"))\\."
# The longest access history, so that the earlier access of a report keeps its stack: the
# suppressions match frames of either stack.
TSAN_OPTIONS="suppressions=$here/tools/tsan.supp:halt_on_error=1:second_deadlock_stack=1:history_size=7" \
  ctest --test-dir "$prefix-tsan" -j "$jobs" --output-on-failure --timeout 900 -R "$filter"

echo "check: fuzz targets"
configure "$prefix-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKEST_FUZZ=ON
cmake --build "$prefix-fuzz" -j "$jobs"
ctest --test-dir "$prefix-fuzz" -j "$jobs" --output-on-failure --timeout 900
