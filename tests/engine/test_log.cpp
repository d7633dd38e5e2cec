// The packager log. Whether it is on is decided once per process, at its first message; each test
// starts from a fresh registry and log (also when the tests share one process).

#include <gtest/gtest.h>

#include <thread>

#include "engine/Settings.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "platform/testhooks.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::engine_test::SetUserDword;
using kest::engine_test::SetUserText;

namespace {

// Checks what WritePackagerLog leaves on disk for different DebugLog values, message texts and
// numbers of threads. The fixture clears the remembered on/off decision, the registry and the KEST
// folder around each test. A test that wants the log on must store DebugLog before its first
// message, since that message settles the matter. Results are read back from the file, and a log
// that is off shows by the missing file or folder. The environment variable KEST_LOCALAPPDATA must
// be set, as a path cannot be built from a null pointer.
fs::path LocalAppData() { return fs::path(std::getenv("KEST_LOCALAPPDATA")); }
fs::path LogFile() { return LocalAppData() / "KEST" / "Package" / "PackagerLog.txt"; }

class PackagerLog : public testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // Cleaning up afterwards as well keeps a switched-on log from reaching other tests in the same
  // process.
  void TearDown() override { Fresh(); }
  // The three resets belong together: with the old decision kept, a new registry value would go
  // unread, and with the old folder kept, the checks for a missing folder would fail.
  static void Fresh() {
    kest::ForgetPackagerLogState();
    kest::test::UseFreshRegistry();
    // remove_all accepts a missing path and also removes a plain file, which one test below puts
    // in the folder's place.
    fs::remove_all(LocalAppData() / "KEST");
  }
};

}  // namespace

TEST_F(PackagerLog, OnWritesEachMessageAsOneTrimmedLine) {
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  // Storing the setting creates nothing yet; the folder comes with the first message.
  ASSERT_FALSE(fs::exists(LocalAppData() / "KEST"));
  kest::WritePackagerLog(u"abc   ");
  ASSERT_TRUE(fs::exists(LogFile()));
  EXPECT_EQ(kest::test::ReadFile(LogFile()), "abc\r\n");
  kest::WritePackagerLog(u"Created stage location\t \n");
  kest::WritePackagerLog(u"\u00e9t\u00e9");
  // The accented letter U+00E9 is written as the two UTF-8 bytes C3 A9, and the later messages are
  // appended to the first.
  EXPECT_EQ(kest::test::ReadFile(LogFile()), "abc\r\nCreated stage location\r\n\xC3\xA9t\xC3\xA9\r\n");
  EXPECT_EQ(kest::PackagerLogPath(), host::String(kest::test::U16(LogFile())));
}

TEST_F(PackagerLog, LineBreaksInsideAMessageStayOnItsLine) {
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  kest::WritePackagerLog(u"/out/a\nb\r\nc.ppkx");
  kest::WritePackagerLog(u"next\r\n");
  // A break inside the text becomes a visible backslash and letter, while the break at the end of
  // "next" is trimmed. Each message thus stays one line of the file.
  EXPECT_EQ(kest::test::ReadFile(LogFile()), "/out/a\\nb\\r\\nc.ppkx\r\nnext\r\n");
}

TEST_F(PackagerLog, AnyNonZeroNumberTurnsItOn) {
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 2);
  kest::WritePackagerLog(u"on");
  EXPECT_EQ(kest::test::ReadFile(LogFile()), "on\r\n");
}

TEST_F(PackagerLog, OffWithoutTheSettingCreatesNothing) {
  kest::WritePackagerLog(u"abc   ");
  // Looks at the top folder, so even an empty folder left behind would fail.
  EXPECT_FALSE(fs::exists(LocalAppData() / "KEST"));
}

TEST_F(PackagerLog, OffWithZero) {
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 0);
  kest::WritePackagerLog(u"abc");
  EXPECT_FALSE(fs::exists(LocalAppData() / "KEST"));
}

TEST_F(PackagerLog, OffWhenTheSettingIsNotANumber) {
  // The text "1" is not converted to a number.
  SetUserText(kest::kPackagerSettingsKey, u"DebugLog", win::REG_SZ, u"1");
  kest::WritePackagerLog(u"abc");
  EXPECT_FALSE(fs::exists(LocalAppData() / "KEST"));
}

TEST_F(PackagerLog, TheSettingCountsOnlyAtTheFirstMessage) {
  // This message finds no setting and fixes the log as off, so the value stored next comes too
  // late.
  kest::WritePackagerLog(u"before");
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  kest::WritePackagerLog(u"after");
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(PackagerLog, AFolderThatCannotBeMadeTurnsTheLogOffForTheProcess) {
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  // A plain file under the folder's name makes creating the folder fail.
  kest::test::WriteFile(LocalAppData() / "KEST", "a file where the folder should be");
  kest::WritePackagerLog(u"lost");
  // With the obstacle gone the folder could now be made, so the second loss shows that the failure
  // was remembered.
  fs::remove(LocalAppData() / "KEST");
  kest::WritePackagerLog(u"also lost");
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(PackagerLog, LinesFromSeveralThreadsNeverInterleave) {
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::u16string line = u"thread " + std::u16string(1, char16_t(u'A' + t)) + u" " + std::u16string(100, u'x');
      for (int i = 0; i < kLines; ++i) kest::WritePackagerLog(line.c_str());
    });
  for (auto& t : threads) t.join();
  std::string text = kest::test::ReadFile(LogFile());
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // "thread " has 7 characters, then come the letter, a space and 100 x, which makes 109.
    // getline drops the line feed but keeps the carriage return, hence 110.
    ASSERT_EQ(line.size(), 110u) << line;
    EXPECT_EQ(line.back(), '\r');
  }
  // 4 threads with 200 lines each must give 800 lines, so a lost line fails even if the others are
  // whole.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(PackagerLog, TheOptionReaderLogsTheExtent) {
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  win::ComPtr<host::IEnvelope> envelope;
  ASSERT_EQ(host::QvCreateInstance(host::CLSID_Envelope, &envelope), win::S_OK);
  envelope->PutCoords(1, 2.5, 3, 4);
  win::ComPtr<host::IPropertySet> set;
  ASSERT_EQ(host::QvCreateInstance(host::CLSID_PropertySet, &set), win::S_OK);
  set->SetProperty(u"Extent", *host::Variant(static_cast<win::IUnknown*>(envelope.get())).get());
  kest::engine_test::Object b;
  kest::PackageOptions o;
  ASSERT_EQ(b->GetPropertySetOptions(set.get(), o), win::S_OK);
  // The four numbers appear in the order given to PutCoords with six decimals, so 2.5 becomes
  // 2.500000. The closing message follows on its own line.
  EXPECT_EQ(kest::test::ReadFile(LogFile()),
            "Intersect Extent: 1.000000, 2.500000, 3.000000, 4.000000\r\nGot property set options\r\n");
}
