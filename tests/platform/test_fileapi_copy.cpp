// Copying and moving files and folders.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/fileapi.h"
#include "platform/system.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace win;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteFile;

namespace {

// lstat reads the time of the path itself, so a link reports its own time and not that of what it
// points at. Fractions of a second are dropped, which is enough because SetMtime sets whole
// seconds.
time_t MtimeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

void SetMtime(const fs::path& p, time_t when) {
  // utimensat takes the access time first and the modification time second; both get the same
  // moment with zero nanoseconds.
  timespec times[2] = {{when, 0}, {when, 0}};
  // A failed ASSERT in a helper returns from the helper alone, so the calling test carries on with
  // the file's old time.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Names in a folder besides the expected ones: a failed copy must leave no temporary file.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no defined order, so they are sorted before a test
  // compares them with a fixed list. The order is by byte value: capitals come before small
  // letters, and expected lists must be written that way.
  std::sort(names.begin(), names.end());
  return names;
}

// A second file system for moves between devices, when the machine has one at hand.
fs::path OtherDeviceFolder(const fs::path& near) {
  const fs::path shm = "/dev/shm";
  struct stat a, b;
  // An empty path tells the caller that there is no second device: /dev/shm is missing, or it has
  // the same device number as the folder passed in. The caller must test for this before using the
  // result.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(near.c_str(), &b) != 0 || a.st_dev == b.st_dev) return {};
  fs::path dir = shm / ("kest-test-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  std::error_code ec;
  // create_directory returns false for a folder that is already there, so a leftover with the same
  // name is not taken over. The caller owns the new folder and has to remove it.
  if (!fs::create_directory(dir, ec)) return {};
  return dir;
}

// Limits the size of files this process may write, so that a copy fails half-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process. With the signal ignored, a write beyond the limit fails
    // with EFBIG instead, and the code under test gets to handle the error.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // The soft limit alone is lowered. The hard limit stays as it was, so an ordinary user can
    // raise the soft one again in the destructor.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit and the signal handler belong to the whole process, so an object of this class
  // should live no longer than the calls it is meant to disturb. The limit is lifted before the
  // old handler returns.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

}  // namespace

TEST(FileApiCopy, KeepsContentTimeAndReadOnly) {
  TempDir dir;
  WriteFile(dir / "a.txt", "alpha");
  // Set after the content is written, because writing would move the time to now.
  SetMtime(dir / "a.txt", 946684800);  // 2000-01-01
  // Write permission goes last: an ordinary user could no longer open the file for writing after
  // this.
  ASSERT_EQ(::chmod((dir / "a.txt").c_str(), 0444), 0);
  ASSERT_TRUE(CopyFileW(U16(dir / "a.txt").c_str(), U16(dir / "b.txt").c_str(), TRUE));
  EXPECT_EQ(ReadFile(dir / "b.txt"), "alpha");
  EXPECT_EQ(MtimeOf(dir / "b.txt"), 946684800);
  // Compared for equality and not as a bit test, so an additional attribute on the copy would fail
  // too.
  EXPECT_EQ(GetFileAttributesW(U16(dir / "b.txt").c_str()), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(FileApiCopy, ExistingTargetsAndErrors) {
  TempDir dir;
  WriteFile(dir / "src", "new");
  WriteFile(dir / "old", "old");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "src", dir / "srclink");
  struct Case {
    const char* name;
    fs::path source, target;
    BOOL failIfExists;
    DWORD error;
  };
  // The cases share one folder and are all expected to fail without touching it. A case that left
  // something behind would show in the name list after the loop.
  const Case cases[] = {
      {"fail if exists", dir / "src", dir / "old", TRUE, ERROR_FILE_EXISTS},
      {"onto a folder", dir / "src", dir / "folder", FALSE, ERROR_ACCESS_DENIED},
      {"a folder", dir / "folder", dir / "f2", FALSE, ERROR_ACCESS_DENIED},
      {"a link", dir / "srclink", dir / "l2", FALSE, ERROR_NOT_SUPPORTED},
      {"missing source", dir / "none", dir / "n2", FALSE, ERROR_FILE_NOT_FOUND},
      {"missing target folder", dir / "src", dir / "none" / "x", FALSE, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that an error left by the case before cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(CopyFileW(U16(c.source).c_str(), U16(c.target).c_str(), c.failIfExists));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(ReadFile(dir / "old"), "old");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"folder", "old", "src", "srclink"}));
  // The same pair of files as in the first case, now with failIfExists off: the flag alone decided
  // the refusal.
  EXPECT_TRUE(CopyFileW(U16(dir / "src").c_str(), U16(dir / "old").c_str(), FALSE));
  EXPECT_EQ(ReadFile(dir / "old"), "new");
}

TEST(FileApiCopy, LinkAtTargetIsReplacedNotWrittenThrough) {
  TempDir dir;
  WriteFile(dir / "src", "payload");
  WriteFile(dir / "precious", "keep me");
  fs::create_symlink(dir / "precious", dir / "target");
  ASSERT_TRUE(CopyFileW(U16(dir / "src").c_str(), U16(dir / "target").c_str(), FALSE));
  // Checked before the content, since reading through a surviving link would also give "payload".
  EXPECT_FALSE(fs::is_symlink(dir / "target"));
  EXPECT_EQ(ReadFile(dir / "target"), "payload");
  EXPECT_EQ(ReadFile(dir / "precious"), "keep me");
  // With failIfExists even a dangling link counts as an existing target.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  SetLastError(0);
  EXPECT_FALSE(CopyFileW(U16(dir / "src").c_str(), U16(dir / "dangling").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // The refused copy must not have created the file that the dangling link names.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(FileApiCopy, FailedCopyLeavesNoPartialTarget) {
  TempDir dir;
  // 1 << 20 is 1,048,576 bytes, 16 times the limit of 65,536 set below, so the copy breaks off
  // well after it has begun. Both files are written before the limit applies.
  WriteFile(dir / "big", std::string(1 << 20, 'b'));
  WriteFile(dir / "existing", "before");
  {
    FileSizeLimit limit(64 * 1024);
    SetLastError(0);
    EXPECT_FALSE(CopyFileW(U16(dir / "big").c_str(), U16(dir / "fresh").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // The old content has to survive the failure, which rules out truncating the target before the
    // new data is complete.
    EXPECT_FALSE(CopyFileW(U16(dir / "big").c_str(), U16(dir / "existing").c_str(), FALSE));
  }
  EXPECT_EQ(ReadFile(dir / "existing"), "before");
  // Neither "fresh" nor a temporary file may remain from the two failed copies.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"big", "existing"}));
}

TEST(FileApiCopy, WriteFileReportsAFullDisk) {
  TempDir dir;
  HANDLE h = CreateFileW(U16(dir / "f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Twice the limit below: the first 4096 bytes fit and the rest does not, so the call fails after
  // a partial write.
  std::string block(8192, 'x');
  DWORD written = 0;
  {
    FileSizeLimit limit(4096);
    SetLastError(0);
    // The full name selects the platform function; the test helper WriteFile is also visible here
    // through its using line.
    EXPECT_FALSE(::win::WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  }
  EXPECT_EQ(written, 4096u);  // what went out is reported
  CloseHandle(h);
}

TEST(FileApiMove, RenamesWithWindowsRules) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  WriteFile(dir / "ro", "R");
  ::chmod((dir / "ro").c_str(), 0444);
  fs::create_directories(dir / "folder" / "sub");
  fs::create_directory(dir / "other");
  struct Case {
    const char* name;
    fs::path source, target;
    DWORD flags;
    DWORD error;
  };
  // The second case shows that leave to copy is not leave to replace. The next three show that
  // MOVEFILE_REPLACE_EXISTING covers neither a folder at the target, nor a folder moved onto a
  // file, nor a read-only file.
  const Case cases[] = {
      {"existing target", dir / "a", dir / "b", 0, ERROR_ALREADY_EXISTS},
      {"existing target, copy allowed", dir / "a", dir / "b", MOVEFILE_COPY_ALLOWED, ERROR_ALREADY_EXISTS},
      {"replace a folder", dir / "a", dir / "other", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {"folder replacing a file", dir / "folder", dir / "b", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {"read-only target", dir / "a", dir / "ro", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {"missing source", dir / "none", dir / "x", 0, ERROR_FILE_NOT_FOUND},
      {"missing target folder", dir / "a", dir / "none" / "x", 0, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(MoveFileExW(U16(c.source).c_str(), U16(c.target).c_str(), c.flags));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(ReadFile(dir / "a"), "A");
  EXPECT_EQ(ReadFile(dir / "b"), "B");
  EXPECT_EQ(ReadFile(dir / "ro"), "R");

  // The first case's move again, this time with the replace flag: b changes from "B" to "A" and a
  // disappears.
  EXPECT_TRUE(MoveFileExW(U16(dir / "a").c_str(), U16(dir / "b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(MoveFileW(U16(dir / "folder").c_str(), U16(dir / "moved").c_str()));
  EXPECT_TRUE(fs::is_directory(dir / "moved" / "sub"));
  // Only the letter case changes.
  EXPECT_TRUE(MoveFileExW(U16(dir / "b").c_str(), U16(dir / "B").c_str(), 0));
  // That move had no replace flag, so a target check that ignored case would have found b itself
  // and refused.
  EXPECT_EQ(ReadFile(dir / "B"), "A");
}

TEST(FileApiMove, LinksMoveAsLinks) {
  TempDir dir;
  fs::create_directory(dir / "target");
  WriteFile(dir / "target" / "x", "x");
  fs::create_directory_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(MoveFileExW(U16(dir / "link").c_str(), U16(dir / "renamed").c_str(), 0));
  // The link itself took the new name; its folder and the file in it stay where they were.
  EXPECT_TRUE(fs::is_symlink(dir / "renamed"));
  EXPECT_TRUE(fs::exists(dir / "target" / "x"));
}

TEST(FileApiMove, AcrossDevicesOnlyWhenCopyIsAllowed) {
  TempDir dir;
  fs::path other = OtherDeviceFolder(dir.path());
  if (other.empty()) GTEST_SKIP() << "no second file system at hand";
  // Removes the second folder however the test ends, including the early return of a failed
  // ASSERT. It is declared after the skip, so it does not run with an empty path.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{other};

  WriteFile(dir / "file", "content");
  SetMtime(dir / "file", 1234567890);
  SetLastError(0);
  // Without MOVEFILE_COPY_ALLOWED a move is a plain rename, which cannot cross devices. The source
  // must stay and no target may appear.
  EXPECT_FALSE(MoveFileExW(U16(dir / "file").c_str(), U16(other / "file").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  EXPECT_TRUE(fs::exists(dir / "file"));
  EXPECT_FALSE(fs::exists(other / "file"));

  ASSERT_TRUE(MoveFileExW(U16(dir / "file").c_str(), U16(other / "file").c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_EQ(ReadFile(other / "file"), "content");
  // The move is a copy followed by a delete here, so the new file would carry the current time if
  // the old one were not passed on.
  EXPECT_EQ(MtimeOf(other / "file"), 1234567890);

  // A folder tree moves whole; a link inside it stays a link and what it points at stays put.
  WriteFile(dir / "outside" / "data", "outside");
  // Relies on the helper to create the missing parent folders; the create_directory below needs
  // "tree" to exist.
  WriteFile(dir / "tree" / "sub" / "leaf", "leaf");
  fs::create_directory(dir / "tree" / "empty");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "link");
  // MoveFileW has no flags, yet it is expected to cross devices, unlike MoveFileExW with flags 0
  // above.
  ASSERT_TRUE(MoveFileW(U16(dir / "tree").c_str(), U16(other / "tree").c_str()));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(ReadFile(other / "tree" / "sub" / "leaf"), "leaf");
  EXPECT_TRUE(fs::is_directory(other / "tree" / "empty"));
  EXPECT_TRUE(fs::is_symlink(other / "tree" / "sub" / "link"));
  // The link's text is an absolute path, so it is carried over unchanged and still leads to the
  // folder on the first device.
  EXPECT_EQ(fs::read_symlink(other / "tree" / "sub" / "link"), dir / "outside");
  EXPECT_EQ(ReadFile(dir / "outside" / "data"), "outside");
}
