// Package id, output folder, temporary package path and staging folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "engine/Settings.h"
#include "host/baldrin/KestOSDir.h"
#include "host/objects/GPMessages.h"
#include "platform/owner.h"
#include "platform/registry.h"
#include "platform/testhooks.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::engine_test::Object;
using kest::engine_test::U16;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

// The File Handler key is read as written, without the installation's redirection.
void SetFileHandlerValue(const char16_t* name, win::DWORD type, const void* data, win::DWORD bytes) {
  win::HKEY key = nullptr;
  // A failing ASSERT leaves only this helper, not the test that called it; the failure is recorded
  // and the test runs on.
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, kest::kFileHandlerSettingsKey, 0, nullptr, 0, win::KEY_WRITE,
                                 nullptr, &key, nullptr),
            win::ERROR_SUCCESS);
  // Type, data and byte count go in exactly as given, which lets the tests plant malformed values.
  ASSERT_EQ(win::RegSetValueExW(key, name, 0, type, static_cast<const win::BYTE*>(data), bytes), win::ERROR_SUCCESS);
  win::RegCloseKey(key);
}
void SetFileHandlerDword(const char16_t* name, win::DWORD value) {
  SetFileHandlerValue(name, win::REG_DWORD, &value, sizeof(value));
}
// No terminator is added: a caller that wants one appends u'\0' itself, and leaving it out plants
// a text without its end. The count is two bytes per char16_t plus extraBytes. A single extra byte
// is read from the string's own terminator, so it stays inside the buffer.
void SetFileHandlerText(const char16_t* name, win::DWORD type, const std::u16string& text, int extraBytes = 0) {
  SetFileHandlerValue(name, type, text.data(),
                      static_cast<win::DWORD>(text.size() * sizeof(char16_t)) + static_cast<win::DWORD>(extraBytes));
}

fs::path P(const host::String& text) { return fs::path(text.ToUtf8()); }

// Hook settings and raised messages are kept outside the Object, so without the resets they would
// carry over from one test to the next.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::hooks::ResetAll();
    host::ClearRaisedGPMessages();
  }
  void TearDown() override { win::hooks::ResetAll(); }
  TempDir dir;
};

}  // namespace

TEST_F(StagingTest, PackageIdIsANewGuidTextWithoutBraces) {
  Object b;
  std::set<std::u16string> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(b->NewPackageID(), win::S_OK);
    const host::String& id = b->packageId;
    // A GUID text has 32 hex digits in groups of 8, 4, 4, 4 and 12, joined by four dashes, which
    // makes 36 characters and puts the dashes at 8, 13, 18 and 23. Braces would make it 38. A
    // wrong length ends the test before the indexing below.
    ASSERT_EQ(id.GetLength(), 36);
    EXPECT_EQ(id.FindOneOf(u"{}"), -1);
    for (int at : {8, 13, 18, 23}) EXPECT_EQ(id[at], u'-');
    seen.insert(id.u16());
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(StagingTest, StagingFolderTakesTheFirstFreeName) {
  struct Case {
    const char* name;
    bool numbered;
    std::vector<std::string> folders;  // present beside the package
    std::vector<std::string> files;
    std::string expected;
    std::string package = "Parcels.ppkx";
  };
  // Without numbering the candidates are the package's base name, then _1, _2 and so on; with
  // numbering they are 0, 1, 2. A file blocks a name just as a folder does. The package's own file
  // name counts as taken even before the package exists: for a package called Parcels, a folder of
  // that name would block the file, so Parcels_1 is used.
  const Case cases[] = {
      {"named after the package", false, {}, {}, "Parcels"},
      {"the next free suffix", false, {"Parcels", "Parcels_1"}, {}, "Parcels_2"},
      {"a file in the way", false, {}, {"Parcels"}, "Parcels_1"},
      {"numbered", true, {}, {}, "0"},
      {"numbered, 0 present", true, {"0"}, {}, "1"},
      {"numbered, 0 and 1 present", true, {"0", "1", "Parcels"}, {}, "2"},
      // The package is to be written where a staging folder of its own name would go.
      {"a package without an extension", false, {}, {}, "Parcels_1", "Parcels"},
      {"the same in another case", false, {}, {}, "PARCELS_1", "PARCELS"},
      {"numbered, a package named 0", true, {}, {}, "1", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so the staging folder made by one row does not take a name from
    // the next.
    TempDir out;
    for (const std::string& f : c.folders) fs::create_directories(out / f);
    for (const std::string& f : c.files) WriteFile(out / f, "x");
    Object b;
    b->packagePath = host::FileSystemPath(U16(out / c.package));
    ASSERT_EQ(b->CreateStageLocation(c.numbered), win::S_OK);
    EXPECT_EQ(b->stageLocation, host::String(U16(out / c.expected) + u"/"));
    EXPECT_TRUE(fs::is_directory(out / c.expected));
  }
}

TEST_F(StagingTest, NetworkPathsAreThoseWithTwoLeadingSeparators) {
  struct Case {
    std::u16string path;
    bool network;
  };
  const std::u16string local = U16(dir.path());
  const Case cases[] = {
      {u"//server/share/Parcels.ppkx", true},
      {u"\\\\server\\share\\Parcels.ppkx", true},
      {local + u"/Parcels.ppkx", false},
      {local + u"/not/yet/made/Parcels.ppkx", false},  // judged by the folder that exists
      {u"x", false},
      {u"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kest::IsNetworkPath(c.path.c_str()), c.network) << kest::test::U8(c.path);
}

TEST_F(StagingTest, NetworkPackageIsStagedInTheTemporaryFolder) {
  Object b;
  b->packagePath = host::FileSystemPath(u"//server/share/Parcels.ppkx");
  ASSERT_EQ(b->CreateStageLocation(false), win::S_OK);
  host::String temp = host::KestOSDir::GetTempPathW();
  EXPECT_TRUE(b->stageLocation.StartsWith(temp.u16())) << b->stageLocation.ToUtf8();
  EXPECT_TRUE(b->stageLocation.EndsWith(u"/Parcels/"));
  // This folder lies in the system's temporary location, outside the fixture's dir, so the test
  // has to remove it itself.
  fs::remove_all(P(b->stageLocation));
}

TEST_F(StagingTest, AFolderThatCannotBeMadeRaisesItsMessageAndIsRemembered) {
  struct Case {
    const char* name;
    std::string folder;
    win::LONG message;
  };
  // Both rows fail with the same error code, so the message is chosen by the folder's name: the
  // colon in a:b gives 354 without arguments, a plain name gives 210 with the path as its
  // argument.
  const Case cases[] = {
      {"a name the file system refuses", "a:b", 354},
      {"any other reason", "plain", 210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages pile up over the loop, and the check for exactly one would fail in the second row
    // without this.
    host::ClearRaisedGPMessages();
    win::hooks::ResetAll();
    win::hooks::FailNthCall("SHCreateDirectoryExW", 1, win::ERROR_ACCESS_DENIED);
    Object b;
    fs::path package = dir / c.folder / "Parcels.ppkx";
    b->packagePath = host::FileSystemPath(U16(package));
    EXPECT_EQ(b->CreateStageLocation(false), kest::E_STAGE_LOCATION_FAILED);
    EXPECT_TRUE(b->stageLocation.IsEmpty());
    // The remembered path has no trailing separator, unlike stageLocation after a success.
    EXPECT_EQ(b->failedStageLocation, host::String(U16(dir / c.folder / "Parcels")));
    std::vector<host::RaisedGPMessage> raised = host::RaisedGPMessages();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].group, 100);
    EXPECT_EQ(raised[0].code, c.message);
    if (c.message == 210) {
      EXPECT_EQ(raised[0].arguments, std::vector<std::u16string>{U16(dir / c.folder / "Parcels")});
    } else {
      EXPECT_TRUE(raised[0].arguments.empty());
    }
    // The getter hands out a string that the caller has to free, hence the SysFreeString below.
    win::BSTR failed = nullptr;
    EXPECT_EQ(b.Interface()->get_FailedStageLocation(&failed), win::S_OK);
    EXPECT_EQ(host::String(failed), b->failedStageLocation);
    win::SysFreeString(failed);
  }
}

TEST_F(StagingTest, OutputFolderIsCreatedOnlyWhenAskedAndFlaggedOnlyWhenThisCallMadeIt) {
  struct Case {
    const char* name;
    bool useProvided;
    bool exists;
    bool created;
  };
  const Case cases[] = {
      {"not asked", false, false, false},
      {"asked, missing", true, false, true},
      {"asked, present", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::path output = root / "out";
    if (c.exists) fs::create_directories(output);
    Object b;
    b->useProvidedStagingFolder = c.useProvided;
    b->packagePath = host::FileSystemPath(U16(output / "Parcels.ppkx"));
    b->outputFolderCreated = true;  // left over from an earlier call
    b->PrepareOutputFolder();
    // The folder's path is recorded in all three rows, also when creating it was not asked for.
    EXPECT_EQ(b->outputFolder, host::String(U16(output)));
    EXPECT_EQ(b->outputFolderCreated, c.created);
    EXPECT_EQ(fs::is_directory(output), c.exists || c.created);
    // The next call finds the folder there and did not make it.
    b->PrepareOutputFolder();
    EXPECT_FALSE(b->outputFolderCreated);
  }
}

TEST_F(StagingTest, RemovesTheCreatedOutputFolderOnlyWhenEmptyAndThePackageIsToGo) {
  fs::path output = dir / "out";
  Object b;
  b->useProvidedStagingFolder = true;
  b->packagePath = host::FileSystemPath(U16(output / "Parcels.ppkx"));
  b->PrepareOutputFolder();
  ASSERT_TRUE(b->outputFolderCreated);
  WriteFile(output / "other.txt", "o");
  // The folder is flagged as created by this object, but it holds a file, so it stays.
  b->RemoveCreatedOutputFolder();
  EXPECT_TRUE(fs::exists(output / "other.txt"));
  fs::remove(output / "other.txt");
  // The folder is empty now; keeping the package is by itself enough to keep the folder.
  b->deletePackageFile = false;
  b->RemoveCreatedOutputFolder();
  EXPECT_TRUE(fs::exists(output));
  b->deletePackageFile = true;
  // Succeeds because the two refusals above left the created flag in place.
  b->RemoveCreatedOutputFolder();
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(StagingTest, TemporaryPackagePathLiesInANewPrivateFolderOfTheConfiguredLocation) {
  // The percent signs are part of the real folder name, so the expandable text in the rows below
  // leads here when it is used as written.
  const fs::path configured = dir / "%KEST_NOT_EXPANDED%";
  fs::create_directories(configured);
  const std::u16string location = U16(configured);
  const fs::path temp = P(host::KestOSDir::GetTempPathW());
  struct Case {
    const char* name;
    std::function<void()> set;
    fs::path base;
  };
  // The configured folder is used only if the option is the number 1 and the text is terminated,
  // not empty, of an even byte count, not too long and names an existing folder. The rows that
  // expect temp each break one of these conditions, and the call then falls back to the temporary
  // folder without failing.
  const Case cases[] = {
      {"no key", [] {}, temp},
      {"option 1 with a text", [&] {
         SetFileHandlerDword(u"PackageLocationOption", 1);
         SetFileHandlerText(u"PackageLocation", win::REG_SZ, location + u'\0');
       }, configured},
      {"an expandable text is taken as it is", [&] {
         SetFileHandlerDword(u"PackageLocationOption", 1);
         SetFileHandlerText(u"PackageLocation", win::REG_EXPAND_SZ, location + u'\0');
       }, configured},
      {"the first text of a list", [&] {
         SetFileHandlerDword(u"PackageLocationOption", 1);
         // A list holds terminated texts and ends with one more null; only the first text is used,
         // so /elsewhere has no effect.
         SetFileHandlerText(u"PackageLocation", win::REG_MULTI_SZ, location + u'\0' + u"/elsewhere" + u'\0' + u'\0');
       }, configured},
      {"option 0", [&] {
         SetFileHandlerDword(u"PackageLocationOption", 0);
         SetFileHandlerText(u"PackageLocation", win::REG_SZ, location + u'\0');
       }, temp},
      {"option not a number", [&] {
         SetFileHandlerText(u"PackageLocationOption", win::REG_SZ, std::u16string(u"1") + u'\0');
         SetFileHandlerText(u"PackageLocation", win::REG_SZ, location + u'\0');
       }, temp},
      {"an empty text", [&] {
         SetFileHandlerDword(u"PackageLocationOption", 1);
         SetFileHandlerText(u"PackageLocation", win::REG_SZ, std::u16string(1, u'\0'));
       }, temp},
      {"a text without its end", [&] {
         SetFileHandlerDword(u"PackageLocationOption", 1);
         SetFileHandlerText(u"PackageLocation", win::REG_SZ, location);
       }, temp},
      {"an odd byte count", [&] {
         SetFileHandlerDword(u"PackageLocationOption", 1);
         SetFileHandlerText(u"PackageLocation", win::REG_SZ, location + u'\0', 1);
       }, temp},
      {"too long", [&] {
         SetFileHandlerDword(u"PackageLocationOption", 1);
         SetFileHandlerText(u"PackageLocation", win::REG_SZ, location + u"/" + std::u16string(300, u'a') + u'\0');
       }, temp},
      {"a folder that does not exist", [&] {
         SetFileHandlerDword(u"PackageLocationOption", 1);
         SetFileHandlerText(u"PackageLocation", win::REG_SZ, location + u"/missing" + u'\0');
       }, temp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before c.set(), or values planted by an earlier row would still be there; the
    // first row relies on there being no key at all.
    kest::test::UseFreshRegistry();
    c.set();
    Object b;
    // The extra dot shows that only the last extension is replaced: My.Parcels keeps its inner dot
    // in the result.
    b->packagePath = host::FileSystemPath(u"//server/share/My.Parcels.ppkx");
    host::String out;
    host::String& result = b->GetTemporaryPackagePath(out, u".ppkx");
    EXPECT_EQ(&result, &out);
    fs::path path = P(out);
    EXPECT_EQ(path.filename(), "My.Parcels.ppkx");
    fs::path folder = path.parent_path();
    // The private folder sits directly below the base. Both sides are made canonical, so links or
    // a trailing separator in the temporary path do not matter.
    EXPECT_EQ(fs::canonical(folder.parent_path()), fs::canonical(c.base));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Only the folder is created; writing the package is left to the caller.
    EXPECT_FALSE(fs::exists(path));

    // A second path is in another folder; the first, still empty, is gone.
    host::String second;
    b->GetTemporaryPackagePath(second, u".ppkx");
    EXPECT_NE(P(second).parent_path(), folder);
    EXPECT_FALSE(fs::exists(folder));
    b->RemoveTemporaryPackageFolder();
    EXPECT_FALSE(fs::exists(P(second).parent_path()));
  }
}

TEST_F(StagingTest, TemporaryPackageFolderStaysWhileItHoldsThePackage) {
  Object b;
  b->packagePath = host::FileSystemPath(u"/any/Parcels.ppkx");
  host::String out;
  b->GetTemporaryPackagePath(out, u".ppkx");
  WriteFile(P(out), "package");
  b->RemoveTemporaryPackageFolder();
  EXPECT_TRUE(fs::exists(P(out)));
}

namespace {

// A process of this space that is gone: a child that has ended.
win::ProcessOwner GoneOwner() {
  // The child leaves through _exit, so it runs none of the test program's exit handlers and
  // flushes no copied buffers. Waiting for it reaps it, and its process id no longer names a
  // process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // Starting from this process's own record keeps the space the same, so the owner can be judged
  // from here and is found to be gone.
  win::ProcessOwner owner = win::CurrentProcessOwner();
  owner.pid = static_cast<uint32_t>(child);
  owner.startTicks = 12345;
  return owner;
}

// The process that started this test, with its own start time or another.
win::ProcessOwner ParentOwner(bool sameStart) {
  win::ProcessOwner owner;
  EXPECT_TRUE(win::ProcessOwnerOf(static_cast<uint32_t>(::getppid()), &owner));
  // A live process id with a different start time looks like an id that was given to a new process
  // after the real owner ended.
  if (!sameStart) ++owner.startTicks;
  return owner;
}

std::string Tag(const win::ProcessOwner& owner) { return kest::test::U8(win::OwnerTag(owner)); }

void MarkFolder(const fs::path& folder, const std::string& text) {
  WriteFile(folder / ".kest-stage-owner", text + "\n");
}

}  // namespace

TEST_F(StagingTest, StagingFoldersCarryTheirOwnerAndThoseOfGoneOwnersAreRemoved) {
  const win::ProcessOwner gone = GoneOwner();
  win::ProcessOwner otherSpace = win::CurrentProcessOwner();
  // Flipping one bit is sure to give a different space. The process id in it is still alive here,
  // but says nothing about a process in another space.
  otherSpace.space ^= 1;
  const std::string self = Tag(win::CurrentProcessOwner());
  TempDir out;
  struct Left {
    std::string name;
    std::string owner;  // "" for no mark
    bool removed;
  };
  // A folder goes only if its mark names an owner of this space that has ended, whatever the
  // folder is called. A live owner, a foreign space, a missing mark or an unreadable one keeps it.
  const Left folders[] = {
      {"Parcels_7", Tag(gone), true},
      {"0", Tag(ParentOwner(false)), true},  // its process id was taken again
      {"Parcels_c0", Tag(gone), true},
      {"Alive", self, false},
      {"Parent", Tag(ParentOwner(true)), false},
      {"OtherSpace", Tag(otherSpace), false},  // another machine or pid namespace
      {"Users", "", false},
      {"Garbage", "not an owner", false},
  };
  for (const Left& f : folders) {
    // The nested folder and file mean that removing a leftover has to work on a whole tree, not
    // just on an empty folder.
    fs::create_directories(out / f.name / "p30");
    WriteFile(out / f.name / "p30" / "data.bin", "d");
    if (!f.owner.empty()) MarkFolder(out / f.name, f.owner);
  }
  // A link to a gone owner's folder is never followed.
  fs::create_directories(dir / "elsewhere");
  // The target carries a gone owner's mark, so it would qualify for removal if the link were
  // followed.
  MarkFolder(dir / "elsewhere", Tag(gone));
  fs::create_directory_symlink(dir / "elsewhere", out / "Linked");
  // Unfinished packages beside the package: only those of gone owners go, and only files.
  const std::string goneFile = ".kest-package-" + Tag(gone) + "-0000abcd";
  const std::string aliveFile = ".kest-package-" + self + "-0000abcd";
  WriteFile(out / goneFile, "partial");
  WriteFile(out / aliveFile, "being written");
  // Shares the prefix but has no owner tag in its name, so it is not taken for an unfinished
  // package.
  WriteFile(out / ".kest-package-notes", "the user's");
  // A folder with a matching name, and one level further down: it must be left in place.
  fs::create_directories(out / "x" / goneFile);

  Object b;
  b->packagePath = host::FileSystemPath(U16(out / "Parcels.ppkx"));
  // The cleaning happens inside this call, before the new folder is handed out. None of the
  // leftovers is called Parcels, so the plain name is free.
  ASSERT_EQ(b->CreateStageLocation(false), win::S_OK);
  for (const Left& f : folders) EXPECT_EQ(fs::exists(out / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / ".kest-stage-owner"));
  EXPECT_FALSE(fs::exists(out / goneFile));
  EXPECT_TRUE(fs::exists(out / aliveFile));
  EXPECT_TRUE(fs::exists(out / ".kest-package-notes"));
  EXPECT_TRUE(fs::exists(out / "x" / goneFile));

  // The new staging folder is this process's, and says so until it is kept on purpose.
  EXPECT_EQ(b->stageLocation, host::String(U16(out / "Parcels") + u"/"));
  EXPECT_EQ(kest::test::ReadFile(out / "Parcels" / ".kest-stage-owner"), self + "\n");
  kest::test::UseFreshRegistry();
  // With this setting DeleteStageLocation leaves the folder and removes only its mark. If the mark
  // stayed, a later call could take the folder for a leftover once this process has ended, whereas
  // folders without a mark are left alone.
  kest::engine_test::SetUserDword(kest::kPackagerSettingsKey, u"KeepStageFolder", 1);
  EXPECT_EQ(b->DeleteStageLocation(), win::S_OK);
  EXPECT_TRUE(fs::exists(out / "Parcels"));
  EXPECT_FALSE(fs::exists(out / "Parcels" / ".kest-stage-owner"));
}
