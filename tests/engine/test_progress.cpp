// The guard between phases, the byte sizes and the upload progress texts.

#include <gtest/gtest.h>

#include <optional>

#include "module/Strings.h"
#include "platform/testhooks.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::engine_test::Object;
using kest::engine_test::Tracker;

namespace {

// Exercises how a packaging call reports its progress and lets itself be stopped. The tests hand a
// scripted tracker to free functions, or attach it to an Object and drive its transfer callback,
// then read the texts, steps and position back from the progressor. OnStart takes the upload's
// total from the size of the package file; until a total is set, OnProgress changes nothing. Free
// space and call counts live in hooks shared by the tests, so they are reset before and after each
// one.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { win::hooks::ResetAll(); }
  void TearDown() override { win::hooks::ResetAll(); }
  kest::test::TempDir dir;
};

}  // namespace

TEST_F(ProgressTest, GuardStopsOnCancelAndOnAFullStagingDrive) {
  struct Case {
    const char* name;
    std::optional<uint64_t> freeBytes;
    bool checkDisk;
    std::function<void(host::CancelTracker&)> script;
    win::HRESULT expected;
  };
  const win::HRESULT kContinueFailed = win::E_OUTOFMEMORY;
  // The limit is inclusive: 4999999 bytes fail and 5000000 pass. In the last row both conditions
  // hold, 100 bytes free and a stop at the first question, and the disk error wins, so the disk is
  // tested before a cancel is reported. The answer 1 counts as a cancel because VARIANT_TRUE is
  // -1.
  const Case cases[] = {
      {"enough room", 5000000, true, nullptr, win::S_OK},
      {"one byte short", 4999999, true, nullptr, win::STG_E_MEDIUMFULL},
      {"no disk test asked", 10, false, nullptr, win::S_OK},
      {"cancel", 5000000, true, [](host::CancelTracker& t) { t.StopAtQuestion(1); }, win::E_ABORT},
      {"an answer that is not exactly true", std::nullopt, false,
       [](host::CancelTracker& t) { t.AnswerFrom(1, 1); }, win::E_ABORT},
      {"a failing tracker", std::nullopt, false, [&](host::CancelTracker& t) { t.FailFrom(1, kContinueFailed); },
       kContinueFailed},
      {"a full drive is reported before a cancel", 100, true, [](host::CancelTracker& t) { t.StopAtQuestion(1); },
       win::STG_E_MEDIUMFULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::hooks::SetFreeSpace(c.freeBytes);
    Tracker t;
    if (c.script) c.script(*t.tracker.get());
    EXPECT_EQ(kest::CheckCancelAndDiskSpace(t.tracker.get(), host::String(kest::test::U16(dir.path())), c.checkDisk),
              c.expected);
    EXPECT_EQ(t.progressor->StepCount(), 1);
    EXPECT_LE(win::hooks::CallCount("GetDiskFreeSpaceExW"), 1);
    EXPECT_LE(t.tracker->QuestionCount(), 1);
    // SetUp runs once for the whole loop, so the call count has to be cleared here for the next
    // row.
    win::hooks::ResetAll();
  }
}

TEST_F(ProgressTest, GuardWithoutTrackerOrFolderAsksNothing) {
  // One free byte would give STG_E_MEDIUMFULL if the disk were tested, so S_OK below means the
  // test was skipped.
  win::hooks::SetFreeSpace(1);
  EXPECT_EQ(kest::CheckCancelAndDiskSpace(nullptr, host::String(kest::test::U16(dir.path())), true), win::S_OK);
  Tracker t;
  EXPECT_EQ(kest::CheckCancelAndDiskSpace(t.tracker.get(), host::String(), true), win::S_OK);
  EXPECT_EQ(win::hooks::CallCount("GetDiskFreeSpaceExW"), 0);
}

TEST_F(ProgressTest, GuardPassesOnAFailedFreeSpaceQuery) {
  // The query's error comes back as an HRESULT; it is neither taken for a full drive nor ignored.
  win::hooks::FailNthCall("GetDiskFreeSpaceExW", 1, win::ERROR_PATH_NOT_FOUND);
  Tracker t;
  EXPECT_EQ(kest::CheckCancelAndDiskSpace(t.tracker.get(), host::String(kest::test::U16(dir.path())), true),
            win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND));
}

TEST_F(ProgressTest, ByteSizesRoundToTheNearestUnit) {
  struct Case {
    uint64_t bytes;
    const char16_t* text;
  };
  // The unit is picked from the unrounded size and halves go up: 1535 / 1024 is just under 1.5 and
  // gives 1KB, 1536 / 1024 is 1.5 and gives 2KB. 1048575 is still below 1MB, so it reads 1024KB.
  // Nothing larger than GB is used, hence 5120GB.
  const Case cases[] = {
      {0, u"0B"},         {1023, u"1023B"},      {1024, u"1KB"},         {1535, u"1KB"},
      {1536, u"2KB"},     {1048575, u"1024KB"},  {1048576, u"1MB"},      {1572864, u"2MB"},
      {1073741823, u"1024MB"}, {1073741824, u"1GB"}, {1610612736, u"2GB"}, {5ull << 40, u"5120GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(kest::FormatByteSize(c.bytes), host::String(c.text)) << c.bytes;
}

TEST_F(ProgressTest, PhaseTextIsShownAndStepped) {
  Tracker t;
  kest::ShowProgressText(t.tracker.get(), kest::IDS_COMPRESSING_PACKAGE);
  EXPECT_EQ(t.progressor->Messages(), std::vector<std::u16string>{u"Compressing package"});
  EXPECT_TRUE(t.progressor->Visible());
  EXPECT_EQ(t.progressor->StepCount(), 1);
  kest::ShowProgressText(nullptr, kest::IDS_COMPRESSING_PACKAGE);  // nothing to show on
}

TEST_F(ProgressTest, UploadStartsAtZeroWithCancelSwitchedOff) {
  Object b;
  Tracker t;
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  kest::test::WriteFile(dir / "Parcels.ppkx", std::string(3000, 'p'));
  b->packagePath = host::FileSystemPath(kest::test::U16(dir / "Parcels.ppkx"));
  host::IPvnlInternetFileCallbackX* callback = b->TransferCallback();
  EXPECT_EQ(callback->OnStart(), win::S_OK);
  EXPECT_EQ(b->progressTotal.load(), 3000u);
  EXPECT_EQ(t.tracker->CancelEnabledCalls(), std::vector<win::BOOL>{win::FALSE});
  EXPECT_EQ(t.progressor->Messages(), std::vector<std::u16string>{u"Uploading package"});
  win::LONG value = -1;
  t.progressor->get_StepValue(&value);
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(t.progressor->Visible());
  EXPECT_EQ(callback->OnFinish(win::VARIANT_TRUE), win::S_OK);
  EXPECT_FALSE(t.progressor->Visible());
}

TEST_F(ProgressTest, UploadProgressTextsTellTheTimeLeftInTheLargestUnit) {
  struct Case {
    win::LONGLONG secondsLeft;
    const char16_t* text;
  };
  // With -1 the time is unknown and the speed is left out too. Otherwise the largest unit that
  // fits is shown in whole numbers: 7300 s is a little over 2 hours, 125 s a little over 2
  // minutes. The rate 1536000 divided by 1024 gives 1500.
  const Case cases[] = {
      {-1, u"1KB of 2KB, estimating time remaining"},
      {7300, u"1KB of 2KB, 2 hours at 1500 kbps"},
      {125, u"1KB of 2KB, 2 minutes at 1500 kbps"},
      {59, u"1KB of 2KB, 59 seconds at 1500 kbps"},
  };
  for (const Case& c : cases) {
    Object b;
    Tracker t;
    b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
    b->progressTotal = 2048;
    win::VARIANT_BOOL keepGoing = 0;
    EXPECT_EQ(b->TransferCallback()->OnProgress(1024, c.secondsLeft, 1536000, &keepGoing), win::S_OK);
    EXPECT_EQ(keepGoing, win::VARIANT_TRUE);
    EXPECT_EQ(t.progressor->Messages(), std::vector<std::u16string>{c.text}) << c.secondsLeft;
    win::LONG position = -1;
    t.progressor->get_Position(&position);
    EXPECT_EQ(position, 50);
  }
}

TEST_F(ProgressTest, UploadProgressPassesTheTrackersAnswerOn) {
  Object b;
  Tracker t;
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  // Neither VARIANT_TRUE nor VARIANT_FALSE, so finding 7 again proves that the callback did not
  // write to it.
  win::VARIANT_BOOL keepGoing = 7;
  // Before a total is known nothing is touched.
  EXPECT_EQ(b->TransferCallback()->OnProgress(10, 1, 1, &keepGoing), win::S_OK);
  EXPECT_EQ(keepGoing, 7);
  b->progressTotal = 100;
  t.tracker->StopAtQuestion(1);
  // A cancel is told through keepGoing alone; the method still returns S_OK.
  EXPECT_EQ(b->TransferCallback()->OnProgress(500, 1, 1, &keepGoing), win::S_OK);
  EXPECT_EQ(keepGoing, win::VARIANT_FALSE);
  win::LONG position = -1;
  t.progressor->get_Position(&position);
  EXPECT_EQ(position, 100);  // more bytes than the total never leave the range
}
