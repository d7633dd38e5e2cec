// Transportation networks of a mobile geodatabase: which workspaces hold them, and the tool that
// prepares them for the runtime, read back with SQLite itself.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/com/Object.h"
#include "host/geodatabase/Geodatabase.h"
#include "host/geodatabase/Networks.h"
#include "host/objects/ErrorText.h"
#include "host/objects/GPMessages.h"
#include "host/objects/Hooks.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/host/test_documents_support.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using kest::test::TempDir;
using kest::test::U16;
using win::ComPtr;

// Builds small SQLite geodatabases on disk, opens them through the mobile workspace factory and
// checks which of them offer INetworkContainer and what the preparation tool does with one. A test
// goes from MakeGeodatabase through Open to the container, hands that to the tool, and reads the
// outcome with Prepared over a separate SQLite connection, so the file itself is judged and not
// only the returned code. Messages turns the tool's report into plain values for comparison. The
// recorded preparations and the failure hooks outlive a single call, so the tests clear or reset
// them around their use.
void Exec(const fs::path& gdb, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(gdb.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Returns one pair per network in rowid order, which is the order of insertion, so a test can
// compare the whole table with a literal list. It uses EXPECT because ASSERT cannot stand in a
// function that returns a value.
std::vector<std::pair<std::string, int64_t>> Prepared(const fs::path& gdb) {
  std::vector<std::pair<std::string, int64_t>> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(gdb.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, prepared FROM KEST_Networks ORDER BY rowid", -1, &s, nullptr);
  // If the statement cannot be prepared, as when the table is absent, s stays null: the loop is
  // skipped, finalizing null does nothing, and the caller gets an empty list.
  while (s && sqlite3_step(s) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_int64(s, 1));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// A geodatabase of roads (3), junctions (2) and paths (1), with networks named as given
// ("name", "sources").
fs::path MakeGeodatabase(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& networks) {
  // The file name is fixed, so each call needs a folder of its own; a second call in the same one
  // would fail at CREATE TABLE roads.
  const fs::path gdb = folder / "city.geodatabase";
  Exec(gdb, "CREATE TABLE roads (id INTEGER PRIMARY KEY); INSERT INTO roads VALUES (1), (2), (3);"
            "CREATE TABLE junctions (id INTEGER PRIMARY KEY); INSERT INTO junctions VALUES (1), (2);"
            "CREATE TABLE paths (id INTEGER PRIMARY KEY); INSERT INTO paths VALUES (1);");
  // With no networks the table itself is left out, so that case shows a geodatabase without
  // KEST_Networks, not one with an empty table.
  if (!networks.empty()) {
    // The prepared column starts at 0, so any other value read back later was written by the tool.
    std::string sql = "CREATE TABLE KEST_Networks (name TEXT UNIQUE COLLATE NOCASE, sources TEXT, prepared INTEGER "
                      "NOT NULL DEFAULT 0);";
    for (const auto& [name, sources] : networks)
      sql += "INSERT INTO KEST_Networks (name, sources) VALUES ('" + name + "', '" + sources + "');";
    Exec(gdb, sql);
  }
  return gdb;
}

ComPtr<host::IWorkspace> Open(const fs::path& gdb) {
  ComPtr<host::IWorkspaceFactory> factory;
  EXPECT_EQ(win::CoCreate(host::CLSID_MobileWorkspaceFactory, &factory), win::S_OK);
  ComPtr<host::IWorkspace> workspace;
  EXPECT_EQ(factory->OpenFromFile(U16(gdb).c_str(), nullptr, workspace.put()), win::S_OK);
  return workspace;
}

// Copies type and text of each message by index, 0 to n - 1, into values that outlive the message
// objects, so one comparison checks number, order and wording.
std::vector<std::pair<win::LONG, std::u16string>> Messages(host::IGPMessages* list) {
  std::vector<std::pair<win::LONG, std::u16string>> out;
  win::LONG n = 0;
  list->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    ComPtr<host::IGPMessage> m;
    list->GetMessage(i, m.put());
    win::LONG type = 0;
    host::BString text;
    m->get_Type(&type);
    m->get_Description(text.put());
    out.emplace_back(type, std::u16string(text.view()));
  }
  return out;
}

// A container that answers the interface correctly but was not opened from a geodatabase. It lets
// a test show that the tool does not accept just any INetworkContainer.
class NotOurs final : public host::ComObject<NotOurs, host::INetworkContainer> {
 public:
  win::HRESULT get_NetworkCount(win::LONG* count) override {
    *count = 0;
    return win::S_OK;
  }
  win::HRESULT GetNetworkName(win::LONG, win::BSTR*) override { return win::DISP_E_BADINDEX; }
};

TEST(Networks, OnlyAGeodatabaseWithNetworksIsANetworkContainer) {
  // Both geodatabases get the same file name, so they need two folders.
  TempDir with, without;
  auto holding = Open(MakeGeodatabase(with.path(), {{"Streets", "roads, junctions"}, {"Paths", "paths"}}));
  auto container = holding.As<host::INetworkContainer>();
  ASSERT_TRUE(container);
  win::LONG count = 0;
  ASSERT_EQ(container->get_NetworkCount(&count), win::S_OK);
  EXPECT_EQ(count, 2);
  host::BString name;
  // Indexes start at 0: 1 is the second network, and 2, equal to the count, is already out of
  // range.
  ASSERT_EQ(container->GetNetworkName(1, name.put()), win::S_OK);
  EXPECT_EQ(name.view(), u"Paths");
  EXPECT_EQ(container->GetNetworkName(2, name.put()), win::DISP_E_BADINDEX);
  EXPECT_FALSE(Open(MakeGeodatabase(without.path(), {})).As<host::INetworkContainer>());
}

TEST(Networks, TheToolPreparesEveryNetworkAndTellsOfEach) {
  TempDir dir;
  const fs::path gdb = MakeGeodatabase(dir.path(), {{"Streets", "roads, junctions"}, {"Paths", "paths"}});
  auto container = Open(gdb).As<host::INetworkContainer>();
  ComPtr<host::INetworkPreparationTool> tool;
  ASSERT_EQ(win::CoCreate(host::CLSID_NetworkPreparationTool, &tool), win::S_OK);
  ComPtr<host::IGPMessages> messages;
  ASSERT_EQ(win::CoCreate(host::CLSID_GPMessages, &messages), win::S_OK);
  // Drops what earlier calls recorded, because the check below expects exactly one entry.
  host::ClearRecordedNetworkPreparations();
  ASSERT_EQ(tool->Prepare(container.get(), messages.get()), win::S_OK);
  // The number is the sum of the rows in the listed sources: 3 roads + 2 junctions = 5 for
  // Streets, and 1 path for Paths.
  EXPECT_EQ(Prepared(gdb), (std::vector<std::pair<std::string, int64_t>>{{"Streets", 5}, {"Paths", 1}}));
  EXPECT_EQ(Messages(messages.get()),
            (std::vector<std::pair<win::LONG, std::u16string>>{
                {host::kGPMessageInformative, u"Prepared the network Streets: 5 edges."},
                {host::kGPMessageInformative, u"Prepared the network Paths: 1 edges."}}));
  // One entry stands for the whole call and names the geodatabase, although two networks were
  // prepared.
  EXPECT_EQ(host::RecordedNetworkPreparations(), std::vector<std::u16string>{U16(gdb)});
  // No message list is needed.
  EXPECT_EQ(tool->Prepare(container.get(), nullptr), win::S_OK);
}

TEST(Networks, WhatTheToolRefuses) {
  TempDir dir;
  // Rail names a table that MakeGeodatabase does not create, and it stands in the middle so that
  // the networks before and after it can be told apart.
  const fs::path gdb = MakeGeodatabase(dir.path(), {{"Streets", "roads"}, {"Rail", "tracks"}, {"Paths", "paths"}});
  auto container = Open(gdb).As<host::INetworkContainer>();
  ComPtr<host::INetworkPreparationTool> tool;
  ASSERT_EQ(win::CoCreate(host::CLSID_NetworkPreparationTool, &tool), win::S_OK);
  ComPtr<host::IGPMessages> messages;
  ASSERT_EQ(win::CoCreate(host::CLSID_GPMessages, &messages), win::S_OK);

  // A missing source: the networks before it stay prepared, those after it are not.
  EXPECT_EQ(tool->Prepare(container.get(), messages.get()), host::E_NETWORK_SOURCE_MISSING);
  EXPECT_EQ(Prepared(gdb), (std::vector<std::pair<std::string, int64_t>>{{"Streets", 3}, {"Rail", 0}, {"Paths", 0}}));
  auto told = Messages(messages.get());
  // One message for Streets and one error for Rail; Paths was not reached. This must be an ASSERT,
  // since told[1] is read next.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].first, host::kGPMessageError);
  EXPECT_NE(told[1].second.find(u"tracks"), std::u16string::npos);
  EXPECT_FALSE(host::LookUpErrorText(host::E_NETWORK_SOURCE_MISSING).empty());

  auto foreign = host::MakeObject<NotOurs>();
  EXPECT_EQ(tool->Prepare(foreign.get(), nullptr), win::E_INVALIDARG);
  EXPECT_EQ(tool->Prepare(nullptr, nullptr), win::E_POINTER);
  // Unhooked, this container would give E_NETWORK_SOURCE_MISSING again, so E_ACCESSDENIED can only
  // come from the hook.
  host::hooks::FailNthCall("NetworkPreparationTool.Prepare", 1, win::E_ACCESSDENIED);
  EXPECT_EQ(tool->Prepare(container.get(), nullptr), win::E_ACCESSDENIED);
  win::hooks::ResetAll();
}

TEST(Networks, TheSamplesGeodatabaseHoldsItsStreetNetwork) {
  TempDir dir;
  const fs::path gdb = dir / "city.geodatabase";
  // Preparing writes into the geodatabase, so the test works on a copy and leaves the sample as it
  // was.
  fs::copy_file(kest::test::SamplesDir() / "data" / "city.geodatabase", gdb);
  auto container = Open(gdb).As<host::INetworkContainer>();
  ASSERT_TRUE(container);
  host::BString name;
  ASSERT_EQ(container->GetNetworkName(0, name.put()), win::S_OK);
  EXPECT_EQ(name.view(), u"StreetNetwork");
  ComPtr<host::INetworkPreparationTool> tool;
  ASSERT_EQ(win::CoCreate(host::CLSID_NetworkPreparationTool, &tool), win::S_OK);
  ASSERT_EQ(tool->Prepare(container.get(), nullptr), win::S_OK);
  // The 5 depends on the sample's own rows; changing its network sources means changing this
  // number.
  EXPECT_EQ(Prepared(gdb), (std::vector<std::pair<std::string, int64_t>>{{"StreetNetwork", 5}}));
}

}  // namespace
