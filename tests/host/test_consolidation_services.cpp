// The file utilities of the consolidation services, the mobile geodatabase workspaces and the
// re-saving of toolboxes and analysis documents for a release.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "host/geodatabase/Geodatabase.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Names.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "host/opwick/GeoprocessingUtil.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/host/test_documents_support.h"

namespace fs = std::filesystem;
using namespace win;
using host::BString;
using kest::test::Json;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;

namespace {

// Each row pairs a path with the exact code expected for it, so the test pins the difference
// between a folder that exists already, which succeeds, and a plain file in the way, which fails
// in one manner as the target and in another as a parent.
TEST(ConsolidationServices, CreateDirectoryMakesEveryLevel) {
  TempDir dir;
  kest::test::WriteFile(dir / "file", "x");
  struct Case {
    fs::path path;
    HRESULT hr;
  } cases[] = {
      {dir / "a" / "b" / "c", S_OK},
      {dir / "a" / "b", S_OK},  // exists already
      {dir / "file", HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)},
      {dir / "file" / "below", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
  };
  // The rows depend on their order: the first call makes a, a/b and a/b/c, and that is why a/b in
  // the second row exists already. Moved to the top, that row would test plain creation instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(host::GeoprocessingUtil::CreateDirectoryW(U16(c.path).c_str()), c.hr);
  }
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  // An empty path is an argument error of its own and is not looked up as a path at all in the
  // expected result.
  EXPECT_EQ(host::GeoprocessingUtil::CreateDirectoryW(u""), E_INVALIDARG);
}

// CopyFiles takes a list of sources and one target folder. The test runs it with good entries,
// mixed entries, name objects, a null list and a failing copy, each time into a fresh target
// folder so that an earlier copy cannot satisfy a later check.
TEST(ConsolidationServices, CopyFilesCopiesFilesAndFoldersAndReportsAnyFailure) {
  TempDir dir;
  kest::test::WriteFile(dir / "src" / "model.json", "{}");
  kest::test::WriteFile(dir / "src" / "weights" / "w.bin", "0123");
  fs::create_directories(dir / "src" / "weights" / "empty");
  // The link points at an existing file, so its refusal further down comes from being a link and
  // not from a dangling target.
  fs::create_symlink(dir / "src" / "model.json", dir / "src" / "link.json");

  auto good = kest::test::StringArray({U16(dir / "src" / "model.json"), U16(dir / "src" / "weights")});
  // The target folder does not exist yet, so the call has to make it. A listed folder lands below
  // the target under its own name: src/weights becomes out/weights, not a spill of its contents
  // into out.
  ASSERT_EQ(host::GeoprocessingUtil::CopyFiles(good.get(), U16(dir / "out").c_str(), 0x614), S_OK);
  EXPECT_EQ(ReadFile(dir / "out" / "model.json"), "{}");
  EXPECT_EQ(ReadFile(dir / "out" / "weights" / "w.bin"), "0123");
  // An empty folder holds no file that would bring it along, so this fails if the copy creates
  // folders just for the files in them.
  EXPECT_TRUE(fs::is_directory(dir / "out" / "weights" / "empty"));

  // A missing entry and a link fail the call, the good entry is still copied.
  auto bad = kest::test::StringArray({U16(dir / "src" / "none"), U16(dir / "src" / "link.json"),
                                      U16(dir / "src" / "model.json")});
  // The two bad entries stand before the good one on purpose: model.json arrives only if the call
  // goes on after a failure. The code returned is the one for the missing entry, which comes first
  // in the list.
  HRESULT hr = host::GeoprocessingUtil::CopyFiles(bad.get(), U16(dir / "out2").c_str(), 0);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(FAILED(hr));
  EXPECT_TRUE(fs::exists(dir / "out2" / "model.json"));
  EXPECT_FALSE(fs::exists(dir / "out2" / "link.json"));

  // File-name objects serve as the list too.
  ComPtr<host::IArray> names;
  ASSERT_EQ(CoCreate(host::CLSID_Array, &names), S_OK);
  ComPtr<host::IFileName> name;
  ASSERT_EQ(CoCreate(host::CLSID_FileName, &name), S_OK);
  // A name object carries the path as a property where the string list carries it as text; the
  // expected result is the same.
  name->put_Path(U16(dir / "src" / "model.json").c_str());
  names->Add(name.get());
  EXPECT_EQ(host::GeoprocessingUtil::CopyFiles(names.get(), U16(dir / "out3").c_str(), 0), S_OK);
  EXPECT_TRUE(fs::exists(dir / "out3" / "model.json"));
  EXPECT_EQ(host::GeoprocessingUtil::CopyFiles(nullptr, U16(dir / "out3").c_str(), 0), E_INVALIDARG);

  // A copy failing underneath is reported.
  hooks::ResetAll();
  // The hook makes the first CopyFileW call fail, which is the copy of a file, as both sources in
  // the list are valid. The Win32 error has to come back wrapped as an HRESULT.
  hooks::FailNthCall("CopyFileW", 1, ERROR_DISK_FULL);
  EXPECT_EQ(host::GeoprocessingUtil::CopyFiles(good.get(), U16(dir / "out4").c_str(), 0), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  // The armed failure is shared state. It is cleared here so that it cannot reach another test,
  // and the check above is an EXPECT, which does not leave the test before this line.
  hooks::ResetAll();
}

TEST(ConsolidationServices, InvalidFileSystemCharacters) {
  struct Case {
    const char16_t* path;
    bool valid;
  } cases[] = {{u"Parcels", true}, {u"data_maps_Parcels", true}, {u"a/b\\c", true}, {u"Map <1>", false},
               {u"what?", false},  {u"a|b", false},               {u"C:x", false},   {u"tab\there", false},
               {u"star*", false},  {u"quote\"", false},            {u"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.path));
    // Both kinds of slash pass, since the text may be a path with several levels. The colon is
    // refused, so a drive path such as C:x fails as a whole, and so is a control character such as
    // the tab. Empty text holds no bad character and passes.
    EXPECT_EQ(host::GeoprocessingUtil::TestFileSystemInvalidCharacters(c.path),
              c.valid ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  }
}

// Asks the file itself for its journal mode through a separate SQLite connection, independent of
// the workspace objects under test. If no row comes back the result is empty text, which matches
// neither "wal" nor "delete" and so fails the caller's comparison.
std::string JournalMode(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  // The text belongs to the statement and dies when it is finalized, so it is copied into the
  // string first.
  std::string mode = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  // The statement must go before the connection: sqlite3_close refuses with SQLITE_BUSY while a
  // statement is still alive and would leave the file open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return mode;
}

// A geodatabase left in write-ahead mode is set back to rollback-journal mode for real, and
// every connection is closed once the service objects have been told.
TEST(ConsolidationServices, MobileGeodatabaseRunsSqlAndReleasesEveryHandle) {
  TempDir dir;
  fs::path gdb = dir / "stage" / "p30" / "data" / "city.geodatabase";
  fs::create_directories(gdb.parent_path());
  // The test changes the journal mode, which is written into the database, so it works on a copy
  // and leaves the shared sample as it is.
  fs::copy_file(kest::test::SamplesDir() / "data" / "city.geodatabase", gdb);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(gdb.c_str(), &db), SQLITE_OK);
    // Write-ahead mode is stored in the database file and outlives this connection, so the next
    // one to open the file finds it still set.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ASSERT_EQ(JournalMode(gdb), "wal");
  // The record of calls is shared by the whole process; it is emptied here so that the exact list
  // compared at the end starts with this test's own calls.
  host::ClearRecordedGeodatabaseCalls();

  ComPtr<host::IWorkspaceFactory> factory;
  ASSERT_EQ(CoCreate(host::CLSID_MobileWorkspaceFactory, &factory), S_OK);
  ComPtr<host::IWorkspace> ws;
  ASSERT_EQ(factory->OpenFromFile(U16(gdb).c_str(), nullptr, ws.put()), S_OK);
  EXPECT_EQ(host::OpenGeodatabaseConnections(), 1);
  // SQLite can leave write-ahead mode only when no other connection has the database open. The
  // connections used above to set and read the mode are closed by now, so the workspace holds the
  // sole one.
  ASSERT_EQ(ws->ExecuteSQL(u"PRAGMA JOURNAL_MODE = DELETE"), S_OK);
  HRESULT bad = ws->ExecuteSQL(u"SELECT * FROM no_such_table");
  EXPECT_EQ(bad, host::E_GEODATABASE_SQL_FAILED);
  // The code for failed SQL must also have a text registered for it, so that it can be shown as a
  // message.
  EXPECT_FALSE(host::LookUpErrorText(bad).empty());
  // This drops the last reference to the workspace, and that alone has to close its connection.
  ws = nullptr;
  EXPECT_EQ(host::OpenGeodatabaseConnections(), 0);
  EXPECT_EQ(JournalMode(gdb), "delete");
  EXPECT_FALSE(fs::exists(gdb.string() + "-wal"));
  EXPECT_FALSE(fs::exists(gdb.string() + "-shm"));

  // The release road: the service object and the utilities are told, the workspace's own two
  // interfaces and the service close its connection while references still exist.
  ComPtr<host::IGeodatabaseService> service;
  ComPtr<host::IGPUtilitiesGeodatabases> utilities;
  ASSERT_EQ(CoCreate(host::CLSID_GeodatabaseService, &service), S_OK);
  ASSERT_EQ(CoCreate(host::CLSID_GPUtilitiesGeodatabases, &utilities), S_OK);
  service->AddGeodatabase(U16(gdb).c_str());
  service->SetState(-1001);
  service->SetState(1);
  service->Commit();
  auto list = kest::test::StringArray({U16(gdb)});
  utilities->ReleaseGeodatabases(list.get());
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    ASSERT_EQ(factory->OpenFromFile(U16(gdb).c_str(), nullptr, ws.put()), S_OK);
    EXPECT_EQ(host::OpenGeodatabaseConnections(), 1);
    // Each round opens the workspace anew and closes it by a different road, while ws goes on
    // holding a reference. The count must fall from 1 to 0 all the same.
    if (way == 0) ws.As<host::IWorkspaceCache>()->Flush();
    if (way == 1) ws.As<host::IWorkspaceRelease>()->ReleaseWorkspace(ws.get());
    if (way == 2) service->ReleaseWorkspace(ws.get());
    EXPECT_EQ(host::OpenGeodatabaseConnections(), 0);
    // Starts as true, so a getter that leaves the value untouched fails the check.
    VARIANT_BOOL connected = VARIANT_TRUE;
    ws->get_IsConnected(&connected);
    EXPECT_EQ(connected, VARIANT_FALSE);
    // The object outlives its connection, and SQL sent to it then is refused with E_UNEXPECTED.
    // The refused call is still recorded, which accounts for the ExecuteSQL after each release in
    // the list below.
    EXPECT_EQ(ws->ExecuteSQL(u"SELECT 1"), E_UNEXPECTED);
  }
  ws = nullptr;
  std::vector<std::u16string> operations;
  for (const auto& c : host::RecordedGeodatabaseCalls()) operations.push_back(c.operation);
  // Thirteen entries: the two statements of the first part, five calls telling the service and the
  // utilities, then a closing call and a refused ExecuteSQL for each of the three rounds, 2 + 5 +
  // 6. Opening a workspace and asking whether it is connected leave no entry.
  EXPECT_EQ(operations, (std::vector<std::u16string>{u"ExecuteSQL", u"ExecuteSQL", u"AddGeodatabase", u"SetState",
                                                     u"SetState", u"Commit", u"ReleaseGeodatabases", u"Flush",
                                                     u"ExecuteSQL", u"ReleaseWorkspace", u"ExecuteSQL",
                                                     u"ReleaseWorkspace", u"ExecuteSQL"}));
  // Index 3 is the first of the two SetState calls, after two ExecuteSQL and one AddGeodatabase.
  EXPECT_EQ(host::RecordedGeodatabaseCalls()[3].value, -1001);
}

TEST(ConsolidationServices, WorkspaceFactoryRefusesWhatIsNoGeodatabase) {
  TempDir dir;
  kest::test::WriteFile(dir / "text.geodatabase", "this is no database, just enough text to be read as a header");
  ComPtr<host::IWorkspaceFactory> factory;
  ASSERT_EQ(CoCreate(host::CLSID_MobileWorkspaceFactory, &factory), S_OK);
  ComPtr<host::IWorkspace> ws;
  // SQLite's plain open creates a missing file, so a factory relying on it would succeed here and
  // leave an empty database behind.
  EXPECT_EQ(factory->OpenFromFile(U16(dir / "none.geodatabase").c_str(), nullptr, ws.put()),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::exists(dir / "none.geodatabase"));  // never created
  // SQLite reads a file's header on first use rather than on opening. The factory must therefore
  // touch the contents before it reports success, or plain text would pass as a geodatabase.
  EXPECT_EQ(factory->OpenFromFile(U16(dir / "text.geodatabase").c_str(), nullptr, ws.put()),
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  // Both refusals must also have given back any connection they had opened on the way.
  EXPECT_EQ(host::OpenGeodatabaseConnections(), 0);
}

// Three folders are re-saved for three releases. For 4 and 209 the .ttbx is replaced by a .tbx,
// for 370 the name stays, and in each case the release is written into the file.
TEST(ConsolidationServices, ToolboxesAndAnalysisDocumentsForARelease) {
  TempDir dir;
  kest::test::WriteJson(dir / "v10" / "Tools.ttbx", Json{{"type", "KestToolbox"}, {"name", "Tools"}, {"tools", Json::array()}});
  kest::test::WriteJson(dir / "p20" / "Tools.ttbx", Json{{"type", "KestToolbox"}, {"name", "Tools"}, {"tools", Json::array()}});
  // Toolboxes below the folder count too: a project names them there.
  kest::test::WriteJson(dir / "p20" / "toolboxes" / "deep" / "Nested.ttbx",
                        Json{{"type", "KestToolbox"}, {"name", "Nested"}, {"tools", Json::array()}});
  kest::test::WriteJson(dir / "p30" / "Tools.ttbx", Json{{"type", "KestToolbox"}, {"name", "Tools"}, {"tools", Json::array()}});
  kest::test::WriteFile(dir / "p30" / "script.pyt", "# a script toolbox\n");
  host::ConsolidateProjectClass c;
  ASSERT_EQ(c.SaveAsToolboxes(4, U16(dir / "v10").c_str(), nullptr), S_OK);
  ASSERT_EQ(c.SaveAsToolboxes(209, U16(dir / "p20").c_str(), nullptr), S_OK);
  ASSERT_EQ(c.SaveAsToolboxes(370, U16(dir / "p30").c_str(), nullptr), S_OK);
  // The old name has to be gone, since two files for one toolbox would otherwise remain in the
  // folder.
  EXPECT_FALSE(fs::exists(dir / "v10" / "Tools.ttbx"));
  EXPECT_EQ(kest::test::ReadJson(dir / "v10" / "Tools.tbx")["release"], 4);
  // Release 209 is written as the text V2.9.0.
  EXPECT_EQ(kest::test::ReadJson(dir / "p20" / "Tools.tbx")["version"], "V2.9.0");
  EXPECT_FALSE(fs::exists(dir / "p20" / "toolboxes" / "deep" / "Nested.ttbx"));
  EXPECT_EQ(kest::test::ReadJson(dir / "p20" / "toolboxes" / "deep" / "Nested.tbx")["release"], 209);
  EXPECT_EQ(kest::test::ReadJson(dir / "p30" / "Tools.ttbx")["release"], 370);
  // A script toolbox is no JSON document, so there is nowhere to stamp a release; its bytes must
  // stay as they were.
  EXPECT_EQ(ReadFile(dir / "p30" / "script.pyt"), "# a script toolbox\n");

  kest::test::WriteJson(dir / "a.sdcx", Json{{"model", "demand"}});
  kest::test::WriteFile(dir / "b.huffmodel", "binary\x01\x02");
  // The two kinds are told apart here by their contents after saving: the .sdcx is JSON and gains
  // a release beside its own members, while the .huffmodel is opaque and must arrive byte for
  // byte.
  ASSERT_EQ(c.SaveZelvoraDocToVersion(U16(dir / "a.sdcx").c_str(), U16(dir / "v10" / "a.sdcx").c_str(), 101), S_OK);
  ASSERT_EQ(c.SaveZelvoraDocToVersion(U16(dir / "b.huffmodel").c_str(), U16(dir / "v10" / "b.huffmodel").c_str(), 101), S_OK);
  Json a = kest::test::ReadJson(dir / "v10" / "a.sdcx");
  EXPECT_EQ(a["model"], "demand");
  EXPECT_EQ(a["release"], 101);
  EXPECT_EQ(ReadFile(dir / "v10" / "b.huffmodel"), "binary\x01\x02");
  EXPECT_EQ(c.SaveZelvoraDocToVersion(U16(dir / "none.sdcx").c_str(), U16(dir / "x.sdcx").c_str(), 101),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
