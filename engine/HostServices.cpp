/*
 * Passes requests on to the host's utilities and makes the host let go of mobile geodatabases. The
 * functions keep no state: those that need host objects create them per call and release them
 * through smart pointers on return.
 */
#include "engine/HostServices.h"

#include "host/baldrin/QvCreateInstance.h"
#include "host/geodatabase/Geodatabase.h"
#include "host/objects/Arrays.h"
#include "host/opwick/GeoprocessingUtil.h"
#include "host/remora/ServiceUtilities.h"

namespace kest::hostservices {

// The host's test answers with an HRESULT, so every failure code counts as invalid characters
// here.
bool HasInvalidFileSystemCharacters(const host::String& text) {
  return win::FAILED(host::GeoprocessingUtil::TestFileSystemInvalidCharacters(text.c_str()));
}

win::HRESULT CreateFolder(const host::String& path) { return host::GeoprocessingUtil::CreateDirectoryW(path.c_str()); }

host::String GetGlobalProfileString(const char16_t* section, const char16_t* key, const char16_t* fallback) {
  return host::ServiceUtilities::GetGlobalProfileString(section, key, fallback);
}

bool InitializeSharingLogger(const host::String& infoFile, host::CSharingLogger& logger) {
  host::SharingInfo info;
  host::InitSharingInfo(&info);
  // The result is held in a local so that info is cleared whether or not the logger connected.
  bool connected = host::ServiceUtilities::InitializeSharingLogger(infoFile.c_str(), logger, &info);
  host::ClearSharingInfo(&info);
  return connected;
}

void ReleaseGeodatabases(const std::vector<host::String>& paths) {
  // Every result is ignored: what matters is that no file of the databases stays open.
  win::ComPtr<host::IGeodatabaseService> service;
  // The service, the utilities and the factory are tried in turn, and a missing service or
  // utilities object skips only its own step. The service is kept for the last loop too.
  host::QvCreateInstance(host::CLSID_GeodatabaseService, &service);
  if (service) {
    for (const host::String& path : paths) service->AddGeodatabase(path.c_str());
    // The paths are added before the state changes, and Commit comes last.
    service->SetState(-1001);
    service->SetState(1);
    service->Commit();
  }

  win::ComPtr<host::IGPUtilitiesGeodatabases> utilities;
  win::ComPtr<host::IStringArray> list;
  host::QvCreateInstance(host::CLSID_GPUtilitiesGeodatabases, &utilities);
  host::QvCreateInstance(host::CLSID_StringArray, &list);
  if (utilities && list) {
    for (const host::String& path : paths) list->Add(path.c_str());
    utilities->ReleaseGeodatabases(list.get());
  }

  win::ComPtr<host::IWorkspaceFactory> factory;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_MobileWorkspaceFactory, &factory)) || !factory) return;
  for (const host::String& path : paths) {
    win::ComPtr<host::IWorkspace> workspace;
    // A database that does not open is skipped so that the remaining ones are still released.
    if (win::FAILED(factory->OpenFromFile(path.c_str(), nullptr, workspace.put())) || !workspace) continue;
    // The flush comes before the release calls, while the workspace is still in use. Both
    // interfaces are optional, so each is tested before its call.
    if (auto cache = workspace.As<host::IWorkspaceCache>()) cache->Flush();
    if (auto release = workspace.As<host::IWorkspaceRelease>()) release->ReleaseWorkspace(workspace.get());
    if (service) service->ReleaseWorkspace(workspace.get());
  }
}

void UseDeleteJournalMode(const host::String& path) {
  win::ComPtr<host::IWorkspaceFactory> factory;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_MobileWorkspaceFactory, &factory)) || !factory) return;
  win::ComPtr<host::IWorkspace> workspace;
  if (win::FAILED(factory->OpenFromFile(path.c_str(), nullptr, workspace.put())) || !workspace) return;
  // In SQLite's DELETE mode the rollback journal is removed when a transaction ends, and a
  // database leaving write-ahead mode drops its "-wal" and "-shm" files.
  workspace->ExecuteSQL(u"PRAGMA JOURNAL_MODE = DELETE");
}

}  // namespace kest::hostservices
