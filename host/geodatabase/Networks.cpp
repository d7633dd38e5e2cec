/*
 * Lists the networks stored in a geodatabase and prepares them by counting the rows of their
 * source tables. Prepare asks the workspace only for its path, records that path, and opens a
 * SQLite connection of its own on it. It reads the network rows into memory, then checks, counts
 * and updates one network at a time. No transaction is opened, so each update stands by itself
 * when a later network fails. The recorded paths are process-wide state, and the functions that
 * touch them hold one mutex.
 */
#include "host/geodatabase/Networks.h"

#include <mutex>

#include <sqlite3.h>

#include "host/baldrin/BString.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/geodatabase/Geodatabase.h"
#include "host/geodatabase/detail/Networks.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Hooks.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace host {

namespace gdb {
namespace {

// An SQL NULL gives a null pointer here and becomes an empty string. The text is converted into an
// owned string because SQLite's pointer lasts only until the next step or finalize.
std::u16string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? win::FromUtf8(reinterpret_cast<const char*>(text)) : std::u16string();
}

// A prepared statement, finalised when it goes.
class Statement {
 public:
  // A null connection or a failed prepare leaves get() null. Prepare tests for that to tell an
  // unreadable database from a query without rows.
  Statement(sqlite3* db, const std::string& sql) {
    if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return statement_; }
  // False stands for the end of the rows, for an error and for a statement that was never
  // prepared, so a loop over Step() ends the same way in each case.
  bool Step() { return statement_ && sqlite3_step(statement_) == SQLITE_ROW; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Table names cannot be bound as parameters, so they are quoted into the SQL with inner quotes
// doubled: a"b becomes "a""b". Working byte by byte is sound because no multi-byte UTF-8 sequence
// contains the quote's byte.
std::string Quote(const std::u16string& identifier) {
  std::string out = "\"";
  for (char c : win::ToUtf8(identifier)) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<std::u16string> NetworkNames(sqlite3* db) {
  std::vector<std::u16string> names;
  // Without the table the prepare fails and the result is an empty list, the same as for an empty
  // table.
  Statement list(db, "SELECT \"name\" FROM \"KEST_Networks\" ORDER BY rowid");
  while (list.Step()) names.push_back(Text(list.get(), 0));
  return names;
}

}  // namespace gdb

namespace {

using win::ComPtr;
using win::HRESULT;

struct ErrorTexts {
  ErrorTexts() { SetErrorText(E_NETWORK_SOURCE_MISSING, u"A source of a transportation network is missing."); }
} errorTexts;

// The mutex and the list below are allocated once and not destroyed, so they stay usable while
// other statics are torn down at exit.
std::mutex& RecordLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::u16string>& Recorded() {
  static auto* r = new std::vector<std::u16string>;
  return *r;
}

// Best effort: without a list, or when the message object cannot be made, the text is dropped and
// the caller's result does not change.
void AddMessage(IGPMessages* messages, win::LONG type, win::LONG code, const std::u16string& text) {
  if (!messages) return;
  ComPtr<IGPMessage> message;
  if (win::FAILED(QvCreateInstance(CLSID_GPMessage, &message)) || !message) return;
  message->put_Type(type);
  message->put_ErrorCode(code);
  message->put_Description(text.c_str());
  messages->Add(message.get());
}

// The comma list of a network's sources, each trimmed, empty ones left out.
std::vector<std::u16string> Sources(const std::u16string& list) {
  std::vector<std::u16string> out;
  size_t start = 0;
  // For "a, b,,c" the parts are "a", " b", "" and "c", giving a, b and c. The last pass sets end
  // to 7, so start becomes 8 and the loop stops.
  while (start <= list.size()) {
    size_t end = list.find(u',', start);
    if (end == std::u16string::npos) end = list.size();
    std::u16string part = list.substr(start, end - start);
    while (!part.empty() && part.front() == u' ') part.erase(part.begin());
    while (!part.empty() && part.back() == u' ') part.pop_back();
    if (!part.empty()) out.push_back(part);
    start = end + 1;
  }
  return out;
}

class Connection {
 public:
  explicit Connection(const std::u16string& path) {
    // Without the create flag a missing file is a failure and not a new empty database. NOFOLLOW
    // refuses a path that is a symbolic link.
    if (sqlite3_open_v2(win::NativePath(path.c_str()).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails, and that handle still has to be
      // closed.
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class NetworkPreparationTool final : public ComObject<NetworkPreparationTool, INetworkPreparationTool> {
 public:
  HRESULT Prepare(INetworkContainer* container, IGPMessages* messages) override {
    KEST_HOST_HOOK("NetworkPreparationTool.Prepare");
    if (!container) return win::E_POINTER;
    ComPtr<IWorkspace> workspace;
    BString path;
    if (win::FAILED(container->QueryInterface(workspace.put())) || !workspace ||
        win::FAILED(workspace->get_PathName(path.put())) || path.IsEmpty())
      return win::E_INVALIDARG;
    {
      // The path is recorded before the database is opened, so failed attempts appear in the
      // record too. The lock is released before any database work starts.
      std::lock_guard<std::mutex> lock(RecordLock());
      Recorded().emplace_back(path.view());
    }
    Connection db(std::u16string(path.view()));
    const HRESULT invalid = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    if (!db.get()) return invalid;

    struct Network {
      sqlite3_int64 row;
      std::u16string name, sources;
    };
    // The rows are copied out and the SELECT is finalised at the end of the block, so no read
    // cursor is open on the table while the loop updates it.
    std::vector<Network> networks;
    {
      gdb::Statement list(db.get(), "SELECT rowid, \"name\", \"sources\" FROM \"KEST_Networks\" ORDER BY rowid");
      if (!list.get()) return invalid;
      while (list.Step())
        networks.push_back({sqlite3_column_int64(list.get(), 0), gdb::Text(list.get(), 1), gdb::Text(list.get(), 2)});
    }
    for (const Network& network : networks) {
      sqlite3_int64 edges = 0;
      for (const std::u16string& source : Sources(network.sources)) {
        // The lookup ignores ASCII case and returns the table's stored name, which the count below
        // then uses. Views do not match.
        gdb::Statement known(db.get(),
                             "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
        if (!known.get()) return invalid;
        const std::string name = win::ToUtf8(source);
        sqlite3_bind_text(known.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (!known.Step()) {
          AddMessage(messages, kGPMessageError, 2,
                     u"The network " + network.name + u" is built from " + source + u", which is no table.");
          return E_NETWORK_SOURCE_MISSING;
        }
        gdb::Statement rows(db.get(), "SELECT count(*) FROM " + gdb::Quote(gdb::Text(known.get(), 0)));
        if (!rows.Step()) return invalid;
        // A table named twice in the list is counted twice, as Sources keeps duplicates.
        edges += sqlite3_column_int64(rows.get(), 0);
      }
      gdb::Statement update(db.get(), "UPDATE \"KEST_Networks\" SET \"prepared\" = ?1 WHERE rowid = ?2");
      if (!update.get()) return invalid;
      // Sources without rows store 1, because 0 marks an unprepared network; the message below
      // still reports 0 edges.
      sqlite3_bind_int64(update.get(), 1, edges > 0 ? edges : 1);
      sqlite3_bind_int64(update.get(), 2, network.row);
      if (sqlite3_step(update.get()) != SQLITE_DONE) return invalid;
      AddMessage(messages, kGPMessageInformative, 0,
                 u"Prepared the network " + network.name + u": " + win::FromUtf8(std::to_string(edges)) + u" edges.");
    }
    return win::S_OK;
  }
};

KEST_HOST_CLASS(CLSID_NetworkPreparationTool, NetworkPreparationTool)

}  // namespace

std::vector<std::u16string> RecordedNetworkPreparations() {
  std::lock_guard<std::mutex> lock(RecordLock());
  // The copy is made before the lock is released, so the caller can read it freely.
  return Recorded();
}

void ClearRecordedNetworkPreparations() {
  std::lock_guard<std::mutex> lock(RecordLock());
  Recorded().clear();
}

}  // namespace host
