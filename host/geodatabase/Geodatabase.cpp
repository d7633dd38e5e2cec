/*
 * Opens SQLite geodatabase files as workspace objects, runs SQL on them and closes them on
 * request. The factory checks the file, opens a connection and hands it to a workspace, which owns
 * it from then on. Release requests reach the connection through an internal interface, whether
 * they come from a workspace or the service object. Along the way, calls are appended to one
 * process-wide, mutex-guarded log, and an atomic counter follows the open connections.
 */
#include "host/geodatabase/Geodatabase.h"

#include <atomic>
#include <mutex>

#include <sqlite3.h>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/geodatabase/Networks.h"
#include "host/geodatabase/detail/Networks.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Hooks.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace host {
namespace {

using win::HRESULT;

// Raised by the Workspace constructor and lowered by the one CloseConnection call that finds a
// connection, so it is read without the log's mutex.
std::atomic<int64_t> gOpen{0};

// Allocated once and not deleted, like the log below, so calls made while static objects are being
// destroyed still find both usable.
std::mutex& CallMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<GeodatabaseCall>& Calls() {
  static auto* c = new std::vector<GeodatabaseCall>;
  return *c;
}
void RecordCall(const char16_t* operation, std::u16string text, win::LONG value = 0) {
  std::lock_guard<std::mutex> lock(CallMutex());
  Calls().push_back(GeodatabaseCall{operation, std::move(text), value});
}

// The constructor of this static object registers the text during static initialization, so no
// explicit setup call is needed.
struct ErrorTexts {
  ErrorTexts() { SetErrorText(E_GEODATABASE_SQL_FAILED, u"The geodatabase refused an SQL statement."); }
} errorTexts;

// The internal interface through which a workspace of this library is closed.
struct IWorkspaceClose : win::IUnknown {
  KEST_DOCUMENT_IID(0x00F3)
  virtual void CloseConnection() = 0;
};

// Asks for the internal interface instead of casting, so a workspace of another implementation, or
// a null pointer, is left alone.
void CloseWorkspace(IWorkspace* workspace) {
  win::ComPtr<IWorkspaceClose> c;
  if (workspace && win::SUCCEEDED(workspace->QueryInterface(IWorkspaceClose::kIID, c.put_void()))) c->CloseConnection();
}

// Owns the connection from construction on. A null db_ marks the closed state, which the object
// can outlive: the path stays readable while SQL is refused.
class Workspace final
    : public ComObject<Workspace, IWorkspace, IWorkspaceCache, IWorkspaceRelease, IWorkspaceClose>,
      public INetworkContainer {
 public:
  Workspace(sqlite3* db, std::u16string path) : db_(db), path_(std::move(path)) { ++gOpen; }
  ~Workspace() override { CloseConnection(); }

  // INetworkContainer, answered only by a geodatabase that holds networks.
  void* QueryOther(win::REFIID iid) {
    if (iid == INetworkContainer::kIID && !gdb::NetworkNames(db_).empty()) return static_cast<INetworkContainer*>(this);
    return nullptr;
  }
  // INetworkContainer brings its own IUnknown methods; forwarding all three to ComObject keeps one
  // reference count whichever interface the caller holds.
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  HRESULT get_NetworkCount(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(gdb::NetworkNames(db_).size());
    return win::S_OK;
  }
  HRESULT GetNetworkName(win::LONG index, win::BSTR* name) override {
    if (!name) return win::E_POINTER;
    *name = nullptr;
    const std::vector<std::u16string> names = gdb::NetworkNames(db_);
    // The names are read again on each call, so an index counts in the current list: with two
    // networks 0 and 1 are valid, while -1 and 2 give DISP_E_BADINDEX.
    if (index < 0 || static_cast<size_t>(index) >= names.size()) return win::DISP_E_BADINDEX;
    *name = win::SysAllocString(names[static_cast<size_t>(index)].c_str());
    return win::S_OK;
  }

  HRESULT get_PathName(win::BSTR* path) override {
    if (!path) return win::E_POINTER;
    *path = win::SysAllocString(path_.c_str());
    return win::S_OK;
  }
  HRESULT ExecuteSQL(win::LPCOLESTR sql) override {
    KEST_HOST_HOOK("Workspace.ExecuteSQL");
    if (!sql || !*sql) return win::E_INVALIDARG;
    // Logged before the connection check, so a statement sent to a closed workspace still shows up
    // in the log; empty SQL does not.
    RecordCall(u"ExecuteSQL", sql);
    if (!db_) return win::E_UNEXPECTED;
    char* error = nullptr;
    // sqlite3_exec stops at the first failing statement, and earlier ones stay in effect unless
    // the SQL wraps them in a transaction.
    int rc = sqlite3_exec(db_, win::ToUtf8(sql).c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    return rc == SQLITE_OK ? win::S_OK : E_GEODATABASE_SQL_FAILED;
  }
  HRESULT get_IsConnected(win::VARIANT_BOOL* connected) override {
    if (!connected) return win::E_POINTER;
    *connected = db_ ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  HRESULT Flush() override {
    RecordCall(u"Flush", path_);
    CloseConnection();
    return win::S_OK;
  }
  HRESULT ReleaseWorkspace(IWorkspace* workspace) override {
    if (!workspace) return win::E_POINTER;
    RecordCall(u"ReleaseWorkspace", path_);
    CloseWorkspace(workspace);
    return win::S_OK;
  }
  void CloseConnection() override {
    // Makes repeated closing harmless: after a Flush the destructor comes here again and must not
    // lower gOpen twice.
    if (!db_) return;
    // The v2 call accepts a connection with unfinished statements and defers the actual release
    // until they are finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    --gOpen;
  }

 private:
  sqlite3* db_;
  std::u16string path_;
};

class MobileWorkspaceFactory final : public ComObject<MobileWorkspaceFactory, IWorkspaceFactory> {
 public:
  HRESULT OpenFromFile(win::LPCOLESTR path, win::HWND, IWorkspace** workspace) override {
    KEST_HOST_HOOK("MobileWorkspaceFactory.OpenFromFile");
    if (!workspace) return win::E_POINTER;
    *workspace = nullptr;
    if (!path || !*path) return win::E_INVALIDARG;
    FileStat stat(path);
    // Tested before SQLite is involved, because a failed open below is reported as
    // ERROR_INVALID_DATA and a missing file needs its own code.
    if (!stat.IsFile()) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a file that vanishes after the check is not made anew;
    // SQLITE_OPEN_NOFOLLOW refuses a path that is a symbolic link.
    int rc = sqlite3_open_v2(win::NativePath(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) {
      // Opening is lazy in SQLite: reading the schema tells a database from any other file.
      rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
      // SQLite usually returns a handle even when opening fails, so it has to be closed here too;
      // a null handle is ignored.
      sqlite3_close_v2(db);
      return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    }
    auto ws = MakeObject<Workspace>(db, std::u16string(path));
    // Without a workspace nobody has taken over the connection, so it is closed here.
    if (!ws) {
      sqlite3_close_v2(db);
      return win::E_OUTOFMEMORY;
    }
    *workspace = static_cast<IWorkspace*>(ws.Detach());
    return win::S_OK;
  }
};

// Apart from ReleaseWorkspace, the methods only log the request and report success; no file is
// touched.
class GeodatabaseService final : public ComObject<GeodatabaseService, IGeodatabaseService> {
 public:
  HRESULT AddGeodatabase(win::LPCOLESTR path) override {
    RecordCall(u"AddGeodatabase", path ? path : u"");
    return win::S_OK;
  }
  HRESULT SetState(win::LONG state) override {
    RecordCall(u"SetState", u"", state);
    return win::S_OK;
  }
  HRESULT Commit() override {
    RecordCall(u"Commit", u"");
    return win::S_OK;
  }
  HRESULT ReleaseWorkspace(IWorkspace* workspace) override {
    if (!workspace) return win::E_POINTER;
    // Fetched through the interface, so the log names the workspace passed in, even one that
    // CloseWorkspace then leaves alone.
    BString path;
    workspace->get_PathName(path.put());
    RecordCall(u"ReleaseWorkspace", std::u16string(path.view()));
    CloseWorkspace(workspace);
    return win::S_OK;
  }
};

class GPUtilitiesGeodatabases final : public ComObject<GPUtilitiesGeodatabases, IGPUtilitiesGeodatabases> {
 public:
  HRESULT ReleaseGeodatabases(IStringArray* paths) override { return ReleaseGeodatabasesOfStage(paths); }
};

KEST_HOST_CLASS(CLSID_MobileWorkspaceFactory, MobileWorkspaceFactory)
KEST_HOST_CLASS(CLSID_GeodatabaseService, GeodatabaseService)
KEST_HOST_CLASS(CLSID_GPUtilitiesGeodatabases, GPUtilitiesGeodatabases)

}  // namespace

// Logs one entry per path, each carrying the total as its value: three paths give three entries
// with value 3. No connection is closed here.
HRESULT ReleaseGeodatabasesOfStage(IStringArray* paths) {
  if (!paths) return win::E_POINTER;
  win::LONG n = 0;
  paths->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    BString p;
    paths->get_Element(i, p.put());
    RecordCall(u"ReleaseGeodatabases", std::u16string(p.view()), n);
  }
  // An empty list still leaves one entry, with value 0, so the call can be seen in the log.
  if (n == 0) RecordCall(u"ReleaseGeodatabases", u"", 0);
  return win::S_OK;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<GeodatabaseCall> RecordedGeodatabaseCalls() {
  std::lock_guard<std::mutex> lock(CallMutex());
  return Calls();
}

void ClearRecordedGeodatabaseCalls() {
  std::lock_guard<std::mutex> lock(CallMutex());
  Calls().clear();
}

int64_t OpenGeodatabaseConnections() { return gOpen.load(); }

}  // namespace host
