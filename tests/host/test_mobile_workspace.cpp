// The feature workspace of a mobile geodatabase: opening without creating, tables from field
// sets, typed rows, the edit transaction and the workspace opener. What was written is read
// back with SQLite itself.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/geodatabase/FeatureWorkspace.h"
#include "host/objects/Hooks.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace win;
using host::BString;
using host::Variant;
using kest::test::TempDir;
using kest::test::U16;

namespace {

// ASSERT_EQ leaves only this helper when it fails, so the calling test goes on. The statement
// matters as much as the open: SQLite writes nothing to a new file until something is stored, and
// the default table t makes it a real database.
void MakeDatabase(const fs::path& path, const char* sql = "CREATE TABLE t (x)") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Rows of a query, each value as text ("NULL" for NULL).
std::vector<std::vector<std::string>> Query(const fs::path& path, const std::string& sql) {
  // The list comes back empty for a query without rows and also when the open or the prepare
  // fails.
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // A read-only connection of its own: it cannot create a missing file, and it sees only what the
  // workspace has committed.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return rows;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        // SQLite converts numbers to text here, so 2.5 arrives as "2.5", and gives a null pointer
        // for NULL. The pointer is good only until the next step, hence the copy into a string.
        const unsigned char* t = sqlite3_column_text(s, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(row);
    }
  }
  // The statement has to go first, since sqlite3_close refuses to close a connection that still
  // has one. Finalizing a null statement does nothing.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
// that has a result. The same holds for the helpers below.
ComPtr<host::IFeatureWorkspace> Open(const fs::path& path) {
  ComPtr<host::IFeatureWorkspace> ws;
  EXPECT_EQ(host::OpenFeatureWorkspace(U16(path).c_str(), ws.put()), S_OK);
  return ws;
}

ComPtr<host::IField> NewField(const char16_t* name, LONG type, LONG length = 0) {
  ComPtr<host::IFieldEdit> edit;
  EXPECT_EQ(CoCreate(host::CLSID_Field, &edit), S_OK);
  edit->put_Name(name);
  edit->put_AliasName(name);
  EXPECT_EQ(edit->put_Type(type), S_OK);
  // A length of 0 means the field keeps the length it was created with.
  if (length) edit->put_Length(length);
  return edit.As<host::IField>();
}

// Fields are added in the order given, and that order decides both the column order and the
// indexes used with put_Value.
ComPtr<host::IFields> NewFields(const std::vector<ComPtr<host::IField>>& fields) {
  ComPtr<host::IFieldsEdit> edit;
  EXPECT_EQ(CoCreate(host::CLSID_Fields, &edit), S_OK);
  for (auto& f : fields) edit->AddField(f.get());
  return edit.As<host::IFields>();
}

// OBJECTID, a text of 10, an integer, a double, a blob.
ComPtr<host::IFields> SampleFields() {
  // The tests address these fields by bare index: 0 OBJECTID, 1 Name, 2 Count, 3 Weight, 4 Data.
  // Adding or moving one shifts those numbers, and 5 is used as the first index outside.
  return NewFields({NewField(u"OBJECTID", host::kFieldTypeOID), NewField(u"Name", host::kFieldTypeString, 10),
                    NewField(u"Count", host::kFieldTypeInteger), NewField(u"Weight", host::kFieldTypeDouble),
                    NewField(u"Data", host::kFieldTypeBlob)});
}

// Hands the result back unchecked, so that each test decides whether a refusal is expected.
HRESULT Put(host::IRow* row, LONG index, const Variant& value) { return row->put_Value(index, *value.get()); }

TEST(MobileFeatureWorkspace, OpensOnlyWhatExists) {
  TempDir dir;
  // This file exists but holds no database, which separates the invalid data error from the not
  // found one.
  kest::test::WriteFile(dir / "notes.geodatabase", "not a database");
  ComPtr<host::IFeatureWorkspace> ws;
  EXPECT_EQ(host::OpenFeatureWorkspace(U16(dir / "missing.geodatabase").c_str(), ws.put()),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::exists(dir / "missing.geodatabase"));
  EXPECT_EQ(host::OpenFeatureWorkspace(U16(dir / "notes.geodatabase").c_str(), ws.put()),
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  // The refused file must keep its content, so opening may not turn it into a new database.
  EXPECT_EQ(kest::test::ReadFile(dir / "notes.geodatabase"), "not a database");
  EXPECT_EQ(host::OpenFeatureWorkspace(u"", ws.put()), E_INVALIDARG);
  // A folder counts as not found although its path exists.
  EXPECT_EQ(host::OpenFeatureWorkspace(dir.u16().c_str(), ws.put()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  // The opener's names open the same way, and only when asked.
  ComPtr<host::IWorkspaceOpener> opener;
  ASSERT_EQ(CoCreate(host::CLSID_WorkspaceOpener, &opener), S_OK);
  ComPtr<host::IName> name;
  // Making a name for a missing file succeeds. The file is looked for when the name is opened,
  // which is where the error appears.
  ASSERT_EQ(opener->GetWorkspaceName(U16(dir / "missing.geodatabase").c_str(), name.put()), S_OK);
  ComPtr<IUnknown> opened;
  EXPECT_EQ(name->Open(opened.put()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::exists(dir / "missing.geodatabase"));
  // An empty path, unlike a missing file, is refused as soon as the name is asked for.
  EXPECT_EQ(opener->GetWorkspaceName(u"", name.put()), E_INVALIDARG);

  MakeDatabase(dir / "a.geodatabase");
  ASSERT_EQ(opener->GetWorkspaceName(U16(dir / "a.geodatabase").c_str(), name.put()), S_OK);
  ASSERT_EQ(name->Open(opened.put()), S_OK);
  auto workspace = opened.As<host::IWorkspace>();
  // One opened object has to answer all three interfaces, since callers move between them by
  // query.
  ASSERT_TRUE(workspace && opened.As<host::IFeatureWorkspace>() && opened.As<host::IWorkspaceEdit>());
  BString path;
  workspace->get_PathName(path.put());
  EXPECT_EQ(path.view(), U16(dir / "a.geodatabase"));
}

TEST(MobileFeatureWorkspace, CreatesTablesFromFieldSetsAndStoresTypedRows) {
  TempDir dir;
  MakeDatabase(dir / "a.geodatabase");
  auto ws = Open(dir / "a.geodatabase");
  ComPtr<host::ITable> table;
  ASSERT_EQ(ws->CreateTable(u"Items", SampleFields().get(), nullptr, nullptr, u"", table.put()), S_OK);

  // Declared types keep the field types and the text length, in order.
  EXPECT_EQ(Query(dir / "a.geodatabase", "SELECT name, type, pk FROM pragma_table_info('Items')"),
            (std::vector<std::vector<std::string>>{{"OBJECTID", "INTEGER", "1"},
                                                   {"Name", "TEXT(10)", "0"},
                                                   {"Count", "INTEGER", "0"},
                                                   {"Weight", "DOUBLE", "0"},
                                                   {"Data", "BLOB", "0"}}));

  // The starting values differ from the expected ones, so a FindField that writes nothing would
  // fail the test. Lookup ignores case and counts from 0, and -1 stands for no such field.
  LONG name = -1, count = -1, missing = 0;
  table->FindField(u"name", &name);
  table->FindField(u"COUNT", &count);
  table->FindField(u"nothing", &missing);
  EXPECT_EQ(name, 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(missing, -1);

  ComPtr<host::IRow> row;
  ASSERT_EQ(table->CreateRow(row.put()), S_OK);
  // Starts at 0 so that the -1 of a row not yet stored has to come from get_OID.
  LONG oid = 0;
  row->get_OID(&oid);
  EXPECT_EQ(oid, -1);
  // A text with a quote, a bracket, a comment mark and a double quote would break the statement if
  // it were pasted into SQL. It has to come back unchanged.
  EXPECT_EQ(Put(row.get(), 1, Variant(u"x'); --\"")), S_OK);
  EXPECT_EQ(Put(row.get(), 2, Variant(u"42")), S_OK);  // a decimal text, converted
  EXPECT_EQ(Put(row.get(), 3, Variant(2.5)), S_OK);
  ASSERT_EQ(row->Store(), S_OK);
  // The first store inserts the row and gives it its id, which is 1 in an empty table.
  row->get_OID(&oid);
  EXPECT_EQ(oid, 1);
  // A second store updates the same row.
  EXPECT_EQ(Put(row.get(), 2, Variant(int32_t{7})), S_OK);
  ASSERT_EQ(row->Store(), S_OK);
  ComPtr<host::IRow> second;
  // A row stored with nothing put into it gets the next id and NULL in its other columns.
  ASSERT_EQ(table->CreateRow(second.put()), S_OK);
  ASSERT_EQ(second->Store(), S_OK);

  // Query gives everything as text, so typeof is what tells a stored integer 7 from the text "7".
  EXPECT_EQ(Query(dir / "a.geodatabase", "SELECT OBJECTID, Name, Count, typeof(Count), Weight, Data FROM Items"),
            (std::vector<std::vector<std::string>>{{"1", "x'); --\"", "7", "integer", "2.5", "NULL"},
                                                   {"2", "NULL", "NULL", "null", "NULL", "NULL"}}));
  // Three stores but two rows, because the second store of the first row updated it.
  LONG rows = 0;
  table->get_RowCount(&rows);
  EXPECT_EQ(rows, 2);

  // Opened again, the table gives back its fields.
  ComPtr<host::ITable> again;
  // The table was created as Items, so opening it by name ignores case too.
  ASSERT_EQ(ws->OpenTable(u"ITEMS", again.put()), S_OK);
  ComPtr<host::IFields> fields;
  again->get_Fields(fields.put());
  LONG n = 0;
  fields->get_FieldCount(&n);
  ASSERT_EQ(n, 5);
  const LONG types[] = {host::kFieldTypeOID, host::kFieldTypeString, host::kFieldTypeInteger, host::kFieldTypeDouble,
                        host::kFieldTypeBlob};
  for (LONG i = 0; i < n; ++i) {
    ComPtr<host::IField> f;
    fields->get_Field(i, f.put());
    LONG type = -1, length = -1;
    f->get_Type(&type);
    f->get_Length(&length);
    EXPECT_EQ(type, types[i]) << i;
    // Only the text field at index 1 has a length. The others report 0.
    EXPECT_EQ(length, i == 1 ? 10 : 0) << i;
  }
  EXPECT_EQ(ws->OpenTable(u"Nothing", again.put()), host::E_DATASET_NOT_FOUND);
}

TEST(MobileFeatureWorkspace, ValuesConvertOrAreRefused) {
  TempDir dir;
  MakeDatabase(dir / "a.geodatabase");
  auto ws = Open(dir / "a.geodatabase");
  ComPtr<host::ITable> table;
  ASSERT_EQ(ws->CreateTable(u"Items", SampleFields().get(), nullptr, nullptr, u"", table.put()), S_OK);
  ComPtr<host::IRow> row;
  ASSERT_EQ(table->CreateRow(row.put()), S_OK);
  // Each value is judged by put_Value itself, as the row is never stored. Count takes 32 bits, at
  // most 2147483647: both 1 << 40, which is 1099511627776, and the text 99999999999 overflow.
  // Spaces around a number are accepted, but an empty text is a mismatch and not a zero or NULL.
  // Valid indexes run from 0 to 4, so 5 and -1 are both outside.
  struct {
    LONG index;
    Variant value;
    HRESULT hr;
  } cases[] = {
      {0, Variant(int32_t{5}), E_INVALIDARG},  // the object id is the geodatabase's
      {2, Variant(u"12x"), DISP_E_TYPEMISMATCH},
      {2, Variant(u""), DISP_E_TYPEMISMATCH},
      {2, Variant(u" -3 "), S_OK},
      {2, Variant(int64_t{1} << 40), DISP_E_OVERFLOW},
      {2, Variant(u"99999999999"), DISP_E_OVERFLOW},
      {2, Variant(true), S_OK},
      {3, Variant(u"1.25"), S_OK},
      {3, Variant(u"heavy"), DISP_E_TYPEMISMATCH},
      {1, Variant(int32_t{12}), S_OK},  // a number as its text
      {4, Variant(u"bytes"), DISP_E_TYPEMISMATCH},
      {5, Variant(u"x"), DISP_E_BADINDEX},
      {-1, Variant(u"x"), DISP_E_BADINDEX},
      {1, Variant(), S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(row->put_Value(c.index, *c.value.get()), c.hr);
  }
}

TEST(MobileFeatureWorkspace, TextsLongerThanTheirFieldAreNotStored) {
  TempDir dir;
  MakeDatabase(dir / "a.geodatabase");
  auto ws = Open(dir / "a.geodatabase");
  ComPtr<host::ITable> table;
  ASSERT_EQ(ws->CreateTable(u"Items", SampleFields().get(), nullptr, nullptr, u"", table.put()), S_OK);
  ComPtr<host::IRow> row;
  ASSERT_EQ(table->CreateRow(row.put()), S_OK);
  // Eleven characters for a field of ten. put_Value takes them, and the length is checked only
  // when the row is stored.
  ASSERT_EQ(Put(row.get(), 1, Variant(u"0123456789A")), S_OK);
  EXPECT_EQ(row->Store(), E_INVALIDARG);
  // The refused row stays usable: a value of exactly ten characters replaces the long one and is
  // stored.
  ASSERT_EQ(Put(row.get(), 1, Variant(u"0123456789")), S_OK);
  EXPECT_EQ(row->Store(), S_OK);
  EXPECT_EQ(Query(dir / "a.geodatabase", "SELECT Name FROM Items"),
            (std::vector<std::vector<std::string>>{{"0123456789"}}));
}

TEST(MobileFeatureWorkspace, RefusesUnfitTablesAndFieldSets) {
  TempDir dir;
  MakeDatabase(dir / "a.geodatabase");
  auto ws = Open(dir / "a.geodatabase");
  // Makes a new field for each case, so no two field sets share one object.
  auto oid = [] { return NewField(u"OBJECTID", host::kFieldTypeOID); };
  // The first case collides with the table t from MakeDatabase. The others use names not yet
  // taken, so their refusal comes from the name or the fields alone.
  struct {
    const char* what;
    std::u16string name;
    ComPtr<host::IFields> fields;
    HRESULT hr;
  } cases[] = {
      {"existing table, other case", u"T", NewFields({oid()}), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)},
      {"quote in the name", u"a\"b", NewFields({oid()}), E_INVALIDARG},
      {"reserved name", u"sqlite_x", NewFields({oid()}), E_INVALIDARG},
      {"no fields", u"Empty", NewFields({}), E_INVALIDARG},
      {"two object ids", u"Two", NewFields({oid(), NewField(u"ID2", host::kFieldTypeOID)}), E_INVALIDARG},
      {"same name ignoring case", u"Same",
       NewFields({NewField(u"a", host::kFieldTypeInteger), NewField(u"A", host::kFieldTypeString)}), E_INVALIDARG},
      {"quote in a field name", u"Quoted", NewFields({NewField(u"x\"y", host::kFieldTypeInteger)}), E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<host::ITable> table;
    EXPECT_EQ(ws->CreateTable(c.name.c_str(), c.fields.get(), nullptr, nullptr, u"", table.put()), c.hr);
    // A refused call must leave the output pointer empty as well as return the error.
    EXPECT_FALSE(table);
  }
  // sqlite_master lists what the database contains, so t alone shows that no refused call left a
  // table behind.
  EXPECT_EQ(Query(dir / "a.geodatabase", "SELECT name FROM sqlite_master"),
            (std::vector<std::vector<std::string>>{{"t"}}));
  ComPtr<host::IFieldEdit> edit;
  ASSERT_EQ(CoCreate(host::CLSID_Field, &edit), S_OK);
  // The setters refuse a bad type or a negative length at once, before the field can get into a
  // set.
  EXPECT_EQ(edit->put_Type(7), E_INVALIDARG);
  EXPECT_EQ(edit->put_Length(-1), E_INVALIDARG);
}

TEST(MobileFeatureWorkspace, EditsAreOneTransaction) {
  TempDir dir;
  MakeDatabase(dir / "a.geodatabase");
  auto ws = Open(dir / "a.geodatabase");
  auto edit = ws.As<host::IWorkspaceEdit>();
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->StopEditing(VARIANT_TRUE), E_UNEXPECTED);

  ComPtr<host::ITable> table;
  // Created before any edit starts, so discarding an edit undoes the rows and leaves the table.
  ASSERT_EQ(ws->CreateTable(u"Items", SampleFields().get(), nullptr, nullptr, u"", table.put()), S_OK);
  // The assertions leave only this lambda when they fail. The row is released at its end, so
  // nothing but the table and the edit carries over.
  auto store = [&](const char16_t* name) {
    ComPtr<host::IRow> row;
    ASSERT_EQ(table->CreateRow(row.put()), S_OK);
    ASSERT_EQ(Put(row.get(), 1, Variant(name)), S_OK);
    ASSERT_EQ(row->Store(), S_OK);
  };
  const fs::path db = dir / "a.geodatabase";

  ASSERT_EQ(edit->StartEditing(), S_OK);
  // Edits do not nest. The refused start leaves the first edit open, as the stop below still
  // succeeds.
  EXPECT_EQ(edit->StartEditing(), E_UNEXPECTED);
  store(u"undone");
  // VARIANT_FALSE discards the edit, and VARIANT_TRUE further down saves it.
  EXPECT_EQ(edit->StopEditing(VARIANT_FALSE), S_OK);
  EXPECT_TRUE(Query(db, "SELECT Name FROM Items").empty());

  ASSERT_EQ(edit->StartEditing(), S_OK);
  store(u"kept");
  // Another connection does not see the edit before it is saved.
  EXPECT_TRUE(Query(db, "SELECT Name FROM Items").empty());
  EXPECT_EQ(edit->StopEditing(VARIANT_TRUE), S_OK);
  EXPECT_EQ(Query(db, "SELECT Name FROM Items"), (std::vector<std::vector<std::string>>{{"kept"}}));

  // An edit still open when the workspace goes is undone.
  ASSERT_EQ(edit->StartEditing(), S_OK);
  store(u"dropped");
  // Every reference the test holds has to go, or the workspace would stay alive with its edit
  // still open.
  edit = nullptr;
  table = nullptr;
  ws = nullptr;
  EXPECT_EQ(Query(db, "SELECT Name FROM Items"), (std::vector<std::vector<std::string>>{{"kept"}}));
}

TEST(MobileFeatureWorkspace, HookedOperationsFail) {
  TempDir dir;
  MakeDatabase(dir / "a.geodatabase");
  auto ws = Open(dir / "a.geodatabase");
  ComPtr<host::ITable> table;
  // The count is of calls from here on: the next CreateTable fails and the one after it goes
  // through.
  host::hooks::FailNthCall("FeatureWorkspace.CreateTable", 1, E_ACCESSDENIED);
  EXPECT_EQ(ws->CreateTable(u"Items", SampleFields().get(), nullptr, nullptr, u"", table.put()), E_ACCESSDENIED);
  // The same name succeeds now, so the failed call left no table that would make this one already
  // exist.
  ASSERT_EQ(ws->CreateTable(u"Items", SampleFields().get(), nullptr, nullptr, u"", table.put()), S_OK);
  ComPtr<host::IRow> row;
  ASSERT_EQ(table->CreateRow(row.put()), S_OK);
  host::hooks::FailNthCall("Row.Store", 1, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  EXPECT_EQ(row->Store(), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  // The failed store must not leave a row either.
  EXPECT_TRUE(Query(dir / "a.geodatabase", "SELECT * FROM Items").empty());
  // Hooks are set through free functions and not on this workspace, so they are cleared here
  // before other tests run.
  win::hooks::ResetAll();
}

}  // namespace
