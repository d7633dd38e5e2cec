// Any bytes read as a package's item file "item.pkinfo".

#include "reader/PackageHelperState.h"
#include "reader/PackageInfoReader.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = kest::fuzz::Scratch() / "in" / "item.pkinfo";
  kest::fuzz::ReplaceFile(file, kest::fuzz::Bytes(data, size));
  // The same file is read with fill off and then on. State and info are made anew each time, so
  // the second reading finds nothing left by the first.
  for (bool fill : {false, true}) {
    kest::PackageHelperState state;
    kest::PackageInfo info;
    kest::FetchPkinfo(state, kest::fuzz::U16(file).c_str(), fill, &info);
  }
  return 0;
}
