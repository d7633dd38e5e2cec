#include "archive/ArchivePath.h"

namespace kestSevenZip {

bool NormalizeItemPath(std::u16string_view itemPath, std::vector<std::u16string>* parts) {
  parts->clear();
  if (itemPath.find(u'\0') != std::u16string_view::npos) return false;
  if (itemPath.empty()) return false;
  if (itemPath.front() == u'/' || itemPath.front() == u'\\') return false;
  if (itemPath.size() >= 2 && itemPath[1] == u':' &&
      ((itemPath[0] >= u'A' && itemPath[0] <= u'Z') || (itemPath[0] >= u'a' && itemPath[0] <= u'z')))
    return false;

  size_t start = 0;
  for (size_t i = 0; i <= itemPath.size(); ++i) {
    if (i < itemPath.size() && itemPath[i] != u'/' && itemPath[i] != u'\\') continue;
    std::u16string_view part = itemPath.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (parts->empty()) return false;
      parts->pop_back();
      continue;
    }
    parts->emplace_back(part);
  }
  return !parts->empty();
}

std::u16string JoinItemPath(const std::vector<std::u16string>& parts) {
  std::u16string out;
  for (const std::u16string& part : parts) {
    if (!out.empty()) out += u'/';
    out += part;
  }
  return out;
}

}  // namespace kestSevenZip
