#pragma once

// Unpacking a package (downloading it first when an item file points at the portal) into a
// folder named after the item, reusing an earlier unpack, and listing the package's main files.
// Also the safe extraction of any archive into a caller's folder.

#include <cstdint>
#include <string_view>

#include "host/baldrin/String.h"
#include "platform/oleauto.h"
#include "reader/PackageHelperState.h"
#include "reader/PackageInfoReader.h"

namespace kest {

// UnpackPackage itself. path: a package or an item file; expectedType: "" or the type the item
// file must have; callback: the download relay's client side, or null; reserved is not read;
// *folder: the unpack root in (none when empty), the folder of the main files out (a new BSTR,
// the old one freed, only on S_OK); *mainFileCount: the number of main files (0 on failure).
// S_OK; E_INVALIDARG; E_FAIL; E_ABORT when the client cancels a download; E_ACCESSDENIED when
// the portal refuses one; E_UNEXPECTED; the positive 112 when the disk is full; a reader's or
// sniffing failure.
//
// The package is extracted into a private staging folder in the root and put in place only
// whole: into a free folder name by one rename, or, into a folder that already holds this
// package, entry by entry (each a rename), so that what the user added or changed there and the
// package does not name stays. A folder that holds another package (by the record beside it,
// UnpackFolders.h) is never touched: the next free name ("_1", ...) is taken. Unpacks into one
// folder, also of several processes, go one at a time; one that waited while another completed
// the folder reuses it. A failed unpack leaves no folder behind that a later call would reuse,
// and what a killed one left is removed by the next unpack into that root.
win::HRESULT UnpackPackageImpl(PackageHelperState& state, const char16_t* path, const char16_t* expectedType,
                               const char16_t* fallbackItemId, host::CWinInetInternetFileCallback* callback,
                               win::LONG* reserved, win::BSTR* folder, win::LONG* mainFileCount);

// Finds or downloads the package an item file points at. location: the item file's package
// location (a URL or a local file; empty: name + ".lpk" beside the item file at *path). S_OK
// with *path the package file, or with *needsUnpack false and *path an earlier unpacked copy from
// the package cache; *downloaded tells whether *path is a download of this call, which lies under
// a private name in the host's unpacking location (UnpackPackageImpl deletes it, or keeps it as
// <name>.package). Errors as UnpackPackageImpl; a cancelled, refused or failed download leaves
// no file.
win::HRESULT DownloadPackage(PackageHelperState& state, const host::String& location, const host::String& id,
                             const host::String& name, const host::String& type, int32_t* created, int64_t size,
                             host::String* path, bool* needsUnpack, bool* downloaded);

// Replaces the main-file list by the package type's main files below *folder, after looking up
// its release subfolder for the types that have one (*folder then names it).
void CollectMainFiles(PackageHelperState& state, host::String* folder, const PackageInfo& info);

// The folder in *folder (the host's unpacking location for type when empty) that holds a
// complete unpack of the package id: the unpack folder name of name/id, or the first of its
// other names ("_1", ...) that does; true with *folder set to it.
bool FindUnpackFolder(const host::String& name, const host::String& id, const host::String& type,
                      host::String* folder);

// The host's unpacking location for a package type ("" when it has none).
host::String GetUnpackRoot(const host::String& type);

// ".ppkx", ".tptx", "project package" or "project template", ignoring case.
bool IsProjectPackageOrTemplate(std::u16string_view text);

// The per-user switch "KeepDownloadFile": true when it is a REG_DWORD other than 0.
bool KeepDownloadFile();

// Extracts the archive into destination. E_UNSAFE_ARCHIVE_PATH when an entry's path begins with
// "..\" or "../" (nothing is written); otherwise the reader's result: its initialisation, its
// opening, or ExtractAll, whose own guard refuses the other unsafe paths with E_FAIL before
// anything is written.
win::HRESULT SafeExtractArchive(const char16_t* archive, const char16_t* destination);

}  // namespace kest
