/*
 * Turns an archive item's path into a list of plain names below the target folder, or refuses it.
 * One pass cuts at either separator and uses the output vector as a stack: a name is pushed, ".."
 * pops. The joined form is rebuilt from that list.
 */
#include "archive/ArchivePath.h"

namespace kestSevenZip {

namespace {

bool HasDrivePrefix(std::u16string_view path) {
  return path.size() >= 2 && path[1] == u':' &&
         ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

}  // namespace

bool NormalizeItemPath(std::u16string_view itemPath, std::vector<std::u16string>* parts) {
  parts->clear();
  if (itemPath.find(u'\0') != std::u16string_view::npos) return false;
  if (itemPath.empty()) return false;
  if (itemPath.front() == u'/' || itemPath.front() == u'\\') return false;
  if (HasDrivePrefix(itemPath)) return false;

  size_t start = 0;
  // The loop runs one step past the end so that the last part is cut like the others: "a/../b"
  // pushes a, pops it and pushes b, leaving {b}.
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
  // "./C:/x" or "a/../C:x" would name a drive once the dropped parts are gone.
  if (!parts->empty() && HasDrivePrefix(parts->front())) {
    parts->clear();
    return false;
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
