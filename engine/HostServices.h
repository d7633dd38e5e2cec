#pragma once

// The host services the engine calls, gathered in one place: file-system name checks and folder
// creation of the geoprocessing utilities, the sharing log and profile, and the mobile
// geodatabases of a stage.

#include <vector>

#include "host/remora/SharingLogger.h"
#include "host/baldrin/String.h"
#include "platform/types.h"

namespace kest::hostservices {

// Whether text holds characters the file system refuses in a name.
bool HasInvalidFileSystemCharacters(const host::String& text);

// Creates one folder; S_OK or the failure as an HRESULT.
win::HRESULT CreateFolder(const host::String& path);

// The host's profile string, or fallback.
host::String GetGlobalProfileString(const char16_t* section, const char16_t* key, const char16_t* fallback);

// Connects logger to the sharing job described by infoFile; true when it writes there.
bool InitializeSharingLogger(const host::String& infoFile, host::CSharingLogger& logger);

// Makes the host close every file of these mobile geodatabases.
void ReleaseGeodatabases(const std::vector<host::String>& paths);

// Puts a mobile geodatabase into rollback-journal mode "DELETE", so no journal file is left
// beside it; failures are ignored.
void UseDeleteJournalMode(const host::String& path);

}  // namespace kest::hostservices
