// What the consolidation and the document reader say when they fail: the description in the
// thread's error object names the reference as the document writes it, what holds it, and the
// file it looked for.

#include <gtest/gtest.h>

#include "host/com/ErrorInfo.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "platform/testhooks.h"
#include "tests/host/test_documents_support.h"

namespace fs = std::filesystem;
using namespace win;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteFile;

namespace {

// Runs consolidations that are each bound to fail, and compares the result code and the start of
// the error text left for the thread. One temporary folder holds the project files, and each row
// of the case table names a project there or one that does not exist. For each row the loop clears
// the old text, arms a failing platform call if the row names one, consolidates into a stage of
// its own, clears the hooks and takes the new text.
HRESULT Consolidate(const fs::path& project, const fs::path& stage) {
  host::ConsolidateProjectClass c;
  return c.ConsolidateProject(U16(project).c_str(), VARIANT_TRUE, VARIANT_TRUE, U16(stage).c_str(), nullptr,
                              VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE, u"NO_HISTORY_ITEMS",
                              VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE, VARIANT_TRUE,
                              u"", nullptr, 370, nullptr);
}

}  // namespace

TEST(ConsolidationDescriptions, EachFailureNamesWhatIsAtFault) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "data");
  WriteFile(d / "data" / "roads.csv", "id\n1\n");
  // The roads file exists, while the owners path leads out of the project folder to a place never
  // created. It is resolved against the project's folder, hence the parent path in the expected
  // text.
  const std::string layers = R"("definitions": [
      {"uri": "kest:layer/roads", "type": "layer", "kind": "feature", "name": "Roads", "dataSource": {"path": "data/roads.csv"}},
      {"uri": "kest:table/owners", "type": "table", "name": "Owners", "dataSource": {"path": "../gone/owners.csv"}}])";
  WriteFile(d / "table.tprx", R"({"type": "KestProject", "maps": [{"uri": "kest:map/m", "name": "Downtown",
      "layers": ["kest:layer/roads"], "tables": ["kest:table/owners"]}], )" + layers + "}");
  WriteFile(d / "item.tprx", R"({"type": "KestProject", "items": [{"type": "Map", "name": "Harbour", "path": "Harbour.mapx"}]})");
  WriteFile(d / "empty.tprx", "  \n");
  // Lines and columns count from 1: on the second line the blank is column 1, the opening bracket
  // column 10 and the stray brace column 11.
  WriteFile(d / "broken.tprx", "{\"type\": \"KestProject\",\n \"maps\": [}");
  WriteFile(d / "map.tprx", R"({"type": "KestMap"})");
  WriteFile(d / "other.tprx", R"({"type": "Something"})");
  // The definitions are cut just after the closing braces of the first entry, which drops the
  // owners table. Its missing file would otherwise be a second reason to fail, beside the copy
  // this project is meant to test.
  WriteFile(d / "copy.tprx", R"({"type": "KestProject", "maps": [{"uri": "kest:map/m", "name": "Downtown",
      "layers": ["kest:layer/roads"]}], )" + layers.substr(0, layers.find("},") + 1) + "]}");

  struct Case {
    const char* name;
    std::string project;
    HRESULT hr;
    std::string description;
    // Null when the files alone cause the failure.
    const char* failingCall = nullptr;  // made to fail with a full disk
  };
  const Case cases[] = {
      {"a table's missing data", "table.tprx", host::E_CONSOLIDATE_DATA_NOT_FOUND,
       "data source not found: ../gone/owners.csv (table \"Owners\" of Downtown), looked for at " +
           (d.parent_path() / "gone" / "owners.csv").string()},
      {"a map document the project names", "item.tprx", host::E_CONSOLIDATE_DATA_NOT_FOUND,
       "document not found: Harbour.mapx (item \"Harbour\" of the project), looked for at " + (d / "Harbour.mapx").string()},
      {"no project at all", "none.tprx", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       "document not found: " + (d / "none.tprx").string()},
      {"an empty project", "empty.tprx", HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
       "the document is empty: " + (d / "empty.tprx").string()},
      {"broken JSON", "broken.tprx", HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
       "not a JSON document: " + (d / "broken.tprx").string() + " (line 2, column 11: unexpected '}')"},
      {"a map named as a project", "map.tprx", HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
       "the document is a map (.mapx), not a project (.tprx) as its extension says: " + (d / "map.tprx").string()},
      {"a type of no document of ours", "other.tprx", HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
       "not a document of ours (its \"type\" is \"Something\"): " + (d / "other.tprx").string()},
      {"a full disk while copying the data", "copy.tprx", host::E_CONSOLIDATE_COPY_FAILED,
       "the disk is full: cannot copy " + (d / "data" / "roads.csv").string() + " to ", "CopyFileW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A description left by the previous row could otherwise pass for one that this run never set.
    host::ClearErrorDescription();
    if (c.failingCall) hooks::FailNthCall(c.failingCall, 1, ERROR_DISK_FULL);
    EXPECT_EQ(Consolidate(d / c.project, d / ("stage-" + c.project)), c.hr);
    // Clearing the hooks at once keeps an armed failure that was not used up from reaching the
    // next row.
    hooks::ResetAll();
    const std::string description = kest::test::U8(host::TakeErrorDescription());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The full-disk row relies on it: its text stops after " to ", leaving the target path open.
    EXPECT_EQ(description.rfind(c.description, 0), 0u) << description;
  }
}
