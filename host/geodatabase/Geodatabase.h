#pragma once

// Mobile geodatabases: SQLite files opened through the workspace factory, the geodatabase
// service object and the geoprocessing utilities' geodatabase interface that are told which
// geodatabases a stage holds before it is compressed.
//
// A workspace holds one SQLite connection; it is closed when the last reference goes, or at
// once when the workspace is handed to IWorkspaceRelease, IGeodatabaseService::ReleaseWorkspace
// or IWorkspaceCache::Flush, after which its SQL fails with E_UNEXPECTED. Nothing is cached:
// every open is a connection of its own. OpenGeodatabaseConnections tells how many are open.
//
// Hookable operations: "MobileWorkspaceFactory.OpenFromFile", "Workspace.ExecuteSQL".

#include <cstdint>
#include <string>
#include <vector>

#include "host/export.h"
#include "host/objects/Arrays.h"
#include "host/plotvane/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// A statement SQLite refused; the error-text lookup knows it.
inline constexpr win::HRESULT E_GEODATABASE_SQL_FAILED = static_cast<win::HRESULT>(0x8004A201);

struct IWorkspace : win::IUnknown {
  KEST_DOCUMENT_IID(0x0040)
  virtual win::HRESULT get_PathName(win::BSTR* path) = 0;
  // Runs the statements (results are discarded). E_INVALIDARG for empty SQL,
  // E_GEODATABASE_SQL_FAILED when SQLite refuses it, E_UNEXPECTED once the connection is closed.
  virtual win::HRESULT ExecuteSQL(win::LPCOLESTR sql) = 0;
  virtual win::HRESULT get_IsConnected(win::VARIANT_BOOL* connected) = 0;
};

struct IWorkspaceFactory : win::IUnknown {
  KEST_DOCUMENT_IID(0x0041)
  // Opens an existing ".geodatabase" for reading and writing. E_INVALIDARG for an empty path,
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is none, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
  // for a file that is no SQLite database.
  virtual win::HRESULT OpenFromFile(win::LPCOLESTR path, win::HWND window, IWorkspace** workspace) = 0;
};

// The workspace's own interfaces through which the host lets go of its files.
struct IWorkspaceCache : win::IUnknown {
  KEST_DOCUMENT_IID(0x0042)
  virtual win::HRESULT Flush() = 0;  // closes the connection
};
struct IWorkspaceRelease : win::IUnknown {
  KEST_DOCUMENT_IID(0x0043)
  // Closes the given workspace's connection (this workspace's or another of this library's).
  virtual win::HRESULT ReleaseWorkspace(IWorkspace* workspace) = 0;
};

struct IGeodatabaseService : win::IUnknown {
  KEST_DOCUMENT_IID(0x0044)
  virtual win::HRESULT AddGeodatabase(win::LPCOLESTR path) = 0;
  virtual win::HRESULT SetState(win::LONG state) = 0;
  virtual win::HRESULT Commit() = 0;
  virtual win::HRESULT ReleaseWorkspace(IWorkspace* workspace) = 0;  // closes its connection
};

// The geoprocessing utilities' second interface.
struct IGPUtilitiesGeodatabases : win::IUnknown {
  KEST_DOCUMENT_IID(0x0045)
  virtual win::HRESULT ReleaseGeodatabases(IStringArray* paths) = 0;
};

inline constexpr win::CLSID CLSID_MobileWorkspaceFactory = detail::DocumentClassId(0x0040);
inline constexpr win::CLSID CLSID_GeodatabaseService = detail::DocumentClassId(0x0044);
// A geoprocessing utilities object answering IGPUtilitiesGeodatabases (see host/README.md).
inline constexpr win::CLSID CLSID_GPUtilitiesGeodatabases = detail::DocumentClassId(0x0045);

// What IGPUtilitiesGeodatabases::ReleaseGeodatabases does, for another geoprocessing utilities
// class that answers the interface by delegating here.
KEST_HOST_API win::HRESULT ReleaseGeodatabasesOfStage(IStringArray* paths);

// What the service objects and workspaces were asked, in order.
struct GeodatabaseCall {
  std::u16string operation;  // "AddGeodatabase", "SetState", "Commit", "ReleaseWorkspace",
                             // "ReleaseGeodatabases", "ExecuteSQL", "Flush"
  std::u16string text;       // a path or the SQL
  win::LONG value = 0;
};
KEST_HOST_API std::vector<GeodatabaseCall> RecordedGeodatabaseCalls();
KEST_HOST_API void ClearRecordedGeodatabaseCalls();
// SQLite connections of workspaces open in this process.
KEST_HOST_API int64_t OpenGeodatabaseConnections();

}  // namespace host
