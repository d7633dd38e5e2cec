// The file workspace of locators: its datasets known by their ".loc" file's base name, their
// preparation for the runtime, and the second locator interface of the newer locator format.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/com/Object.h"
#include "host/locators/FileWorkspace.h"
#include "host/objects/Hooks.h"
#include "host/objects/TrackCancel.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteFile;

// Builds small folders of ".loc" files and checks how the file workspace lists, opens and prepares
// them. The locator writer also puts an "index.lox" beside the ".loc", and its lines "b", blank
// and "a" are what a preparation later sorts. A test opens the folder through the factory, lists
// dataset names by role, and then opens a dataset or hands it back to the factory. The record of
// preparations and the call hooks live outside the fixture, so they are reset around each test.
void WriteLocator(const fs::path& path, const std::string& name, const std::string& role, const std::string& extra = "") {
  fs::create_directories(path.parent_path());
  WriteFile(path, R"({"type": "KestLocator", "name": ")" + name + R"(", "role": ")" + role + "\"" + extra +
                      R"(, "files": [{"path": "index.lox"}]})");
  WriteFile(path.parent_path() / "index.lox", "b\n\na\n");
}

win::ComPtr<host::IFileWorkspaceFactory> Factory() {
  win::ComPtr<host::IFileWorkspaceFactory> factory;
  EXPECT_EQ(win::CoCreate(host::CLSID_FileWorkspaceFactory, &factory), win::S_OK);
  return factory;
}

// Checks with EXPECT_ because ASSERT_ returns without a value and so cannot stand in a function
// that has a result.
std::vector<win::ComPtr<host::ILocatorDatasetName>> Datasets(host::IFileWorkspace* workspace, const char16_t* role) {
  win::ComPtr<host::IArray> names;
  EXPECT_EQ(workspace->GetDatasetNames(host::kLocatorKindSingle, role, names.put()), win::S_OK);
  std::vector<win::ComPtr<host::ILocatorDatasetName>> out;
  win::LONG count = 0;
  names->get_Count(&count);
  for (win::LONG i = 0; i < count; ++i) {
    win::ComPtr<win::IUnknown> element;
    names->get_Element(i, element.put());
    out.push_back(element.As<host::ILocatorDatasetName>());
  }
  return out;
}

std::string Text(const host::BString& text) { return text.ToString().ToUtf8(); }

class LocatorFiles : public testing::Test {
 protected:
  // The record outlives a single test, and the comparison below is with the whole list, so entries
  // left by an earlier test would break it.
  void SetUp() override { host::ClearRecordedLocatorPreparations(); }
  // Runs even when an ASSERT_ leaves the test body early, so a hook set there does not reach the
  // next test.
  void TearDown() override { win::hooks::ResetAll(); }
  TempDir dir;
};

TEST_F(LocatorFiles, DatasetsAreNamedAfterTheirFilesAndPrepareAsTheirLocators) {
  // The ".loc"'s own name differs from its file's: the dataset takes the file's.
  WriteLocator(dir / "Main.local.loc", "Streets", "Address");
  WriteLocator(dir / "sub" / "Poi.loc", "Poi", "POI");
  win::ComPtr<host::IFileWorkspace> workspace;
  ASSERT_EQ(Factory()->OpenFromFile(dir.u16().c_str(), workspace.put()), win::S_OK);
  host::BString folder;
  ASSERT_EQ(workspace->get_PathName(folder.put()), win::S_OK);
  EXPECT_EQ(folder.ToString().u16(), dir.u16());

  // The file says "Address" and the query "address": the role is matched without regard to case.
  auto address = Datasets(workspace.get(), u"address");
  ASSERT_EQ(address.size(), 1u);
  host::BString name, path;
  ASSERT_EQ(address[0]->get_Name(name.put()), win::S_OK);
  ASSERT_EQ(address[0]->get_Path(path.put()), win::S_OK);
  // Only the last extension goes: "Main.local.loc" becomes "Main.local", not "Main".
  EXPECT_EQ(Text(name), "Main.local");
  EXPECT_EQ(path.ToString().u16(), U16(dir / "Main.local.loc"));
  win::ComPtr<host::ILocator> locator;
  ASSERT_EQ(address[0]->Open(locator.put()), win::S_OK);
  host::BString locatorName;
  locator->get_Name(locatorName.put());
  EXPECT_EQ(Text(locatorName), "Streets");
  // A null role filters nothing, so the Address and the POI dataset both come back.
  EXPECT_EQ(Datasets(workspace.get(), nullptr).size(), 2u);

  // Preparing writes the runtime index beside the ".loc", after asking the tracker.
  auto tracker = host::MakeObject<host::CancelTracker>();
  ASSERT_EQ(Factory()->PrepareDataset(address[0].get(), tracker.get()), win::S_OK);
  // The index "b", blank, "a" comes out sorted and without its blank line.
  EXPECT_EQ(ReadFile(dir / "Main.local.locr"), "a\nb\n");
  EXPECT_EQ(host::RecordedLocatorPreparations(), std::vector<std::u16string>{U16(dir / "Main.local.loc")});
  tracker->StopAtQuestion(1);
  // The first preparation left this file; unless it is removed, the check that the aborted run
  // writes nothing would find the old one.
  fs::remove(dir / "Main.local.locr");
  EXPECT_EQ(Factory()->PrepareDataset(address[0].get(), tracker.get()), win::E_ABORT);
  EXPECT_FALSE(fs::exists(dir / "Main.local.locr"));
}

// Implements the dataset interface without coming from a workspace. The factory answers
// E_INVALIDARG for it, not the E_NOTIMPL that its methods return.
class ForeignDataset final : public host::ComObject<ForeignDataset, host::ILocatorDatasetName> {
 public:
  win::HRESULT get_Name(win::BSTR*) override { return win::E_NOTIMPL; }
  win::HRESULT get_Path(win::BSTR*) override { return win::E_NOTIMPL; }
  win::HRESULT Open(host::ILocator**) override { return win::E_NOTIMPL; }
};

TEST_F(LocatorFiles, WhatTheFactoryRefuses) {
  auto factory = Factory();
  win::ComPtr<host::IFileWorkspace> workspace;
  EXPECT_EQ(factory->OpenFromFile(U16(dir / "missing").c_str(), workspace.put()),
            win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(factory->OpenFromFile(u"", workspace.put()), win::E_INVALIDARG);
  EXPECT_EQ(factory->OpenFromFile(dir.u16().c_str(), nullptr), win::E_POINTER);
  // The folder exists and would open, so the error can only come from the hook.
  host::hooks::FailNthCall("FileWorkspaceFactory.OpenFromFile", 1, win::E_ACCESSDENIED);
  EXPECT_EQ(factory->OpenFromFile(dir.u16().c_str(), workspace.put()), win::E_ACCESSDENIED);
  EXPECT_EQ(factory->PrepareDataset(nullptr, nullptr), win::E_POINTER);
  auto foreign = host::MakeObject<ForeignDataset>();
  EXPECT_EQ(factory->PrepareDataset(foreign.get(), nullptr), win::E_INVALIDARG);
}

TEST_F(LocatorFiles, OnlyALocatorOfTheNewerFormatAnswersTheSecondInterface) {
  WriteLocator(dir / "a" / "Old.loc", "Old", "Address");
  // The extra text is pasted in right after the role's closing quote, so it has to begin with its
  // own comma.
  WriteLocator(dir / "b" / "New.loc", "New", "Address", R"(, "format": 2)");
  win::ComPtr<host::IFileWorkspace> workspace;
  ASSERT_EQ(Factory()->OpenFromFile(dir.u16().c_str(), workspace.put()), win::S_OK);
  auto datasets = Datasets(workspace.get(), u"Address");
  ASSERT_EQ(datasets.size(), 2u);
  std::vector<bool> answers;
  for (auto& d : datasets) {
    win::ComPtr<host::ILocator> locator;
    ASSERT_EQ(d->Open(locator.put()), win::S_OK);
    // As asks the object for the other interface and gives an empty pointer if it has none, which
    // is how the older format shows here.
    auto second = locator.As<host::ILocator2>();
    answers.push_back(static_cast<bool>(second));
    if (second) {
      win::LONG format = 0;
      EXPECT_EQ(second->get_Format(&format), win::S_OK);
      EXPECT_EQ(format, 2);
      // The same object behind both interfaces.
      EXPECT_EQ(second.As<host::ILocator>().get(), locator.get());
    }
  }
  // The order follows the paths, "a/Old.loc" before "b/New.loc", although "New" sorts before
  // "Old".
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
}

}  // namespace
