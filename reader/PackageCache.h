#pragma once

// The per-user package cache below <local application data>/KEST/TerrixPackageCache: the last
// downloaded copy of each item file by URL ("CachedPKInfos"), and the records of earlier unpacks
// ("*<name>_<id>.cacheinfo", which this system only reads). Also the names of unpack folders and
// the release folder inside an unpacked package.

#include <cstdint>
#include <string>
#include <string_view>

#include "host/baldrin/String.h"
#include "reader/PackageHelperState.h"

namespace kest {

// The 64 characters of the file-name-safe Base64 alphabet ('_' and '.' at 62 and 63) and its
// padding character.
extern const std::u16string kFileSafeAlphabet;
inline constexpr char16_t kFileSafePadding = u')';

// Base64 of the low 8 bits of each UTF-16 unit of text, in the file-name-safe alphabet, the last
// group padded with ')' to four characters. "abc" gives "YWJj".
std::u16string EncodeFileSafeBase64(std::u16string_view text);

// The cache root, <local application data>/KEST/TerrixPackageCache; "" when unknown.
host::String PackageCacheRoot();

// The folder of the cached copy of the item file at url: CachedPKInfos followed by one level per
// 40-character piece of the URL's encoding. "" when the cache root is unknown.
host::String CachedPkinfoFolder(std::u16string_view url);

// The local copy of the item file at url: downloads it (through the signed URL) into a private
// name in its cache folder and renames it over "cached.pkinfo"; when the download fails, an
// earlier copy serves. False when there is no copy (the folder cannot be made, the URL cannot be
// signed, nothing was ever downloaded).
bool FetchCachedPkinfo(std::u16string_view url, host::String* localCopy);

// The record of an earlier unpack of the package name/id, made no earlier than *created: true
// with its folder in *location (and its time in *created). False when there is none, when it is
// stale, when its time is not an integer, or when it names no folder.
bool FindPackageCacheInfo(PackageHelperState& state, std::u16string_view name, std::u16string_view id,
                          int32_t* created, host::String* location);

// "<repaired name>_<first 6 hex digits of the MD5 of the repaired id's UTF-16LE bytes>"; an
// empty name or id stays empty. A name too long for the file system is cut (whole characters)
// so that the folder name fits.
host::String MakeUnpackFolderName(std::u16string_view name, std::u16string_view id);
// The counter-th other name for that folder when the first holds another package:
// MakeUnpackFolderName followed by "_<counter>" (the name part cut likewise); counter 0 gives
// MakeUnpackFolderName itself.
host::String MakeUnpackFolderName(std::u16string_view name, std::u16string_view id, int counter);

// The reader's current release text.
inline constexpr const char16_t* kReaderCurrentVersion = u"13.7";

// Replaces folder by its release subfolder, the current release's first ("p30"), then the older
// ones newest first, then the folder itself; the result ends with a separator. Sets the state's
// current version to "13.7". False (folder unchanged) when the folder does not exist.
bool FindVersionedSubfolder(PackageHelperState& state, host::String* folder);

}  // namespace kest
