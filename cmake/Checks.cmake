# Checking builds.
#
# KEST_SANITIZE=address,undefined (or thread) instruments every library, program and test of
# ours. A finding ends the process, so it fails its test. tools/check.sh runs these builds.
#
# KEST_FUZZ=ON (with clang++-14) builds the fuzz targets of tests/fuzz/ and only what they need,
# with libFuzzer's coverage and ASan and UBSan on all of it: `cmake --build <dir> --target fuzz`.
set(KEST_SANITIZE "" CACHE STRING "Sanitizers of a checking build (address,undefined or thread; empty for none)")
option(KEST_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(KEST_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KEST_FUZZ needs clang (configure with CMAKE_CXX_COMPILER=clang++-14)")
  endif()
  if(KEST_SANITIZE)
    message(FATAL_ERROR "KEST_FUZZ brings its own sanitizers; leave KEST_SANITIZE empty")
  endif()
  set(KEST_SANITIZE_IN_USE "address,undefined")
  # Coverage for the fuzzer in everything of ours; the fuzzer's main is linked by the targets.
  add_compile_options(-fsanitize=fuzzer-no-link)
else()
  set(KEST_SANITIZE_IN_USE "${KEST_SANITIZE}")
endif()

if(KEST_SANITIZE_IN_USE)
  add_compile_options(-fsanitize=${KEST_SANITIZE_IN_USE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KEST_SANITIZE_IN_USE})
  add_compile_definitions(KEST_SANITIZER_BUILD=1)
  # GCC's flow analysis loses track under ASan's instrumentation and warns of values that are
  # always set before use; the ordinary build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# kest_calls_7zip(<target>)
# The target's code calls methods of the 7-Zip library's objects through interfaces we declare
# ourselves (archive/SevenZipAbi.h). Those objects carry 7-Zip's own type information, never
# ours, so UBSan's vptr check would report every such call although the layouts agree. The
# check stays on everywhere else.
function(kest_calls_7zip target)
  if(KEST_SANITIZE_IN_USE MATCHES "undefined|vptr")
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()
