#pragma once

// Small file and folder routines that several builders share. They report by their results
// only and never log.

#include <cstdint>

#include "host/baldrin/String.h"
#include "host/layers/MELayer.h"
#include "host/objects/Arrays.h"
#include "platform/oleauto.h"

namespace kest {

// Release codes of the current generation (the current release is 370).
inline constexpr win::LONG kFirstCurrentGenerationRelease = 300;
inline constexpr win::LONG kCurrentRelease = 370;

// True when versions is NULL, empty, or holds a code from 300 to 370 inclusive; false when the
// list names only older releases (or cannot be read). The builders keep the current-release
// folder in the package when it is true.
bool AnyVersionInRange(host::IIntegerArray* versions);

// When path names an existing folder, path becomes path + n in decimal ("Map" -> "Map1"), or,
// when that is a folder too, path + (n + 1), path + (n + 2), ...: the first that is no existing
// folder. A path that is no existing folder stays as it is. The old BSTR is freed and a new one
// takes its place (path is left alone when no memory is left for it).
void MakeUniqueDirectoryName(win::BSTR& path, uint32_t n);

// Searches folder depth first, in listing order, for a file whose extension (from the last
// point of its name, the point included) equals extension ignoring case. true with its full
// path in found; false with found unchanged.
bool FindFileRecursive(const char16_t* folder, const char16_t* extension, host::String& found);

// Creates (or replaces) the file at path and writes the array's data into it: every element of
// every dimension, element size included. false for a NULL array, when the file cannot be
// created, or when the data cannot be reached or written whole.
bool WriteSafeArrayToFile(win::SAFEARRAY* bytes, const host::String& path);

// Hands folder to every data layer of the tree: the children of a group first, in order, then
// the layer itself when it answers the host's data-layer interface.
void SetDataLayerFolderRecursive(host::IMELayer* layer, const win::BSTR& folder);

// total := the sum of the sizes of the files below folder whose extension is ".mmap" or
// ".mscene" (at every depth), plus, when topLevel is true, those of ".info" files directly in
// folder. Extensions ignore case.
void SumMobileContentSize(const char16_t* folder, bool topLevel, uint64_t& total);

}  // namespace kest
