// The inputs of task and deep-learning packages: toolbox objects, the file lists of model
// definitions, and where the consolidation puts a toolbox and a locator.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "host/baldrin/BString.h"
#include "host/documents/Documents.h"
#include "host/gptools/GPTools.h"
#include "host/objects/Names.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "platform/com.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using host::BString;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteFile;

constexpr win::VARIANT_BOOL T = win::VARIANT_TRUE;
constexpr win::VARIANT_BOOL F = win::VARIANT_FALSE;

// Creates the parent folders first, so a test can name a file in a folder that does not exist yet.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  WriteFile(path, text);
}

// The list must not be null, as it is used unchecked.
std::vector<std::u16string> Texts(host::IStringArray* list) {
  std::vector<std::u16string> out;
  win::LONG n = 0;
  list->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    BString t;
    list->get_Element(i, t.put());
    out.emplace_back(t.view());
  }
  return out;
}

TEST(GPToolbox, OpensToolboxesAndStandsForTheirDocumentName) {
  TempDir dir;
  Write(dir / "Tools.ttbx",
        R"({"type": "KestToolbox", "name": "Survey tools", "tools": [{"name": "Clean"}, {"name": "Merge"}]})");
  Write(dir / "Map.mapx", R"({"type": "KestMap", "maps": []})");
  win::ComPtr<host::IGPToolbox> toolbox;
  ASSERT_EQ(win::CoCreate(host::CLSID_GPToolbox, &toolbox), win::S_OK);
  // A missing file is told apart from a file of the wrong kind. Map.mapx is valid JSON, but its
  // type is not that of a toolbox, so it gives the same code as an empty path.
  EXPECT_EQ(toolbox->put_PathName(U16(dir / "Missing.ttbx").c_str()), win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(toolbox->put_PathName(U16(dir / "Map.mapx").c_str()), win::E_INVALIDARG);
  EXPECT_EQ(toolbox->put_PathName(u""), win::E_INVALIDARG);
  ASSERT_EQ(toolbox->put_PathName(U16(dir / "Tools.ttbx").c_str()), win::S_OK);
  BString name, tool, path;
  toolbox->get_Name(name.put());
  // The name comes from the document's "name" and not from the file name, which would give
  // "Tools".
  EXPECT_EQ(name.view(), u"Survey tools");
  win::LONG count = 0;
  toolbox->get_ToolCount(&count);
  EXPECT_EQ(count, 2);
  // Tool indexes start at 0: with two tools, 1 is the last and 2 is the first bad index.
  EXPECT_EQ(toolbox->GetToolName(1, tool.put()), win::S_OK);
  EXPECT_EQ(tool.view(), u"Merge");
  EXPECT_EQ(toolbox->GetToolName(2, tool.put()), win::DISP_E_BADINDEX);
  // A failed open keeps what was open.
  EXPECT_EQ(toolbox->put_PathName(U16(dir / "Map.mapx").c_str()), win::E_INVALIDARG);
  // The same object also answers as a document name. Its path is still that of Tools.ttbx,
  // although the last open was tried with Map.mapx.
  auto document = toolbox.As<host::IDocumentName>();
  ASSERT_TRUE(document);
  document->get_Path(path.put());
  EXPECT_EQ(path.view(), U16(dir / "Tools.ttbx"));
}

TEST(GPToolbox, TheTaskConsolidationTakesAToolboxObject) {
  TempDir dir;
  Write(dir / "src" / "Tools.ttbx",
        R"({"type": "KestToolbox", "name": "Tools", "tools": [{"name": "Clean", "script": {"path": "clean.py"}}]})");
  Write(dir / "src" / "clean.py", "print('clean')\n");
  win::ComPtr<host::IGPToolbox> toolbox;
  ASSERT_EQ(win::CoCreate(host::CLSID_GPToolbox, &toolbox), win::S_OK);
  ASSERT_EQ(toolbox->put_PathName(U16(dir / "src" / "Tools.ttbx").c_str()), win::S_OK);
  host::ConsolidateProjectClass c;
  // The toolbox object itself is passed as the task, so the consolidation has to find the file to
  // stage through it.
  ASSERT_EQ(c.ConsolidateTask(toolbox.get(), F, T, T, U16(dir / "stage").c_str(), nullptr, F, F, F, F, F, T, u"",
                              nullptr, nullptr, nullptr),
            win::S_OK);
  // The script and the toolbox are staged in sibling folders, commondata and p30. The reference
  // "clean.py" would no longer resolve, so it is rewritten to climb out of p30 first.
  EXPECT_EQ(ReadFile(dir / "stage" / "commondata" / "clean.py"), "print('clean')\n");
  EXPECT_NE(ReadFile(dir / "stage" / "p30" / "Tools.ttbx").find("../commondata/clean.py"), std::string::npos);
}

TEST(ModelDefinition, ListsTheDefinitionThenItsFilesAsWritten) {
  TempDir dir;
  // One path uses a slash and the other a backslash, doubled here as JSON requires, to show that
  // separators are not normalised.
  Write(dir / "m" / "model.emd",
        R"({"type": "KestModel", "name": "Trees", "files": [{"path": "weights/w.bin"}, {"path": "labels\\names.txt"}]})");
  win::ComPtr<host::IStringArray> files;
  ASSERT_EQ(host::ModelDefinition::ListModelFiles(U16(dir / "m" / "model.emd").c_str(), files.put()), win::S_OK);
  // The definition comes first with its full path. Its files follow in document order and stay
  // relative, so a caller has to join them to the model's folder.
  EXPECT_EQ(Texts(files.get()),
            (std::vector<std::u16string>{U16(dir / "m" / "model.emd"), u"weights/w.bin", u"labels\\names.txt"}));

  struct Case {
    const char* name;
    std::string text;
  };
  // The listed files must stay within the model's folder. "a/../../x.bin" starts inside, but a is
  // undone by the first ".." and the second one leaves the folder, so checking the start of a path
  // is not enough.
  const Case refused[] = {
      {"another type", R"({"type": "KestMap", "files": []})"},
      {"no JSON", "model"},
      {"an absolute file", R"({"type": "KestModel", "files": [{"path": "/etc/passwd"}]})"},
      {"a file outside", R"({"type": "KestModel", "files": [{"path": "../x.bin"}]})"},
      {"a part that climbs", R"({"type": "KestModel", "files": [{"path": "a/../../x.bin"}]})"},
      {"files that are no list", R"({"type": "KestModel", "files": "w.bin"})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The same file is overwritten in each round, so the cases differ in content alone.
    Write(dir / "bad.emd", c.text);
    win::ComPtr<host::IStringArray> none;
    EXPECT_EQ(host::ModelDefinition::ListModelFiles(U16(dir / "bad.emd").c_str(), none.put()),
              win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA));
    // A refused definition hands back no list at all, not the part read before the bad entry.
    EXPECT_FALSE(none);
  }
  win::ComPtr<host::IStringArray> none;
  EXPECT_EQ(host::ModelDefinition::ListModelFiles(U16(dir / "gone.emd").c_str(), none.put()),
            win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  // The definition is a good one here, so the error can only come from the null output pointer.
  EXPECT_EQ(host::ModelDefinition::ListModelFiles(U16(dir / "m" / "model.emd").c_str(), nullptr), win::E_POINTER);
}

TEST(LocatorConsolidation, ALocatorTakesTheFormOfTheReleaseItsCallerNames) {
  struct Case {
    win::LONG release;  // 0: the caller names none
    const char* folder;
    // The release number expected in the staged locator, which need not be the number in the
    // folder name: release 5 goes to v101.
    int stamped;
  };
  // Naming no release gives the same result as naming 5. The others go to the folder of their own
  // form, such as 101 to p11.
  for (const Case& c : {Case{0, "v101", 5}, Case{5, "v101", 5}, Case{101, "p11", 101}, Case{370, "p30", 370},
                        Case{205, "p20", 205}}) {
    SCOPED_TRACE(c.release);
    TempDir dir;
    // Written for another release than any asked for: what the locator was written for never decides.
    Write(dir / "Roads" / "Roads.loc",
          "{\"type\": \"KestLocator\", \"release\": 104, \"name\": \"Roads\", \"files\": [{\"path\": \"Roads.lox\"}]}");
    Write(dir / "Roads" / "Roads.lox", "main street\t1\t2\n");
    win::ComPtr<host::ILocatorName> name;
    ASSERT_EQ(win::CoCreate(host::CLSID_LocatorName, &name), win::S_OK);
    ASSERT_EQ(name->put_Path(U16(dir / "Roads" / "Roads.loc").c_str()), win::S_OK);
    host::ConsolidateProjectClass consolidation;
    const std::u16string stage = U16(dir / "stage");
    // Release 0 is not passed on: the argument is left out, so that case tests the call's default.
    ASSERT_EQ(c.release ? consolidation.ConsolidateLocator(name.get(), T, stage.c_str(), nullptr, nullptr, nullptr,
                                                           c.release)
                        : consolidation.ConsolidateLocator(name.get(), T, stage.c_str(), nullptr, nullptr, nullptr),
              win::S_OK);
    // The data file is staged beside the locator with its content unchanged.
    EXPECT_EQ(ReadFile(dir / "stage" / c.folder / "Roads.lox"), "main street\t1\t2\n");
    // The locator was written with 104, so finding the expected number shows that the field was
    // replaced and not copied.
    EXPECT_EQ(nlohmann::json::parse(ReadFile(dir / "stage" / c.folder / "Roads.loc"))["release"], c.stamped);
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir / "stage")) top.push_back(e.path().filename().string());
    // Comparing the whole listing shows that the stage holds this one folder and that no second
    // form was staged alongside.
    EXPECT_EQ(top, std::vector<std::string>{c.folder});
  }
}

}  // namespace
