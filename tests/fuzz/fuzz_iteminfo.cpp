// Any bytes read as a package's item description: "iteminfo.xml", and the JSON form
// "iteminfo.json" of the compact tile layout.

#include "reader/PackageHelperState.h"
#include "reader/PackageInfoReader.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto folder = kest::fuzz::Scratch() / "in";
  const struct {
    const char* name;
    bool json;
  } forms[] = {{"iteminfo.xml", false}, {"iteminfo.json", true}};
  for (const auto& form : forms) {
    const auto file = folder / form.name;
    kest::fuzz::ReplaceFile(file, kest::fuzz::Bytes(data, size));
    kest::PackageHelperState state;
    state.itemInfoIsJson = form.json;
    kest::ItemInfoTexts texts;
    kest::ReadItemInfo(state, kest::fuzz::U16(file).c_str(), &texts);
  }
  return 0;
}
