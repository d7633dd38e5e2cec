// The catalog of a geodatabase: the "KEST_Items" table and the SQLite tables of its datasets.
// Every identifier is checked and quoted, every value bound.

#include "host/geodatabase/detail/Catalog.h"

#include <set>

#include <sqlite3.h>

#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/geodatabase/detail/Sqlite.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host::gdb {

namespace {

using win::HRESULT;

// NOCASE on the primary key makes "Roads" and "ROADS" the same entry. The defaults matter to
// SetEnabled, which inserts just a name and a type. IF NOT EXISTS lets EnsureCatalog run before a
// write whether or not the table is there.
constexpr const char* kCreateCatalog =
    "CREATE TABLE IF NOT EXISTS \"KEST_Items\" ("
    "\"name\" TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, "
    "\"type\" INTEGER NOT NULL, "
    "\"parent\" TEXT NOT NULL DEFAULT '' COLLATE NOCASE, "
    "\"featureType\" INTEGER NOT NULL DEFAULT 1, "
    "\"shapeType\" INTEGER NOT NULL DEFAULT 0, "
    "\"shapeField\" TEXT NOT NULL DEFAULT '', "
    "\"spatialReference\" INTEGER NOT NULL DEFAULT 0, "
    "\"enabled\" INTEGER NOT NULL DEFAULT 1)";

const HRESULT kInvalidData = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
const HRESULT kAlreadyExists = win::HRESULT_FROM_WIN32(win::ERROR_ALREADY_EXISTS);

// SQLite keeps the "sqlite_" prefix for its own tables, and "KEST_" covers the catalog table, so
// neither can be listed or created as a dataset. Case is ignored because SQLite table names ignore
// it too.
bool IsReservedName(std::u16string_view name) {
  auto starts = [&](std::u16string_view prefix) {
    return name.size() >= prefix.size() && win::EqualsIgnoreCase(name.substr(0, prefix.size()), prefix);
  };
  return starts(u"sqlite_") || starts(u"KEST_");
}

// Refuses control characters and the double quote, the character that delimits identifiers in SQL.
bool HasRefusedCharacter(std::u16string_view name) {
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'"') return true;
  return false;
}

// Folds SQLite results into HRESULTs. A constraint failure is reported as "already exists" because
// the catalog's unique name is the constraint an insert normally meets; codes without a case of
// their own become E_FAIL.
HRESULT FromSqlite(int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return win::S_OK;
  if (rc == SQLITE_CONSTRAINT) return kAlreadyExists;
  if (rc == SQLITE_FULL) return win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL);
  return win::E_FAIL;
}

// Builds the column list for CREATE TABLE. An item without fields gets an OBJECTID key and, for a
// feature class, a BLOB shape column; given fields are used as they stand. Types are appended
// unquoted, so the item must have passed ValidFields first.
std::string FieldList(const Item& item) {
  std::vector<Field> fields = item.fields;
  if (fields.empty()) {
    fields.push_back(Field{u"OBJECTID", u"INTEGER", true});
    if (item.IsFeatureClass()) fields.push_back(Field{item.shapeField.empty() ? u"Shape" : item.shapeField, u"BLOB"});
  }
  std::string out;
  bool keyTaken = false;
  for (const Field& f : fields) {
    if (!out.empty()) out += ", ";
    out += QuoteIdentifier(f.name) + " " + win::ToUtf8(f.type);
    // SQLite's row key: one INTEGER primary key at most.
    if (f.primaryKey && f.type == u"INTEGER" && !keyTaken) {
      out += " PRIMARY KEY";
      keyTaken = true;
    }
  }
  return out;
}

// Names are compared in lower case, so "Name" and "NAME" count as a duplicate, as they would in
// SQLite. An empty list is valid, and FieldList then supplies the default columns.
bool ValidFields(const std::vector<Field>& fields) {
  std::set<std::u16string> seen;
  for (const Field& f : fields) {
    if (!IsValidFieldName(f.name) || !IsKnownFieldType(f.type)) return false;
    if (!seen.insert(win::ToLower(f.name)).second) return false;
  }
  return true;
}

// This check and the two after it accept only listed constants, because ValidateNew is the gate
// before these numbers are stored in the catalog.
bool KnownType(win::LONG type) {
  return type == kDatasetFeatureDataset || type == kDatasetFeatureClass || type == kDatasetTable ||
         type == kDatasetParcelTables || type == kDatasetParcelLayer;
}

bool KnownFeatureType(win::LONG t) {
  return t == kFeatureSimple || t == kFeatureAnnotation || t == kFeatureDimension || t == kFeatureRasterCatalog;
}

bool KnownShapeType(win::LONG t) {
  return t == kShapeNone || t == kShapePoint || t == kShapeMultipoint || t == kShapePolyline || t == kShapePolygon ||
         t == kShapeMultiPatch;
}

}  // namespace

// Decides by the extension alone, without touching the disk. Open and Create use the answer to
// choose between a folder holding a data file and a single database file.
bool IsFileGeodatabasePath(std::u16string_view path) {
  FileSystemPath p(path);
  return p.GetExtension().EqualsNoCase(u".gdb");
}

// The length limit counts UTF-16 units, so a character outside the basic plane uses two of the
// 128. Dataset names build on this check as well.
bool IsValidFieldName(std::u16string_view name) {
  return !name.empty() && name.size() <= 128 && !HasRefusedCharacter(name);
}

// Reduces a declared column type to one of five words, following SQLite's affinity rules. The
// order of the tests decides: "VARCHAR(20)" gives TEXT, "BIGINT" gives INTEGER, and "POINT" also
// gives INTEGER because it contains "INT". An empty declaration gives BLOB, and "DECIMAL(10,2)"
// falls through to NUMERIC.
std::u16string NormalFieldType(std::u16string_view declared) {
  std::u16string t(declared);
  for (char16_t& c : t)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  if (IsKnownFieldType(t)) return t;
  auto has = [&](std::u16string_view part) { return t.find(part) != std::u16string::npos; };
  if (has(u"INT")) return u"INTEGER";
  if (has(u"CHAR") || has(u"CLOB") || has(u"TEXT")) return u"TEXT";
  if (t.empty() || has(u"BLOB")) return u"BLOB";
  if (has(u"REAL") || has(u"FLOA") || has(u"DOUB")) return u"REAL";
  return u"NUMERIC";
}

// Matches upper case exactly; declared types from a table go through NormalFieldType first.
bool IsKnownFieldType(std::u16string_view type) {
  return type == u"INTEGER" || type == u"REAL" || type == u"TEXT" || type == u"BLOB" || type == u"NUMERIC";
}

bool EqualNames(std::u16string_view a, std::u16string_view b) { return win::EqualsIgnoreCase(a, b); }

// Only describes the five feature classes; nothing is written. Each names the container as its
// parent, so the container must already exist or stand earlier in the list given to AddItems.
std::vector<Item> ParcelParts(const std::u16string& name, win::LONG spatialReference) {
  std::vector<Item> parts;
  for (int i = 0; i < 5; ++i) {
    Item part;
    part.name = name + u"_" + kParcelParts[i];
    part.type = kDatasetFeatureClass;
    part.parent = name;
    part.shapeType = kParcelShapes[i];
    part.shapeField = u"Shape";
    part.spatialReference = spatialReference;
    parts.push_back(std::move(part));
  }
  return parts;
}

Database::~Database() { sqlite3_close_v2(db_); }

HRESULT Database::Open(std::u16string_view workspacePath, std::shared_ptr<Database>* out) {
  out->reset();
  if (workspacePath.empty()) return win::E_INVALIDARG;
  std::u16string path(workspacePath);
  std::u16string file = path;
  if (IsFileGeodatabasePath(path)) {
    // A missing folder is "not found", while a folder without its data file is "invalid data", so
    // callers can tell the two apart.
    if (!File::IsDirectory(path.c_str())) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
    file = FileSystemPath(path).Joined(kFileGeodatabaseData).GetPathString().u16();
    if (!FileStat(file.c_str()).IsFile()) return kInvalidData;
  } else if (!FileStat(file.c_str()).IsFile()) {
    return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
  }
  sqlite3* db = nullptr;
  // Without the CREATE flag a missing file is an error, not a new empty database. NOFOLLOW refuses
  // a symbolic link.
  int rc = sqlite3_open_v2(win::NativePath(file.c_str()).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  // Opening is lazy in SQLite: reading the schema tells a database from any other file.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and it has to be closed; a
    // null one is accepted.
    sqlite3_close_v2(db);
    return kInvalidData;
  }
  // Makes a statement wait up to 5000 ms for another connection's lock before it fails as busy.
  sqlite3_busy_timeout(db, 5000);
  out->reset(new Database(db, path));
  return win::S_OK;
}

HRESULT Database::Create(std::u16string_view workspacePath, std::shared_ptr<Database>* out) {
  out->reset();
  if (workspacePath.empty()) return win::E_INVALIDARG;
  std::u16string path(workspacePath);
  // Cleanup depends on this test: since nothing existed at the path, whatever undo deletes was
  // made by this call.
  if (File::Exists(path.c_str())) return kAlreadyExists;
  const bool folder = IsFileGeodatabasePath(path);
  std::u16string file = path;
  if (folder) {
    if (!win::CreateDirectoryW(path.c_str(), nullptr)) return win::HResultFromLastError();
    file = FileSystemPath(path).Joined(kFileGeodatabaseData).GetPathString().u16();
  }
  // The file goes first because RemoveDirectoryW only removes an empty folder.
  auto undo = [&] {
    win::DeleteFileW(file.c_str());
    if (folder) win::RemoveDirectoryW(path.c_str());
  };
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(win::NativePath(file.c_str()).c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    undo();
    return win::E_FAIL;
  }
  std::shared_ptr<Database> made(new Database(db, path));
  HRESULT hr = made->EnsureCatalog();
  if (win::FAILED(hr)) {
    // Drops the only reference, which closes the connection, before undo deletes the file it had
    // open.
    made.reset();
    undo();
    return hr;
  }
  *out = std::move(made);
  return win::S_OK;
}

HRESULT Database::Exec(const char* sql) { return FromSqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }

HRESULT Database::EnsureCatalog() { return Exec(kCreateCatalog); }

// Works in three passes: catalog rows, then SQLite tables the catalog does not list, then the
// columns of the items that have a table. A database made by another program therefore still shows
// its tables.
HRESULT Database::Items(std::vector<Item>* items) {
  items->clear();
  std::set<std::u16string> listed;
  // Preparing a query on a missing table fails, so the catalog's existence is checked first;
  // without one, the list comes from the tables alone.
  Statement hasCatalog(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'KEST_Items'");
  if (!hasCatalog.Ok()) return win::E_FAIL;
  if (hasCatalog.Step() == SQLITE_ROW) {
    Statement rows(db_,
                   "SELECT \"name\", \"type\", \"parent\", \"featureType\", \"shapeType\", \"shapeField\", "
                   "\"spatialReference\", \"enabled\" FROM \"KEST_Items\" ORDER BY rowid");
    if (!rows.Ok()) return win::E_FAIL;
    int rc;
    while ((rc = rows.Step()) == SQLITE_ROW) {
      Item item;
      item.name = ColumnText(rows.get(), 0);
      item.type = sqlite3_column_int(rows.get(), 1);
      item.parent = ColumnText(rows.get(), 2);
      item.featureType = sqlite3_column_int(rows.get(), 3);
      item.shapeType = sqlite3_column_int(rows.get(), 4);
      item.shapeField = ColumnText(rows.get(), 5);
      item.spatialReference = sqlite3_column_int(rows.get(), 6);
      item.enabled = sqlite3_column_int(rows.get(), 7) != 0;
      // Rows with a refused name are skipped, so the names returned here satisfy the same rule as
      // those AddItems accepts.
      if (!IsValidDatasetName(item.name)) continue;
      listed.insert(win::ToLower(item.name));
      items->push_back(std::move(item));
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc);
  }
  Statement tables(db_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  if (!tables.Ok()) return win::E_FAIL;
  while (tables.Step() == SQLITE_ROW) {
    std::u16string name = ColumnText(tables.get(), 0);
    // The name check also drops the catalog table and SQLite's internal ones. The lower-case set
    // keeps a catalogued dataset from appearing a second time as a plain table.
    if (!IsValidDatasetName(name) || listed.count(win::ToLower(name))) continue;
    Item item;
    item.name = name;
    item.type = kDatasetTable;
    items->push_back(std::move(item));
  }
  for (Item& item : *items) {
    if (!item.HasTable()) continue;
    Statement columns(db_, "SELECT name, type, pk FROM pragma_table_info(?1)");
    if (!columns.Ok()) return win::E_FAIL;
    columns.Bind(1, item.name);
    while (columns.Step() == SQLITE_ROW) {
      Field f;
      f.name = ColumnText(columns.get(), 0);
      f.type = NormalFieldType(ColumnText(columns.get(), 1));
      // pk is the column's position within the primary key, counted from 1, and 0 for a column
      // outside it.
      f.primaryKey = sqlite3_column_int(columns.get(), 2) != 0;
      if (IsValidFieldName(f.name)) item.fields.push_back(std::move(f));
    }
  }
  return win::S_OK;
}

// A missing name returns S_FALSE, which is a success code: callers must compare with S_OK, as
// FAILED alone would let it pass. The output item is then left unchanged.
HRESULT Database::Find(std::u16string_view name, Item* item) {
  std::vector<Item> all;
  HRESULT hr = Items(&all);
  if (win::FAILED(hr)) return hr;
  for (Item& candidate : all)
    if (EqualNames(candidate.name, name)) {
      *item = std::move(candidate);
      return win::S_OK;
    }
  return win::S_FALSE;
}

// Climbs the parent names until it meets a feature dataset. For a class whose parent is a parcel
// container inside dataset D, the first step moves to the container and the second returns D. The
// result is empty for an unknown name, a top-level item, a missing parent or a failed read.
std::u16string Database::FeatureDatasetOf(std::u16string_view name) {
  std::vector<Item> all;
  if (win::FAILED(Items(&all))) return {};
  std::u16string current(name);
  // A catalog whose parents run in a circle ends after as many steps as it has entries.
  for (size_t guard = 0; guard <= all.size(); ++guard) {
    const Item* found = nullptr;
    for (const Item& i : all)
      if (EqualNames(i.name, current)) found = &i;
    if (!found || found->parent.empty()) return {};
    const Item* parent = nullptr;
    for (const Item& i : all)
      if (EqualNames(i.name, found->parent)) parent = &i;
    if (!parent) return {};
    if (parent->type == kDatasetFeatureDataset) return parent->name;
    current = parent->name;
  }
  return {};
}

// Checks a batch against the existing items and against the entries before it. A parent must
// therefore precede its children, and a name repeated within the batch is reported as already
// existing. It writes nothing.
HRESULT Database::ValidateNew(const std::vector<Item>& items) {
  std::vector<Item> existing;
  HRESULT hr = Items(&existing);
  if (win::FAILED(hr)) return hr;
  // Holds pointers into both vectors, which stay valid because neither vector is changed while the
  // loop runs.
  std::vector<const Item*> known;
  for (const Item& e : existing) known.push_back(&e);
  auto find = [&](std::u16string_view name) -> const Item* {
    for (const Item* k : known)
      if (EqualNames(k->name, name)) return k;
    return nullptr;
  };
  for (const Item& item : items) {
    if (!IsValidDatasetName(item.name) || !KnownType(item.type)) return win::E_INVALIDARG;
    if (find(item.name)) return kAlreadyExists;
    if (item.IsFeatureClass() && (!KnownFeatureType(item.featureType) || !KnownShapeType(item.shapeType)))
      return win::E_INVALIDARG;
    if (!item.shapeField.empty() && !IsValidFieldName(item.shapeField)) return win::E_INVALIDARG;
    if (!ValidFields(item.fields)) return win::E_INVALIDARG;
    if (!item.parent.empty()) {
      const Item* parent = find(item.parent);
      if (!parent) return win::E_INVALIDARG;
      bool fits = false;
      // A feature dataset may hold feature classes and both parcel types; parcel tables may hold
      // feature classes only; no other type can be a parent.
      if (parent->type == kDatasetFeatureDataset)
        fits = item.type == kDatasetFeatureClass || item.type == kDatasetParcelTables || item.type == kDatasetParcelLayer;
      else if (parent->type == kDatasetParcelTables)
        fits = item.type == kDatasetFeatureClass;
      if (!fits) return win::E_INVALIDARG;
    } else if (item.type == kDatasetParcelTables || item.type == kDatasetParcelLayer) {
      return win::E_INVALIDARG;
    }
    // Added only after passing, so an item cannot serve as its own parent.
    known.push_back(&item);
  }
  return win::S_OK;
}

// Adds the whole batch or nothing: the catalog rows and the tables share one transaction, and
// SQLite rolls back CREATE TABLE along with the inserts.
HRESULT Database::AddItems(const std::vector<Item>& items) {
  HRESULT hr = ValidateNew(items);
  if (win::FAILED(hr)) return hr;
  // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
  // halfway through the batch.
  if (win::FAILED(hr = Exec("BEGIN IMMEDIATE"))) return hr;
  // The lambda lets each early return reach the single rollback below.
  hr = [&]() -> HRESULT {
    HRESULT r = EnsureCatalog();
    if (win::FAILED(r)) return r;
    for (const Item& item : items) {
      Statement insert(db_,
                       "INSERT INTO \"KEST_Items\" (\"name\", \"type\", \"parent\", \"featureType\", \"shapeType\", "
                       "\"shapeField\", \"spatialReference\", \"enabled\") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      if (!insert.Ok()) return win::E_FAIL;
      insert.Bind(1, item.name);
      insert.Bind(2, item.type);
      insert.Bind(3, item.parent);
      // Items that are not feature classes get neutral values here, whatever their own fields
      // hold.
      insert.Bind(4, item.IsFeatureClass() ? item.featureType : kFeatureSimple);
      insert.Bind(5, item.IsFeatureClass() ? item.shapeType : kShapeNone);
      insert.Bind(6, item.IsFeatureClass() ? (item.shapeField.empty() ? u"Shape" : item.shapeField) : u"");
      insert.Bind(7, item.spatialReference);
      insert.Bind(8, item.enabled ? 1 : 0);
      r = FromSqlite(insert.Step());
      if (win::FAILED(r)) return r;
      if (!item.HasTable()) continue;
      // Identifiers cannot be bound as parameters, so the checked name is quoted into the text.
      std::string create = "CREATE TABLE " + QuoteIdentifier(item.name) + " (" + FieldList(item) + ")";
      r = Exec(create.c_str());
      if (win::FAILED(r)) return r;
    }
    return win::S_OK;
  }();
  if (win::FAILED(hr)) {
    Exec("ROLLBACK");
    return hr;
  }
  hr = Exec("COMMIT");
  // A failed COMMIT can leave the transaction open, which would make the next BEGIN on this
  // connection fail.
  if (win::FAILED(hr)) Exec("ROLLBACK");
  return hr;
}

HRESULT Database::SetEnabled(std::u16string_view name, bool enabled) {
  Item item;
  HRESULT hr = Find(name, &item);
  // Turns Find's S_FALSE into a real error, so a caller testing FAILED notices the missing
  // dataset.
  if (hr != win::S_OK) return win::FAILED(hr) ? hr : E_DATASET_NOT_FOUND;
  if (win::FAILED(hr = EnsureCatalog())) return hr;
  // A table the catalog does not list yet gets its entry.
  Statement insert(db_, "INSERT OR IGNORE INTO \"KEST_Items\" (\"name\", \"type\") VALUES (?1, ?2)");
  if (!insert.Ok()) return win::E_FAIL;
  insert.Bind(1, item.name);
  insert.Bind(2, item.type);
  if (win::FAILED(hr = FromSqlite(insert.Step()))) return hr;
  Statement update(db_, "UPDATE \"KEST_Items\" SET \"enabled\" = ?1 WHERE \"name\" = ?2");
  if (!update.Ok()) return win::E_FAIL;
  update.Bind(1, enabled ? 1 : 0);
  update.Bind(2, item.name);
  return FromSqlite(update.Step());
}

// Adds a column to an existing table. The field's primaryKey flag is not consulted, as SQLite
// cannot add a key column with ALTER TABLE; existing rows read NULL in the new column.
HRESULT Database::AddField(std::u16string_view dataset, const Field& field) {
  if (!IsValidFieldName(field.name) || !IsKnownFieldType(field.type)) return win::E_INVALIDARG;
  Item item;
  HRESULT hr = Find(dataset, &item);
  if (hr != win::S_OK) return win::FAILED(hr) ? hr : E_DATASET_NOT_FOUND;
  if (!item.HasTable()) return win::E_INVALIDARG;
  // Checked beforehand so that a duplicate gets its own code; the error from SQLite would come
  // back as plain E_FAIL.
  for (const Field& f : item.fields)
    if (EqualNames(f.name, field.name)) return kAlreadyExists;
  std::string sql = "ALTER TABLE " + QuoteIdentifier(item.name) + " ADD COLUMN " + QuoteIdentifier(field.name) + " " + win::ToUtf8(field.type);
  return Exec(sql.c_str());
}

}  // namespace host::gdb

namespace host {

// A dataset name follows the field name rules and must also avoid the reserved prefixes: "Roads"
// passes, while "kest_roads" and an empty name do not.
bool IsValidDatasetName(std::u16string_view name) {
  return gdb::IsValidFieldName(name) && !gdb::IsReservedName(name);
}

}  // namespace host
