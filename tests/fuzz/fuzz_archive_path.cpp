// The archive path guard and its normalisation over any item path: what passes names a place
// strictly below the target folder, in a form that normalises to itself.

#include <string>
#include <vector>

#include "archive/ArchivePath.h"
#include "archive/C7ZipReader.h"
#include "platform/text.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

void CheckParts(const std::vector<std::u16string>& parts) {
  KEST_FUZZ_CHECK(!parts.empty());
  for (const std::u16string& part : parts) {
    KEST_FUZZ_CHECK(!part.empty());
    KEST_FUZZ_CHECK(part != u"." && part != u"..");
    for (char16_t c : part) KEST_FUZZ_CHECK(!IsSeparator(c) && c != u'\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string item = win::FromUtf8(kest::fuzz::Bytes(data, size));
  std::vector<std::u16string> parts;
  const bool accepted = kestSevenZip::NormalizeItemPath(item, &parts);
  const bool drive = item.size() >= 2 && item[1] == u':' &&
                     ((item[0] >= u'A' && item[0] <= u'Z') || (item[0] >= u'a' && item[0] <= u'z'));
  if (item.find(u'\0') != std::u16string::npos || item.empty() || IsSeparator(item.front()) || drive)
    KEST_FUZZ_CHECK(!accepted);
  if (!accepted) {
    KEST_FUZZ_CHECK(parts.empty());
  } else {
    CheckParts(parts);
    // What the guard lets through normalises to itself.
    const std::u16string joined = kestSevenZip::JoinItemPath(parts);
    std::vector<std::u16string> again;
    KEST_FUZZ_CHECK(kestSevenZip::NormalizeItemPath(joined, &again));
    KEST_FUZZ_CHECK(again == parts);
    KEST_FUZZ_CHECK(kestSevenZip::JoinItemPath(again) == joined);
  }

  // The guard agrees with the normalisation, and the disk path lies below the folder.
  for (const std::u16string folder : {u"/stage/out", u"/stage/out//", u"relative\\out\\"}) {
    std::u16string disk;
    const bool inside = kestSevenZip::C7ZipReader::IsPathInsideFolder(item, folder, &disk);
    KEST_FUZZ_CHECK(inside == accepted);
    if (!inside) continue;
    std::u16string base = folder;
    while (base.size() > 1 && IsSeparator(base.back())) base.pop_back();
    KEST_FUZZ_CHECK(disk.size() > base.size() + 1);
    KEST_FUZZ_CHECK(disk.compare(0, base.size(), base) == 0);
    KEST_FUZZ_CHECK(disk[base.size()] == u'/');
    KEST_FUZZ_CHECK(disk.substr(base.size() + 1) == kestSevenZip::JoinItemPath(parts));
  }
  return 0;
}
