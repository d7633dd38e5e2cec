#pragma once

// What a path is, by the extension of its file name: an item file, a package, and which kind of
// package. Extensions are compared ignoring case.

#include <string>
#include <string_view>

#include "platform/types.h"

namespace kest {

// The text from the last point of the file name (after the last "\" or "/"), point included;
// "" when the file name has no point.
std::u16string ExtensionOf(std::u16string_view path);

// ".pkinfo" and its eight variants.
bool IsPkinfoExtension(std::u16string_view extension);
// The fifteen package extensions the reader unpacks (".gcpkx" is not one of them).
bool IsPackageExtension(std::u16string_view extension);

// The kind code of a path (kPackageKind... of kestGeoprocessing.h): 1 item file, 2 layer,
// 4 map or mobile map, 6 geoprocessing, 8 locator, 9 tile, 0 anything else.
win::LONG PackageKindOf(std::u16string_view path);

}  // namespace kest
