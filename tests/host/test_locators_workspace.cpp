// The locator workspace stand-in: which ".loc" files a folder offers as locators, and what
// preparing one for the runtime writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/locators/Locators.h"
#include "host/objects/Hooks.h"
#include "host/objects/TrackCancel.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
// Checks which ".loc" files a folder offers as locators and what preparing one writes or refuses
// to write. Each test lays out files in a temporary folder, opens it through the workspace
// factory, and picks locators by kind and role. A locator found this way goes back to the same
// factory, which merges its index files into a ".locr" beside the ".loc". Preparations are also
// recorded outside the fixture, so the record is cleared before each test and the hooks are reset
// after it.
constexpr win::LONG kCompositeKind = 2;  // any kind a ".loc" names
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteFile;

// Writes the JSON by joining strings without escaping, so names, roles and file names must hold no
// quotes or backslashes. A kind of 0 leaves the "kind" member out, and the tests then find the
// locator under kLocatorKindSingle.
void WriteLocator(const fs::path& path, const std::string& name, const std::string& role, int kind = 0,
                  const std::vector<std::string>& files = {}) {
  std::string text = R"({"type": "KestLocator", "name": ")" + name + R"(", "role": ")" + role + "\"";
  if (kind) text += ", \"kind\": " + std::to_string(kind);
  text += ", \"files\": [";
  // The separator goes before each entry but the first, so two files give {"path": "x"}, {"path":
  // "y"} with no trailing comma.
  for (size_t i = 0; i < files.size(); ++i) text += (i ? ", " : "") + std::string("{\"path\": \"") + files[i] + "\"}";
  text += "]}";
  fs::create_directories(path.parent_path());
  WriteFile(path, text);
}

win::ComPtr<host::ILocatorWorkspaceFactory> Factory() {
  win::ComPtr<host::ILocatorWorkspaceFactory> factory;
  EXPECT_EQ(win::CoCreate(host::CLSID_LocatorWorkspaceFactory, &factory), win::S_OK);
  return factory;
}

// An element that is not a locator still takes a place in the result, so it shows up in a
// comparison instead of vanishing.
std::vector<std::string> Names(host::IArray* locators) {
  std::vector<std::string> out;
  win::LONG count = 0;
  locators->get_Count(&count);
  for (win::LONG i = 0; i < count; ++i) {
    win::ComPtr<win::IUnknown> element;
    locators->get_Element(i, element.put());
    auto locator = element.As<host::ILocator>();
    host::BString name;
    if (locator) locator->get_Name(name.put());
    out.push_back(name.ToString().ToUtf8());
  }
  return out;
}

// Gives an empty pointer when there is no first element, so callers check the result before they
// use it.
win::ComPtr<host::ILocator> First(host::ILocatorWorkspace* workspace, win::LONG kind = host::kLocatorKindSingle,
                                  const char16_t* role = u"Address") {
  win::ComPtr<host::IArray> all;
  EXPECT_EQ(workspace->GetLocators(kind, role, all.put()), win::S_OK);
  win::ComPtr<win::IUnknown> element;
  if (all) all->get_Element(0, element.put());
  return element ? element.As<host::ILocator>() : win::ComPtr<host::ILocator>();
}

class LocatorWorkspace : public testing::Test {
 protected:
  // One test compares the whole record and another its size, so entries from an earlier test would
  // make both fail.
  void SetUp() override { host::ClearRecordedLocatorPreparations(); }
  void TearDown() override { win::hooks::ResetAll(); }
  TempDir dir;
};

TEST_F(LocatorWorkspace, OffersTheLocatorsOfItsFolderAndItsDirectSubfolders) {
  // The files are created in the order top, "b", "a", while the expected lists have "a" before
  // "b": the result does not follow creation order.
  WriteLocator(dir / "Top.loc", "Top", "Address");
  WriteLocator(dir / "b" / "Streets.loc", "Streets", "address");
  WriteLocator(dir / "a" / "Parcels.loc", "", "Address");       // named after its file
  WriteLocator(dir / "a" / "Poi.loc", "Poi", "POI");
  WriteLocator(dir / "a" / "Multi.loc", "Multi", "Address", kCompositeKind);
  WriteLocator(dir / "a" / "deep" / "Deep.loc", "Deep", "Address");  // too deep
  // A ".loc" that does not parse is passed over; the workspace still opens and lists the others.
  WriteFile(dir / "a" / "broken.loc", "not json");
  WriteFile(dir / "c" / "Notes.txt", "");

  win::ComPtr<host::ILocatorWorkspace> workspace;
  ASSERT_EQ(Factory()->OpenFromFile(dir.u16().c_str(), workspace.put()), win::S_OK);
  struct Case {
    win::LONG kind;
    const char16_t* role;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {host::kLocatorKindSingle, u"Address", {"Top", "Parcels", "Streets"}},
      {host::kLocatorKindSingle, nullptr, {"Top", "Parcels", "Poi", "Streets"}},
      {kCompositeKind, u"", {"Multi"}},
      {host::kLocatorKindSingle, u"Intersection", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    win::ComPtr<host::IArray> found;
    ASSERT_EQ(workspace->GetLocators(c.kind, c.role, found.put()), win::S_OK);
    EXPECT_EQ(Names(found.get()), c.names);
  }

  // A locator's name object names its ".loc" file.
  win::ComPtr<host::ILocator> top = First(workspace.get(), host::kLocatorKindSingle, u"ADDRESS");
  ASSERT_TRUE(top);
  win::ComPtr<host::ILocatorName> name;
  ASSERT_EQ(top->get_LocatorName(name.put()), win::S_OK);
  host::BString path, role;
  name->get_Path(path.put());
  EXPECT_EQ(path.ToString().u16(), U16(dir / "Top.loc"));
  top->get_Role(role.put());
  EXPECT_EQ(role.ToString().u16(), u"Address");
}

TEST_F(LocatorWorkspace, OnlyAnExistingFolderOpens) {
  auto factory = Factory();
  win::ComPtr<host::ILocatorWorkspace> workspace;
  EXPECT_EQ(factory->OpenFromFile(U16(dir / "missing").c_str(), workspace.put()),
            win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND));
  // A path that exists but is a file gets the same error as a path that does not exist.
  WriteFile(dir / "file.loc", "");
  EXPECT_EQ(factory->OpenFromFile(U16(dir / "file.loc").c_str(), workspace.put()),
            win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(factory->OpenFromFile(u"", workspace.put()), win::E_INVALIDARG);
  EXPECT_EQ(factory->OpenFromFile(dir.u16().c_str(), nullptr), win::E_POINTER);
  host::hooks::FailNthCall("LocatorWorkspaceFactory.OpenFromFile", 1, win::E_ACCESSDENIED);
  EXPECT_EQ(factory->OpenFromFile(dir.u16().c_str(), workspace.put()), win::E_ACCESSDENIED);
  // The failed calls above, apart from the one given a null pointer, all had this variable as
  // their output, and none of them left a workspace in it.
  EXPECT_FALSE(workspace);
}

TEST_F(LocatorWorkspace, PreparingWritesTheSortedRuntimeIndexBesideTheLocator) {
  // Mixes the forms an index may take: a CRLF line end, a blank line and a last line without a
  // newline. In the result each line ends in a plain "\n" and the blank one is gone.
  WriteFile(dir / "Streets" / "Streets.lox", "river road\t1\t2\r\nHill lane\t3\t4\n\nmain street\t5\t6");
  // The extension in capitals still counts as an index file, so "alley" is merged in.
  WriteFile(dir / "Streets" / "More.LOX", "alley\t7\t8\n");
  WriteFile(dir / "Streets" / "roads.csv", "not an index\n");
  // "roads.csv" is listed like the others, yet its text does not reach the result: the extension
  // decides, not the list alone.
  WriteLocator(dir / "Streets" / "Streets.loc", "Streets", "Address", 0, {"Streets.lox", "More.LOX", "roads.csv"});

  auto factory = Factory();
  win::ComPtr<host::ILocatorWorkspace> workspace;
  ASSERT_EQ(factory->OpenFromFile(dir.u16().c_str(), workspace.put()), win::S_OK);
  auto locator = First(workspace.get());
  ASSERT_TRUE(locator);
  ASSERT_EQ(factory->PrepareLocator(locator.get(), nullptr), win::S_OK);
  // Sorted without regard to case: "Hill lane" stands between "alley" and "main street", where a
  // plain byte order would put the capital H first.
  EXPECT_EQ(ReadFile(dir / "Streets" / "Streets.locr"), "alley\t7\t8\nHill lane\t3\t4\nmain street\t5\t6\nriver road\t1\t2\n");
  // The record holds the path of the ".loc", not that of the ".locr" written from it.
  EXPECT_EQ(host::RecordedLocatorPreparations(), std::vector<std::u16string>{U16(dir / "Streets" / "Streets.loc")});
}

TEST_F(LocatorWorkspace, APreparationFailsWithoutWritingAnything) {
  WriteLocator(dir / "Streets" / "Streets.loc", "Streets", "Address", 0, {"Streets.lox"});
  auto factory = Factory();
  win::ComPtr<host::ILocatorWorkspace> workspace;
  ASSERT_EQ(factory->OpenFromFile(dir.u16().c_str(), workspace.put()), win::S_OK);
  auto locator = First(workspace.get());
  ASSERT_TRUE(locator);

  // Its index file is missing.
  EXPECT_EQ(factory->PrepareLocator(locator.get(), nullptr), win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  // From here on the index file exists, so the failures below come from the tracker or the hook
  // and no longer from a missing file.
  WriteFile(dir / "Streets" / "Streets.lox", "a\t1\t2\n");

  // The tracker says stop, or answers something other than VARIANT_TRUE.
  win::ComPtr<host::CancelTracker> tracker = host::MakeObject<host::CancelTracker>();
  tracker->StopAtQuestion(1);
  EXPECT_EQ(factory->PrepareLocator(locator.get(), tracker.get()), win::E_ABORT);
  win::ComPtr<host::CancelTracker> odd = host::MakeObject<host::CancelTracker>();
  // VARIANT_TRUE is -1, so an answer of 1 is not "go on", although C++ would take it as true.
  odd->AnswerAt(1, 1);
  EXPECT_EQ(factory->PrepareLocator(locator.get(), odd.get()), win::E_ABORT);

  host::hooks::FailNthCall("LocatorWorkspaceFactory.PrepareLocator", 1, win::E_OUTOFMEMORY);
  EXPECT_EQ(factory->PrepareLocator(locator.get(), nullptr), win::E_OUTOFMEMORY);
  EXPECT_FALSE(fs::exists(dir / "Streets" / "Streets.locr"));
  // The attempts with the missing index, the stopping tracker, the odd answer and the hook make 4:
  // failed preparations are recorded too. The call with a null locator comes after this count and
  // is not part of it.
  EXPECT_EQ(host::RecordedLocatorPreparations().size(), 4u);

  EXPECT_EQ(factory->PrepareLocator(nullptr, nullptr), win::E_POINTER);
}

}  // namespace
