// Unpacks in several processes at once, and one killed in the middle of its download: kestpack
// processes beside the package helper of this process, over one unpacking location.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/testhooks.h"
#include "reader/PackageCache.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/portal/TestPortal.h"
#include "tests/reader/ReaderTestSupport.h"
#include "tests/support/TestEnv.h"

// Start hands this to posix_spawn, so each child sees the environment as it is at that moment,
// including what SetUp has put there.
extern char** environ;

namespace fs = std::filesystem;
using kest::reader_test::Helper;
using kest::reader_test::Leftovers;
using kest::reader_test::MakeSamplePackage;
using kest::reader_test::PkinfoXml;
using kest::reader_test::RecordingClient;
using kest::reader_test::SampleSpec;
using kest::reader_test::Tree;
using kest::reader_test::U16;
using kest::reader_test::U8;
using kest::reader_test::Unpack;
using kest::reader_test::UnpackResult;
using kest::reader_test::UnpackRoot;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::TestPortal;
using kest::test::WriteFile;

namespace {

// A kestpack process started with arguments, its standard output and errors in files.
struct Process {
  // Filled in by posix_spawn and reaped by Wait, so a Process is to be waited for once only.
  pid_t pid = -1;
  fs::path out;
};

// Returns without waiting, which lets a test run several children at once. The counter is shared
// by all calls, so each child writes to a file of its own: kestpack-1.txt, kestpack-2.txt and so
// on. It has no lock, so call this from one thread.
Process Start(const std::vector<std::string>& arguments, const fs::path& scratch) {
  static int counter = 0;
  Process p;
  p.out = scratch / ("kestpack-" + std::to_string(++counter) + ".txt");
  const std::string program = (kest::test::BuildBinDir() / "kestpack").string();
  // Owns the argument texts. argv only points into them, so words must not change once the
  // pointers are collected and must live until posix_spawn returns.
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added. Descriptor 1 must be opened on the file before 2
  // is copied from it; the other way round, the child's errors would go to this process's own
  // output.
  posix_spawn_file_actions_addopen(&actions, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  EXPECT_EQ(posix_spawn(&p.pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

// The exit status (-1 when killed) and the output lines.
int Wait(const Process& p, std::vector<std::string>* lines = nullptr) {
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  // Read only after waitpid has returned, when the child can add no more to the file.
  if (lines) {
    std::istringstream text(ReadFile(p.out));
    for (std::string line; std::getline(text, line);) lines->push_back(line);
  }
  // An exit status lies between 0 and 255, so -1 cannot be mistaken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything in root besides the unpack folders and their records.
std::set<std::string> Others(const fs::path& root) {
  // Adds the plain files lying directly in root to what Leftovers reports. Directories and names
  // starting with a dot are passed over by the loop, and a name found both ways counts once.
  std::set<std::string> names = Leftovers(root);
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename().string()[0] != '.' && !e.is_directory()) names.insert(e.path().filename().string());
  return names;
}

// A download client that holds the transfer at its first progress report until let go.
class HeldClient : public RecordingClient {
 public:
  // Blocks the thread that reports progress, and the download with it. The wait gives up the
  // mutex, so LetGo can take it. Since released_ is never set back, later reports pass straight
  // through.
  win::HRESULT OnProgress(win::LONGLONG done, win::LONGLONG left, win::LONGLONG rate,
                          win::VARIANT_BOOL* keepGoing) override {
    RecordingClient::OnProgress(done, left, rate, keepGoing);
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return win::S_OK;
  }
  // May be called before or after the first report, because held_ stays true. The limit of 60
  // seconds turns a download that never reports into a failure instead of a hang.
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; }));
  }
  // Setting the flag under the mutex means the wake-up cannot fall between the waiter's test of
  // released_ and its sleep.
  void LetGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// Offers one package by two routes: as a local file, and through an item file that points to the
// same bytes on the portal. Both carry the same id and name, so the tests can expect either route
// to end in the same folder, City_783422.
class ReaderProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The location is shared by the tests, and an unpacked copy found there is reused. Without
    // this, a later test would do no unpacking at all.
    fs::remove_all(Root());
    portal.SignInThroughEnvironment();
    SampleSpec spec;
    spec.files["p30/data/photo.bin"] = Photo();
    package = MakeSamplePackage(dir.path(), spec);
    packageBytes = ReadFile(package);
    portal.AddItem("item1", packageBytes, "City.ppkx");
    item = dir / "city.pkinfo";
    WriteFile(item, PkinfoXml({{"ID", U8(spec.id)}, {"name", "City"}, {"type", "Project Package"},
                               {"packagelocation", portal.DataUrl("item1")}}));
  }
  void TearDown() override { win::hooks::ResetAll(); }

  static fs::path Root() { return UnpackRoot(u"Project Package"); }
  // Length and seed are fixed, so calling this again gives the same bytes to compare with the
  // unpacked file.
  static std::string Photo() { return kest::archive_test::RandomBytes(600000, 7); }

  TempDir dir;
  TestPortal portal;
  fs::path package;
  std::string packageBytes;
  fs::path item;
};

}  // namespace

TEST_F(ReaderProcesses, AnUnpackThatFinishesSecondReusesTheFolderTheFirstHandedOut) {
  // This process's unpack downloads the package and is held in the middle of it ...
  auto client = host::MakeObject<HeldClient>();
  // Written by the thread below and read only after join, so it needs no lock.
  UnpackResult held;
  std::thread first([&] { held = Unpack(Helper(), item, u"", client.get()); });
  client->WaitUntilHeld();

  // ... while another process unpacks the same package from its file, and its caller goes on
  // working in the folder it got.
  std::vector<std::string> lines;
  // The other process has to finish while the download here is still held, so its unpack must not
  // wait for that download.
  ASSERT_EQ(Wait(Start({"unpack", package.string()}, dir.path()), &lines), 0);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines[0].rfind("folder: ", 0), 0u);
  // Skips "folder: ", which is eight characters long.
  const fs::path folder = lines[0].substr(8);
  WriteFile(folder / "added.txt", "mine");

  client->LetGo();
  first.join();
  ASSERT_EQ(held.hr, win::S_OK);
  EXPECT_EQ(U8(held.folder), folder.string());
  // Unpacking over the folder or replacing it would take the other caller's file away.
  EXPECT_EQ(ReadFile(folder / "added.txt"), "mine");
  EXPECT_EQ(Others(Root()), std::set<std::string>{});
  // The numbered name would mean that the second to finish had made a folder of its own beside the
  // first.
  EXPECT_FALSE(fs::exists(Root() / "City_783422_1"));
}

TEST_F(ReaderProcesses, UnpacksAtOnceAllSucceedIntoOneFolder) {
  // The caller's folder first: once the host's location holds the package, every unpack reuses it.
  for (bool callersFolder : {true, false}) {
    SCOPED_TRACE(callersFolder ? "into a caller's folder" : "into the host's location");
    const fs::path root = callersFolder ? dir / "chosen" : Root();
    // All four are started before the first is waited for; waiting inside the starting loop would
    // run them one after another.
    std::vector<Process> processes;
    for (int i = 0; i < 4; ++i) {
      std::vector<std::string> arguments{"unpack", package.string()};
      if (callersFolder) arguments.push_back(root.string());
      processes.push_back(Start(arguments, dir.path()));
    }
    // Equal folder lines fall together in the set, so a single element means that all who printed
    // a line named the same folder.
    std::set<std::string> printed;
    for (const Process& p : processes) {
      std::vector<std::string> lines;
      EXPECT_EQ(Wait(p, &lines), 0) << ReadFile(p.out);
      if (!lines.empty()) printed.insert(lines[0]);
    }
    EXPECT_EQ(printed, std::set<std::string>{"folder: " + (root / "City_783422" / "p30").string() + "/"});
    // Compared inside EXPECT_TRUE so that a failure does not print 600000 bytes twice.
    EXPECT_TRUE(ReadFile(root / "City_783422" / "p30" / "data" / "photo.bin") == Photo());
    EXPECT_EQ(Others(root), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(root / "City_783422_1"));
  }
}

TEST_F(ReaderProcesses, WhatAKilledDownloadLeftIsRemovedByTheNext) {
  // Slows the download so that the kill can land inside it: at 8192 bytes every 50 milliseconds,
  // the 600000 bytes of the photo alone take about 73 steps, or more than three seconds.
  portal.SetDownloadPacing(8 * 1024, std::chrono::milliseconds(50));
  Process killed = Start({"unpack", item.string()}, dir.path());
  // Killed once its partial file is there.
  bool partial = false;
  // Gives up after 2000 looks with 5 milliseconds between them, at least ten seconds in all.
  for (int i = 0; i < 2000 && !partial; ++i) {
    // SetUp removed the folder, so it may not exist on the first looks. With an error code the
    // iteration is then empty instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Root(), ec))
      if (e.path().extension() == ".part") partial = true;
    if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(killed.pid, SIGKILL);
  // Shows that the signal ended the process and that it had not already finished, and reaps it.
  EXPECT_EQ(Wait(killed), -1);
  // Checked only after the kill and the wait, because a failing ASSERT returns at once and would
  // leave the child running.
  ASSERT_TRUE(partial);
  // Makes sure there is something to clean up; otherwise the last check would hold without proving
  // anything.
  ASSERT_FALSE(Others(Root()).empty());

  portal.SetDownloadPacing(1 << 20, std::chrono::milliseconds(0));
  UnpackResult r = Unpack(Helper(), item);
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_TRUE(ReadFile(Root() / "City_783422" / "p30" / "data" / "photo.bin") == Photo());
  EXPECT_EQ(Others(Root()), std::set<std::string>{});
}
