#pragma once

// Reading what a package says about itself: its item file "item.pkinfo" (a file of its own, a
// copy from the item-file cache, or the one inside the package), its item description
// ("kestinfo/iteminfo.xml", or "iteminfo.json" in packages of the compact tile layout), and
// whether a file is an archive at all.

#include <cstdint>

#include "host/baldrin/String.h"
#include "reader/PackageHelperState.h"

namespace kest {

// One package as its item file describes it.
struct PackageInfo {
  host::String id;
  host::String name;
  host::String packageLocation;
  host::String type;  // "Map Package", ...
  int32_t created = -1;  // seconds; -1 when the item file has none
  int64_t size = 0;
  host::String pkinfoLocation;
  host::String version;
};

// The entry names inside a package.
inline constexpr const char16_t* kPkinfoEntry = u"kestinfo/item.pkinfo";
inline constexpr const char16_t* kItemInfoEntry = u"kestinfo/iteminfo.xml";
inline constexpr const char16_t* kItemInfoJsonEntry = u"iteminfo.json";
inline constexpr const char16_t* kThumbnailEntry = u"kestinfo/thumbnail/thumbnail.png";
inline constexpr const char16_t* kThumbnailRootEntry = u"thumbnail.png";

// Reads an item file (a local file, else a URL through the item-file cache) into *info, whose
// name becomes "missing name" first; fields whose element is missing keep their values. With
// fill, the state's item id, created, pkinfo location and package version follow what is read.
// False when the file cannot be had or loaded, when an "id" or "name" element is empty (values
// read before it stay), or when no known element gave a value.
bool FetchPkinfo(PackageHelperState& state, const char16_t* source, bool fill, PackageInfo* info);

// The item information of a package or item file at path (a package may also be a URL; it is
// then downloaded into a private temporary folder for the read). S_OK; E_INVALIDARG for an
// extension that is neither, or when no item file exists or could be taken from the package;
// E_FAIL when a download fails or the item file does not read (also when it is larger than
// kMaxItemFileBytes); the disk's code when the temporary folder cannot take the item file or the
// download; the sniffing result.
win::HRESULT ReadPackageInfo(PackageHelperState& state, const char16_t* path, bool fill, PackageInfo* info);

// Decides whether the file is a zip or 7z archive (its first two bytes "PK" or "7Z", any case)
// and records that in the state's archive format. S_OK for an archive, and for a path that
// cannot be opened (a folder, a missing file: the format is then "none"); E_FAIL for a file
// shorter than two bytes or one that is not an archive.
win::HRESULT SniffArchiveFormat(PackageHelperState& state, const char16_t* path);

// The item description texts of the file (XML, or JSON when the state's JSON flag is set).
struct ItemInfoTexts {
  host::String summary;
  host::String description;
  host::String accessInformation;
  host::String licenseInfo;
  host::String tags;
};
bool ReadItemInfo(PackageHelperState& state, const char16_t* path, ItemInfoTexts* texts);

// Item files and item descriptions are small: one larger than this is refused before it is
// extracted or parsed.
inline constexpr uint64_t kMaxItemFileBytes = 1u << 20;

// A copy of one archive entry in a private folder of the user's temporary folder.
struct ExtractedEntry {
  host::String folder;  // "<temporary folder>/kest-read-<owner>-<hex>"; the caller removes it
  host::String file;    // the copy, inside folder
  host::String entry;   // the entry taken
};

// Copies entry (else fallback, when given and the archive lacks entry) of the archive into a new
// private folder. With maxBytes above 0, an entry that the archive says is larger is refused
// before anything is extracted (*tooLarge set), and the entry passes through memory. S_OK; S_FALSE
// when the archive does not open, holds neither entry, the entry is refused or does not
// extract; the disk's code (an HRESULT of the Win32 code) when the folder or the copy cannot be
// written; the reader's initialisation failure.
win::HRESULT ExtractEntryToPrivateFolder(const char16_t* archive, const char16_t* entry, const char16_t* fallback,
                                         uint64_t maxBytes, ExtractedEntry* extracted, bool* tooLarge = nullptr);

// The same, moved into a new private temporary file named <prefix>...; S_OK with its path in *file
// (the caller owns and deletes it) and the entry taken in *entryTaken, S_FALSE with no file when
// the archive does not open, holds neither or the entry is refused, or a failure as above.
win::HRESULT ExtractEntryToTempFile(const char16_t* archive, const char16_t* entry, const char16_t* fallback,
                                    uint64_t maxBytes, const char16_t* prefix, host::String* file,
                                    host::String* entryTaken);

}  // namespace kest
