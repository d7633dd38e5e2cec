// Stage compression with its one retry, and what stays on disk after success and failure.

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "engine/Settings.h"
#include "platform/hresult.h"
#include "platform/testhooks.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::engine_test::ArchiveFileNames;
using kest::engine_test::ArchiveType;
using kest::engine_test::Object;
using kest::engine_test::SevenZipAccepts;
using kest::engine_test::Tracker;
using kest::engine_test::TreeOf;
using kest::engine_test::U16;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

// The fixed seed gives the same bytes in every run, and random bytes hardly shrink, so the packer
// has real work to do.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A packaging object with its package path in folder and a staging folder made for it.
void StageFor(Object& b, const fs::path& packagePath) {
  // The order matters: the output folder and the stage are both derived from the package path, so
  // the path is set first. For "Parcels.ppkx" the stage is the folder "Parcels" beside it.
  b->packagePath = host::FileSystemPath(U16(packagePath));
  b->PrepareOutputFolder();
  ASSERT_EQ(b->CreateStageLocation(false), win::S_OK);
}

// Only meaningful after StageFor, since stageLocation is empty until a stage has been made.
fs::path StageDir(Object& b) { return fs::path(kest::test::U8(b->stageLocation.u16())); }

// A stage with what packages hold: nested folders, a file larger than the progress needs, a
// hidden file, and the two kinds of file that never go into a package.
void FillStage(const fs::path& stage) {
  WriteFile(stage / "kestinfo" / "item.pkinfo", "<pkinfo/>");
  WriteFile(stage / "p30" / "map.mapx", "{}");
  // 3 << 20 is 3,145,728 bytes, enough for the package test to see more than one progress
  // position.
  WriteFile(stage / "p30" / "data" / "big.bin", RandomBytes(3 << 20, 7));
  WriteFile(stage / "p30" / ".hidden", "h");
  WriteFile(stage / "p30" / "data" / "edit.lock", "lock");
  WriteFile(stage / "p30" / "timestamps", "t");
}

// The six files of FillStage without edit.lock and timestamps. Names are relative to the stage,
// and the set makes the order in the archive irrelevant.
const std::set<std::string> kPackaged = {"kestinfo/item.pkinfo", "p30/map.mapx", "p30/data/big.bin", "p30/.hidden"};

class CompressTest : public ::testing::Test {
 protected:
  // Locked paths and injected failures are shared by all tests, so they are cleared on both sides:
  // a test that stops at a failed ASSERT leaves its hooks set.
  void SetUp() override { win::hooks::ResetAll(); }
  void TearDown() override { win::hooks::ResetAll(); }
  TempDir dir;
};

}  // namespace

TEST_F(CompressTest, StagedFolderBecomesA7zPackageWithEveryFileButLocksAndTimestamps) {
  Object b;
  Tracker t;
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  StageFor(b, dir / "Parcels.ppkx");
  FillStage(StageDir(b));

  // The first argument allows a 7z package, the second keeps the release folder "p30" if a retry
  // is needed.
  ASSERT_EQ(b->CompressPackage(true, true), win::S_OK);

  fs::path package = dir / "Parcels.ppkx";
  EXPECT_TRUE(SevenZipAccepts(package));
  EXPECT_EQ(ArchiveType(package), "7z");
  EXPECT_EQ(ArchiveFileNames(package), kPackaged);

  // Positions are percentages. More than one is expected, so a bar that only jumps to its end
  // fails here.
  int positions = 0, shows = 0;
  for (const host::ProgressEvent& e : t.progressor->Events()) {
    if (e.kind == host::ProgressEvent::Kind::Position) {
      ++positions;
      EXPECT_GE(e.value, 0);
      EXPECT_LE(e.value, 100);
    }
    if (e.kind == host::ProgressEvent::Kind::Show) ++shows;
  }
  EXPECT_GT(positions, 1);
  EXPECT_GE(shows, 1);
  EXPECT_FALSE(t.progressor->Visible());  // hidden when finished
  // Nothing beside the stage but the package.
  EXPECT_EQ(TreeOf(dir.path()).count("Parcels_c0/"), 0u);
}

// The choice of format follows the files that will be packed. The lock and timestamps files are
// left out and do not count as unpacked content, so b.TPKX decides alone, and its extension is
// recognised in capitals.
TEST_F(CompressTest, AlreadyPackedContentMakesAZipEvenWhen7zIsPreferred) {
  Object b;
  StageFor(b, dir / "Scene.mspk");
  WriteFile(StageDir(b) / "a.lock", "l");
  WriteFile(StageDir(b) / "b.TPKX", "tiles");
  WriteFile(StageDir(b) / "timestamps", "t");
  ASSERT_EQ(b->CompressPackage(true, true), win::S_OK);
  EXPECT_EQ(ArchiveType(dir / "Scene.mspk"), "zip");
  EXPECT_EQ(ArchiveFileNames(dir / "Scene.mspk"), (std::set<std::string>{"b.TPKX"}));
}

// Drives the archive callback directly, without an archive. Measured against the second total
// alone, 60 of 10 would be 600 percent, so the result has to be capped.
TEST_F(CompressTest, ProgressStaysWithinRangeWhenTheLibraryAnnouncesASecondTotal) {
  Object b;
  Tracker t;
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  kest::C7ZipCallback* sink = b->ArchiveCallback();
  sink->SetTotal(1, 100);
  bool goOn = true;
  sink->SetCompleted(0, nullptr, 50, &goOn);
  sink->SetTotal(1, 10);  // a smaller second total while bytes keep counting
  sink->SetCompleted(0, nullptr, 60, &goOn);
  // The largest 64-bit count: a plain multiplication by 100 would wrap round to some smaller
  // number, but the bar has to stand at 100.
  sink->SetCompleted(0, nullptr, ~uint64_t{0}, &goOn);
  win::LONG position = -1;
  t.progressor->get_Position(&position);
  EXPECT_EQ(position, 100);
  for (const host::ProgressEvent& e : t.progressor->Events())
    if (e.kind == host::ProgressEvent::Kind::Position) {
      EXPECT_TRUE(e.value >= 0 && e.value <= 100) << e.value;
    }
  EXPECT_TRUE(goOn);
}

// The tracker would cancel at its first question. Before a total is known the callback does not
// ask it, so the flag stays true and the question count stays 0.
TEST_F(CompressTest, SetCompletedBeforeAnyTotalLeavesTheContinueFlagAlone) {
  Object b;
  Tracker t;
  t.tracker->StopAtQuestion(1);
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  bool goOn = true;
  b->ArchiveCallback()->SetCompleted(0, nullptr, 10, &goOn);
  EXPECT_TRUE(goOn);
  EXPECT_EQ(t.tracker->QuestionCount(), 0);
}

// Forces exactly one retry and follows it through progress events: each attempt shows the bar at
// its start and hides it at its end. The lock fails the first attempt, the first Hide lifts it,
// and the second attempt has to run from a full copy of the stage.
TEST_F(CompressTest, AFailedFirstAttemptIsRetriedFromACopyThatIsRemovedAfterwards) {
  Object b;
  Tracker t;
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  StageFor(b, dir / "Parcels.ppkx");
  fs::path stage = StageDir(b);
  FillStage(stage);
  // An older copy folder is in the way: the retry takes the next name.
  WriteFile(dir / "Parcels_c0" / "old.txt", "older run");

  // The first attempt cannot open one file (locked as by another process); the lock goes when
  // that attempt has finished, so the copy and the second attempt can read it.
  std::u16string locked = U16(stage / "p30" / "map.mapx");
  win::hooks::LockPath(locked);
  std::atomic<int> hides{0};
  std::atomic<bool> copyExisted{false};
  fs::path copy = dir / "Parcels_c1";
  // The Hide count is raised only for Hide events, because the kind is tested first. At the next
  // Show the count is still 1, so this is the start of the second attempt and the copy must
  // already be there. The hidden file serves as the probe, since a copy that skipped hidden
  // entries would lose it from the package.
  t.progressor->SetListener([&](const host::ProgressEvent& e) {
    if (e.kind == host::ProgressEvent::Kind::Hide && ++hides == 1) win::hooks::UnlockPath(locked);
    if (e.kind == host::ProgressEvent::Kind::Show && hides == 1 && fs::exists(copy / "p30" / ".hidden"))
      copyExisted = true;
  });

  const host::String before = b->stageLocation;
  ASSERT_EQ(b->CompressPackage(true, true), win::S_OK);
  // The listener refers to locals of this test that are destroyed before the tracker, so it is
  // taken off as soon as the run is over.
  t.progressor->SetListener({});

  EXPECT_EQ(hides.load(), 2);  // two attempts
  EXPECT_TRUE(copyExisted.load()) << "the second attempt did not run from Parcels_c1";
  EXPECT_TRUE(SevenZipAccepts(dir / "Parcels.ppkx"));
  EXPECT_EQ(ArchiveFileNames(dir / "Parcels.ppkx"), kPackaged);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(dir / "Parcels_c0" / "old.txt"));  // not ours
  // The retry works on the copy but must put the stage location back, or later cleanup would look
  // for a folder that is gone and leave the real stage.
  EXPECT_EQ(b->stageLocation, before);
  EXPECT_TRUE(fs::exists(stage / "p30" / "map.mapx"));
}

// A locked item.pkinfo makes the first attempt fail in each case, so the package comes from the
// retry. What is dropped depends on createTpk2: without it the "p30" folder goes, with it the
// "tile" folder goes and "p30" stays. With keepReleaseFolder true nothing is dropped.
TEST_F(CompressTest, TheRetryDropsTheCurrentReleaseFolderOnlyWhenAsked) {
  struct Case {
    bool keepReleaseFolder;
    bool createTpk2;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {true, false, {"kestinfo/item.pkinfo", "p30/a.txt", "tile/b.txt"}},
      {false, false, {"kestinfo/item.pkinfo", "tile/b.txt"}},
      {false, true, {"kestinfo/item.pkinfo", "p30/a.txt"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    Object b;
    Tracker t;
    b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
    b->createTpk2 = c.createTpk2;
    // Each case has its own package name, hence its own stage. The index is already raised here,
    // which is why the message below uses i - 1.
    fs::path package = dir / ("Case" + std::to_string(i++) + ".ppkx");
    StageFor(b, package);
    fs::path stage = StageDir(b);
    WriteFile(stage / "kestinfo" / "item.pkinfo", "<pkinfo/>");
    WriteFile(stage / "p30" / "a.txt", "a");
    WriteFile(stage / "tile" / "b.txt", "b");
    std::u16string locked = U16(stage / "kestinfo" / "item.pkinfo");
    win::hooks::LockPath(locked);
    t.progressor->SetListener([&](const host::ProgressEvent& e) {
      // Runs at the Hide of both attempts, but only the first finds the file locked.
      if (e.kind == host::ProgressEvent::Kind::Hide) win::hooks::UnlockPath(locked);
    });
    ASSERT_EQ(b->CompressPackage(true, c.keepReleaseFolder), win::S_OK);
    t.progressor->SetListener({});
    EXPECT_EQ(ArchiveFileNames(package), c.expected) << "case " << i - 1;
    EXPECT_TRUE(fs::exists(stage / "p30" / "a.txt"));  // the stage itself keeps everything
  }
}

TEST_F(CompressTest, AFileThatCannotBeCopiedFailsTheRetryAndLeavesNoCopy) {
  Object b;
  StageFor(b, dir / "Parcels.ppkx");
  fs::path stage = StageDir(b);
  FillStage(stage);
  // One lock stops both ways: the first attempt cannot pack the file and the retry cannot copy it.
  win::hooks::LockPath(U16(stage / "p30" / ".hidden"));  // stays locked: the copy cannot read it
  const host::String before = b->stageLocation;
  win::HRESULT hr = b->CompressPackage(true, true);
  EXPECT_TRUE(win::FAILED(hr));
  // E_ABORT is kept for a cancel by the user, so a file error must come back as another code.
  EXPECT_NE(hr, win::E_ABORT);
  EXPECT_FALSE(fs::exists(dir / "Parcels_c0"));
  EXPECT_EQ(b->stageLocation, before);
}

// The tracker says stop at its first question, which comes during the first attempt. A cancel must
// not be taken for a failed attempt, or the work would start again from a copy.
TEST_F(CompressTest, ACancelDuringCompressionEndsWithAbortAndNoRetry) {
  Object b;
  Tracker t;
  t.tracker->StopAtQuestion(1);
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  StageFor(b, dir / "Parcels.ppkx");
  FillStage(StageDir(b));
  std::atomic<bool> copySeen{false};
  // Looks for the copy folder at every event, because a retry removes its copy and would leave
  // nothing to find afterwards.
  t.progressor->SetListener([&](const host::ProgressEvent&) {
    if (fs::exists(dir / "Parcels_c0")) copySeen = true;
  });

  EXPECT_EQ(b->CompressPackage(true, true), win::E_ABORT);
  t.progressor->SetListener({});

  int attempts = 0;
  // Each attempt hides the bar once, so the Hide events count the attempts.
  for (const host::ProgressEvent& e : t.progressor->Events())
    if (e.kind == host::ProgressEvent::Kind::Hide) ++attempts;
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(copySeen.load());
  EXPECT_FALSE(fs::exists(dir / "Parcels_c0"));
}

// Unlike the copy made for a retry, this one leaves out names that begin with a dot, folders with
// their content included. A file already in the target wins over the source, so a.txt still reads
// "kept", and the empty folder gets a placeholder file.
TEST_F(CompressTest, FolderTreeCopyOfOlderReleasesSkipsHiddenEntriesAndMarksEmptyFolders) {
  Object b;
  fs::path source = dir / "src", target = dir / "dst";
  WriteFile(source / "a.txt", "new");
  WriteFile(source / ".hidden", "h");
  WriteFile(source / ".git" / "x", "x");
  WriteFile(source / "sub" / "b.txt", "b");
  fs::create_directories(source / "empty");
  WriteFile(target / "a.txt", "kept");
  ASSERT_EQ(b->CopyFolderTree(U16(source), U16(target)), win::S_OK);
  EXPECT_EQ(TreeOf(target),
            (std::set<std::string>{"a.txt", "sub/", "sub/b.txt", "empty/", "empty/emptyPlaceHolder.txt"}));
  EXPECT_EQ(kest::test::ReadFile(target / "a.txt"), "kept");
}

// The link leads out of the stage, so a walk that followed it could pack, change or copy files
// that do not belong to the package. Collecting, clearing attributes and copying are each checked.
TEST_F(CompressTest, WalksNeverFollowSymbolicLinks) {
  fs::path outside = dir / "outside";
  WriteFile(outside / "secret.txt", "s");
  fs::path stage = dir / "stage";
  WriteFile(stage / "a.txt", "a");
  fs::create_directory_symlink(outside, stage / "linked");
  WriteFile(outside / "x.geodatabase", "g");

  std::vector<host::String> files;
  // Starts as true so that the false expected below has to come from the walk, which finds the
  // plain file a.txt.
  bool packed = true;
  kest::CollectStageFiles(host::String(U16(stage)), files, &packed);
  EXPECT_FALSE(packed);
  for (const host::String& f : files) EXPECT_EQ(f.Find(u"secret"), -1);

  WriteFile(outside / "ro.txt", "r");
  // Clearing attributes makes files writable. This one can only be reached through the link, so it
  // has to stay read-only.
  fs::permissions(outside / "ro.txt", fs::perms::owner_read);
  EXPECT_TRUE(kest::ClearAttributesRecursive(U16(stage).c_str()));
  EXPECT_EQ(fs::status(outside / "ro.txt").permissions() & fs::perms::owner_write, fs::perms::none);

  // A stage with a link cannot be copied for the retry: it is never shipped without it.
  Object b;
  fs::create_directories(dir / "copy");
  EXPECT_TRUE(win::FAILED(b->CopyStageTree(U16(stage), U16(dir / "copy"))));
  EXPECT_FALSE(fs::exists(dir / "copy" / "linked" / "secret.txt"));
}

// What stays on disk after a run, by the settings and the way it ended.
TEST_F(CompressTest, CleanupLeavesWhatTheSettingsAndTheOutcomeSay) {
  enum class End { Success, FailAfterCompression, FailBeforeCompression };
  struct Case {
    const char* name;
    End end;
    int keepStage;         // "KeepStageFolder", -1: not set
    int keepStageOnError;  // "KeepStageFolderOnError", -1: not set
    bool deletePackage;
    bool earlierPackage;   // a package file is at the path before the run
    bool createOutput;     // the run creates the output folder
    bool stageStays, packageStays, outputStays;
  };
  // Only the value 1 turns a switch on; 2 counts as off. KeepStageFolder saves the stage alone,
  // even after a failure, while KeepStageFolderOnError saves the package and the output folder as
  // well, although deletePackage is set. The output folder is removed only in the case where the
  // run created it and nothing is to be kept.
  const Case cases[] = {
      {"success", End::Success, -1, -1, true, false, false, false, true, true},
      {"success keeping the stage", End::Success, 1, -1, true, false, false, true, true, true},
      {"success, switch of 2 counts as off", End::Success, 2, -1, true, false, false, false, true, true},
      {"failure", End::FailAfterCompression, -1, -1, true, false, false, false, false, true},
      {"failure keeping the package", End::FailAfterCompression, -1, -1, false, false, false, false, true, true},
      {"failure keeping the stage", End::FailAfterCompression, 1, -1, true, false, false, true, false, true},
      {"failure keeping everything", End::FailAfterCompression, -1, 1, true, false, true, true, true, true},
      {"failure removes the created folder", End::FailAfterCompression, -1, -1, true, false, true, false, false, false},
      {"early failure keeps an earlier package", End::FailBeforeCompression, -1, -1, true, true, false, false, true,
       true},
      {"late failure replaces an earlier package", End::FailAfterCompression, -1, -1, true, true, false, false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A switch written for one case would otherwise still be set in the next, whose -1 means that
    // the value does not exist.
    kest::test::UseFreshRegistry();
    if (c.keepStage >= 0) kest::engine_test::SetUserDword(kest::kPackagerSettingsKey, u"KeepStageFolder", c.keepStage);
    if (c.keepStageOnError >= 0)
      kest::engine_test::SetUserDword(kest::kPackagerSettingsKey, u"KeepStageFolderOnError", c.keepStageOnError);
    TempDir root;
    fs::path output = root / "out";
    // When the run is to create the output folder it must not exist yet; outputFolderCreated,
    // checked below, records who made it.
    if (!c.createOutput) fs::create_directories(output);
    fs::path package = output / "Parcels.ppkx";
    if (c.earlierPackage) WriteFile(package, "earlier package");

    Object b;
    b->deletePackageFile = c.deletePackage;
    b->useProvidedStagingFolder = c.createOutput;
    b->packagePath = host::FileSystemPath(U16(package));
    ASSERT_EQ(b->NewPackageID(), win::S_OK);
    b->PrepareOutputFolder();
    EXPECT_EQ(b->outputFolderCreated, c.createOutput);
    ASSERT_EQ(b->CreateStageLocation(false), win::S_OK);
    fs::path stage = StageDir(b);
    WriteFile(stage / "kestinfo" / "item.pkinfo", "<pkinfo/>");

    if (c.end == End::FailBeforeCompression) {
      // CleanupOnError returns the code it was given, so a caller can return its result directly.
      // Nothing was compressed yet, so a file at the package path is from an earlier run and
      // stays.
      EXPECT_EQ(b->CleanupOnError(win::E_ABORT), win::E_ABORT);
    } else {
      ASSERT_EQ(b->CompressPackage(true, true), win::S_OK);
      if (c.end == End::Success) {
        EXPECT_EQ(b->DeleteStageLocation(), win::S_OK);
      } else {
        // By now the compression has replaced an earlier package, so deleting the file at that
        // path leaves neither the old one nor the new one.
        EXPECT_EQ(b->CleanupOnError(kest::E_PACKAGE_COMPRESS_FAILED), kest::E_PACKAGE_COMPRESS_FAILED);
      }
    }
    EXPECT_EQ(fs::exists(stage), c.stageStays);
    EXPECT_EQ(fs::exists(package), c.packageStays);
    EXPECT_EQ(fs::exists(output), c.outputStays);
    // Existence is not enough here: the file must still have its old content, not that of a
    // package written by this run.
    if (c.packageStays && c.end == End::FailBeforeCompression) {
      EXPECT_EQ(kest::test::ReadFile(package), "earlier package");
    }
  }
}

// By Windows rules a read-only file cannot be deleted until that attribute is cleared, so a plain
// recursive delete would stop at it and leave the stage behind.
TEST_F(CompressTest, ReadOnlyFilesDoNotKeepTheStageAlive) {
  Object b;
  StageFor(b, dir / "Parcels.ppkx");
  fs::path stage = StageDir(b);
  WriteFile(stage / "p30" / "locked.txt", "r");
  fs::permissions(stage / "p30" / "locked.txt", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(b->DeleteStageLocation(), win::S_OK);
  EXPECT_FALSE(fs::exists(stage));
}

// With no stage made the location is empty, and the call refuses it before anything is deleted.
TEST_F(CompressTest, DeleteStageLocationWithoutAStageTouchesNothing) {
  Object b;
  WriteFile(dir / "keep.txt", "k");
  EXPECT_EQ(b->DeleteStageLocation(), win::E_INVALIDARG);
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
}

// Entries of a folder, by name.
std::set<std::string> Entries(const fs::path& folder) {
  // Lists one level only, so a stage shows as the single name "Parcels" whatever it holds.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(CompressTest, AStageFileThatNoPathCanNameFailsTheCompression) {
  // A "\\" is a separator here, and bytes that are no UTF-8 do not come back as themselves.
  for (const char* name : {"a\\b.txt", "caf\xE9.txt"}) {
    SCOPED_TRACE(name);
    TempDir out;
    Object b;
    StageFor(b, out / "Parcels.ppkx");
    fs::path stage = StageDir(b);
    FillStage(stage);
    WriteFile(stage / "p30" / "data" / name, "only reachable by its own bytes");
    // Leaving the file out would give a package that looks complete, so the whole compression
    // fails, and the retry cannot turn that into a success.
    EXPECT_EQ(b->CompressPackage(true, true), win::HRESULT_FROM_WIN32(win::ERROR_INVALID_NAME));
    // Neither a package nor an unfinished one, and no retry copy.
    EXPECT_EQ(Entries(out.path()), std::set<std::string>{"Parcels"});
  }
}

TEST_F(CompressTest, AStageFolderThatCannotBeListedIsAFailureNeverAShorterPackage) {
  TempDir out;
  Object b;
  StageFor(b, out / "Parcels.ppkx");
  const fs::path stage = StageDir(b);
  WriteFile(stage / "kestinfo" / "item.pkinfo", "<pkinfo/>");
  WriteFile(stage / "p30" / "map.mapx", "{}");
  WriteFile(stage / "p30" / "data" / "x.csv", "x");
  const std::set<std::string> packaged = {"kestinfo/item.pkinfo", "p30/map.mapx", "p30/data/x.csv"};
  std::vector<host::String> files;
  // The stage has four folders counting itself, so the third listing fails in the middle of the
  // walk, after some files may have been collected. The error has to come back and not a short
  // list.
  win::hooks::FailNthCall("FindFirstFileW", 3, win::ERROR_ACCESS_DENIED);  // the third folder
  EXPECT_EQ(kest::CollectStageFiles(b->stageLocation, files, nullptr),
            win::HRESULT_FROM_WIN32(win::ERROR_ACCESS_DENIED));
  win::hooks::ResetAll();

  // Any one listing that fails: the retry copies the stage whole, or the compression fails.
  for (int n = 1;; ++n) {
    // Each round fails one listing further on: the first, then the second, and so on. Both
    // outcomes are allowed, but a success must hold all three files and a failure must leave no
    // package.
    SCOPED_TRACE(n);
    const fs::path package = out / "Parcels.ppkx";
    // The package of the previous round has to go, or a failed round would seem to have written
    // one.
    fs::remove(package);
    win::hooks::FailNthCall("FindFirstFileW", n, win::ERROR_ACCESS_DENIED);
    win::HRESULT hr = b->CompressPackage(true, true);
    // Read before the reset, which also clears the call counts.
    const int calls = win::hooks::CallCount("FindFirstFileW");
    win::hooks::ResetAll();
    if (win::SUCCEEDED(hr)) {
      EXPECT_EQ(ArchiveFileNames(package), packaged);
    } else {
      EXPECT_FALSE(fs::exists(package));
    }
    EXPECT_EQ(Entries(out.path()), fs::exists(package) ? (std::set<std::string>{"Parcels", "Parcels.ppkx"})
                                                       : std::set<std::string>{"Parcels"});
    // Fewer calls than n means that the planned failure was never reached, so each listing has had
    // its turn. If an undisturbed run makes four listings, the round with n = 5 is the last.
    if (calls < n) break;
  }
}
