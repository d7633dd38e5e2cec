// The stage's mobile geodatabases before compression: the host lets go of them, they leave no
// journal behind, and the package holds them.

#include <gtest/gtest.h>

#include "host/baldrin/QvCreateInstance.h"
#include "host/geodatabase/Geodatabase.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::engine_test::ArchiveFileNames;
using kest::engine_test::Object;
using kest::test::TempDir;
using kest::test::U16;

namespace {

// A real SQLite database in write-ahead mode, as an editing session leaves it.
void MakeGeodatabase(const fs::path& file) {
  // sqlite3.connect creates a missing file but not a missing folder, so the folder has to exist
  // before the script runs.
  fs::create_directories(file.parent_path());
  // The script travels inside double quotes on a command line, so it uses single quotes
  // throughout. SQLite stores write-ahead mode in the database file itself: it outlasts this
  // connection and stays until something switches it.
  std::string script = "import sqlite3; c = sqlite3.connect('" + file.string() +
                       "'); c.execute('PRAGMA journal_mode=WAL'); c.execute('CREATE TABLE t(x)');"
                       " c.execute('INSERT INTO t VALUES (1)'); c.commit(); c.close()";
  // An ASSERT in a helper leaves the helper alone; the failure is recorded, but the calling test
  // goes on.
  ASSERT_EQ(kest::test::Run("python3 -c \"" + script + "\""), 0);
}

std::string JournalMode(const fs::path& file) {
  std::string out;
  kest::test::Run("python3 -c \"import sqlite3; print(sqlite3.connect('" + file.string() +
                      "').execute('PRAGMA journal_mode').fetchone()[0])\"",
                  &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(StageGeodatabases, AreReleasedPutIntoDeleteModeAndPackaged) {
  TempDir dir;
  Object b;
  b->packagePath = host::FileSystemPath(U16(dir / "Parcels.mmpk"));
  ASSERT_EQ(b->CreateStageLocation(false), win::S_OK);
  fs::path stage(b->stageLocation.ToUtf8());
  MakeGeodatabase(stage / "p30" / "parcels.geodatabase");
  // The mixed-case extension one folder deeper checks that the search goes into subfolders and
  // ignores case.
  MakeGeodatabase(stage / "p30" / "sub" / "Roads.GeoDatabase");
  kest::test::WriteFile(stage / "p30" / "notes.txt", "n");
  // Drops what was recorded so far, so that the counts below belong to CompressPackage alone.
  host::ClearRecordedGeodatabaseCalls();

  ASSERT_EQ(b->CompressPackage(true, true), win::S_OK);

  std::vector<std::pair<std::u16string, win::LONG>> calls;
  std::vector<std::u16string> added, sql;
  for (const host::GeodatabaseCall& c : host::RecordedGeodatabaseCalls()) {
    if (c.operation == u"AddGeodatabase") added.push_back(c.text);
    if (c.operation == u"SetState") calls.emplace_back(c.operation, c.value);
    if (c.operation == u"ExecuteSQL") sql.push_back(c.text);
  }
  EXPECT_EQ(added.size(), 2u);
  // Fixes the order and the number of the calls: two in all, not two for each database.
  EXPECT_EQ(calls, (std::vector<std::pair<std::u16string, win::LONG>>{{u"SetState", -1001}, {u"SetState", 1}}));
  EXPECT_EQ(sql, (std::vector<std::u16string>(2, u"PRAGMA JOURNAL_MODE = DELETE")));
  EXPECT_EQ(host::OpenGeodatabaseConnections(), 0);

  // Read back by a separate process from the file on disk, so the statement must have reached the
  // database and not just the recorder.
  EXPECT_EQ(JournalMode(stage / "p30" / "parcels.geodatabase"), "delete");
  EXPECT_FALSE(fs::exists(stage / "p30" / "parcels.geodatabase-wal"));
  // The comparison is exact, so a leftover side file in the package would fail it. The names are
  // relative to the stage and keep their letter case.
  EXPECT_EQ(ArchiveFileNames(dir / "Parcels.mmpk"),
            (std::set<std::string>{"p30/notes.txt", "p30/parcels.geodatabase", "p30/sub/Roads.GeoDatabase"}));
}

TEST(StageGeodatabases, AreListedIgnoringLetterCase) {
  TempDir dir;
  // Empty files are enough here, because the listing goes by name and not by content.
  kest::test::WriteFile(dir / "a.geodatabase", "");
  kest::test::WriteFile(dir / "deep" / "B.GEODATABASE", "");
  kest::test::WriteFile(dir / "c.geodatabase-journal", "");
  // A folder whose name fits must not be counted. Of the four entries made here, the two databases
  // remain.
  fs::create_directories(dir / "folder.geodatabase");
  win::ComPtr<host::IStringArray> list;
  ASSERT_EQ(host::QvCreateInstance(host::CLSID_StringArray, &list), win::S_OK);
  Object b;
  b->CollectGeodatabaseFiles(U16(dir.path()).c_str(), list.get());
  win::LONG count = 0;
  list->get_Count(&count);
  EXPECT_EQ(count, 2);
}
