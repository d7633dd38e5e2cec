#pragma once

// Paths a build takes from outside, checked before anything is written: where a destination
// lies, and whether an output names one of the call's inputs.

#include <vector>

#include "host/baldrin/String.h"
#include "host/objects/Arrays.h"

namespace kest {

// The absolute form of path (relative to the current folder), "." and ".." resolved on the text,
// without a trailing separator; "" for an empty path.
host::String AbsolutePath(const host::String& path);

// Whether inner is outer or lies below it (both made absolute first).
bool LiesWithin(const host::String& inner, const host::String& outer);

// Whether a and b name one file: the same absolute path, or one file on disk under two names
// (another spelling through a link, a hard link).
bool SameFile(const host::String& a, const host::String& b);

// Whether output names one of inputs (empty entries are passed over). The builders refuse such an
// output before anything is written: the package would replace what it is made from.
bool NamesAnInput(const host::String& output, const std::vector<host::String>& inputs);

// Appends every file below folder (links are not followed), and every text of list.
void AppendFolderFiles(const host::String& folder, std::vector<host::String>* out);
void AppendStringArray(host::IStringArray* list, std::vector<host::String>* out);

}  // namespace kest
