#pragma once

// The one normalisation of an archive item's own path, shared by the extraction guard, the
// creation of folders and the path on disk.

#include <string>
#include <string_view>
#include <vector>

namespace kestSevenZip {

// Splits an item path into the parts of a path relative to the target folder. "\" and "/" both
// separate; empty and "." parts drop out; ".." removes the part before it. False (the item must
// not be written) for a NUL anywhere, a leading separator, a drive prefix (a letter and ":", also
// where it leads once "." and ".." are resolved), a ".." that climbs above the target folder, and
// a path that resolves to the folder itself.
bool NormalizeItemPath(std::u16string_view itemPath, std::vector<std::u16string>* parts);

// The parts joined by "/".
std::u16string JoinItemPath(const std::vector<std::u16string>& parts);

}  // namespace kestSevenZip
