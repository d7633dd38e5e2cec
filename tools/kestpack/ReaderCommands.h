#pragma once

// kestpack's package reader commands, through the component's PackageHelperX.

#include "tools/kestpack/Commands.h"

namespace kestpack {

// info PACKAGE-OR-ITEM-FILE: one "field: value" line per item-file field (ids 0 to 8 of
// GetPackageProperty), then one "entry: <path>" line per entry of a package's archive.
int RunInfo(const Arguments& args);
// unpack PACKAGE-OR-ITEM-FILE [FOLDER]: unpacks (into FOLDER when given, else the host's
// unpacking location) and prints "folder: <folder>" and one "main file: <path>" line each.
int RunUnpack(const Arguments& args);

}  // namespace kestpack
