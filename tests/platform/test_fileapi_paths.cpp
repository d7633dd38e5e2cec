// Path texts, the temporary folder, the current folder, drive types and free space.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace win;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::U8;
using kest::test::WriteFile;

namespace {

// Points TMPDIR somewhere else for one test.
class TmpDirSetting {
 public:
  explicit TmpDirSetting(const fs::path& value) {
    const char* old = std::getenv("TMPDIR");
    // Copied because the text getenv points at may change once setenv runs.
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpDirSetting() {
    // had_ tells a variable that was not set from one set to an empty text; the first has to be
    // removed again, not set to "". The environment belongs to the whole process, so objects of
    // this class must not overlap between threads.
    if (had_)
      ::setenv("TMPDIR", old_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Must stay in step with the name that TempFolder gives its folder, which is built from the
// effective user id.
std::string OwnFolderName() { return "kest-" + std::to_string(::geteuid()); }

}  // namespace

TEST(Paths, NativeFormUsesSlashes) {
  EXPECT_EQ(NativePath(u"a\\b/c\\"), "a/b/c/");
  EXPECT_EQ(NativePath(u"\\\\server\\share"), "//server/share");
  // Text is converted between UTF-16 and UTF-8 on the way: U+00E4 becomes the two bytes C3 A4, and
  // U+65E5 the three bytes E6 97 A5.
  EXPECT_EQ(NativePath(u"K\u00e4se\\\u65e5\u672c"), "K\xc3\xa4se/\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(NativePath(nullptr), "");
  EXPECT_EQ(FromNativePath("K\xc3\xa4se/x"), u"K\u00e4se/x");
}

TEST(Paths, PathAppendPutsOneSeparatorBetween) {
  struct Case {
    std::u16string path, more, result;
  };
  // Separators of both kinds are merged into one slash at the joint, while those elsewhere stay:
  // "a\b" with "c.dll" gives "a\b/c.dll". An empty side adds no separator, and a path made up of
  // two backslashes keeps both, so a network path can be built from it.
  const Case cases[] = {
      {u"a", u"b", u"a/b"},        {u"a/", u"b", u"a/b"},       {u"a\\", u"\\b", u"a/b"},
      {u"a//", u"//b/c", u"a/b/c"}, {u"/", u"b", u"/b"},         {u"", u"b", u"b"},
      {u"a", u"", u"a"},           {u"\\\\", u"srv", u"\\\\srv"}, {u"a\\b", u"c.dll", u"a\\b/c.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.path) + " + " + U8(c.more));
    char16_t buffer[MAX_PATH] = {};
    // copy writes no terminating NUL; the zero-filled buffer supplies it.
    c.path.copy(buffer, c.path.size());
    EXPECT_TRUE(PathAppendW(buffer, c.more.c_str()));
    EXPECT_EQ(std::u16string(buffer), c.result);
  }
  // A result that would not fit leaves the buffer as it was.
  char16_t buffer[MAX_PATH] = {};
  std::u16string longPath(250, u'x');
  longPath.copy(buffer, longPath.size());
  SetLastError(0);
  // 250 characters, a separator and 10 more make 261, too many for MAX_PATH, which is 260 with the
  // NUL.
  EXPECT_FALSE(PathAppendW(buffer, u"0123456789"));
  EXPECT_EQ(std::u16string(buffer), longPath);
  EXPECT_TRUE(PathAppendW(buffer, u"01234567"));  // 259 characters and the NUL fit
  EXPECT_EQ(std::u16string(buffer).size(), 259u);
}

TEST(Paths, NetworkPathsAndDriveTypes) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  EXPECT_TRUE(PathIsUNCW(u"\\\\server\\share"));
  EXPECT_TRUE(PathIsUNCW(u"//server/share"));
  // The two leading separators may be of different kinds; a single one, as in the next cases, is
  // not enough.
  EXPECT_TRUE(PathIsUNCW(u"\\/server"));
  EXPECT_FALSE(PathIsUNCW(u"/local/path"));
  EXPECT_FALSE(PathIsUNCW(u"\\"));
  EXPECT_FALSE(PathIsUNCW(nullptr));
  // The server is a made-up name, so the answer has to come from the form of the path.
  EXPECT_EQ(GetDriveTypeW(u"\\\\server\\share\\"), DRIVE_REMOTE);
  EXPECT_EQ(GetDriveTypeW(u"//server/share/pkg.ppkx"), DRIVE_REMOTE);
  EXPECT_EQ(GetDriveTypeW(dir.u16().c_str()), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(U16(dir / "f").c_str()), DRIVE_FIXED);
  // Both "missing" and "x" are absent, so there is nothing to take a drive type from.
  EXPECT_EQ(GetDriveTypeW(U16(dir / "missing" / "x").c_str()), DRIVE_NO_ROOT_DIR);
}

TEST(Paths, PathFileExistsSeesLinksToo) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(PathFileExistsW(U16(dir / "f").c_str()));
  EXPECT_TRUE(PathFileExistsW(dir.u16().c_str()));
  // The link's own presence counts, unlike with fs::exists, which follows it and would say no.
  EXPECT_TRUE(PathFileExistsW(U16(dir / "dangling").c_str()));
  SetLastError(0);
  EXPECT_FALSE(PathFileExistsW(U16(dir / "none").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(PathFileExistsW(nullptr));
}

TEST(TempFolder, PrivateFolderBelowTmpDir) {
  TempDir dir;
  // TMPDIR already ends in a slash here; the expected path shows that no second one is added.
  TmpDirSetting setting(dir.path().string() + "/");
  const std::u16string expected = U16(dir / OwnFolderName()) + u"/";
  EXPECT_EQ(TempFolder(), expected);
  struct stat st;
  // lstat and not stat, so that a link to a suitable folder would not pass the checks below.
  ASSERT_EQ(::lstat((dir / OwnFolderName()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Asked again, the same folder.
  EXPECT_EQ(TempFolder(), expected);

  char16_t buffer[MAX_PATH];
  // On success the length is returned without the NUL; when the buffer is too small, as further
  // down, the NUL is counted.
  EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), expected.size());
  EXPECT_EQ(std::u16string(buffer), expected);
  // Too small: the size needed with its NUL, nothing written.
  char16_t small[4] = {u'z', 0, 0, 0};
  EXPECT_EQ(GetTempPathW(4, small), expected.size() + 1);
  // The "z" is a marker: it would be gone if even an empty text had been written.
  EXPECT_EQ(small[0], u'z');
}

TEST(TempFolder, RefusedWhenOthersCouldReachIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& own, const fs::path& base)> prepare;
  };
  // Each entry puts something at the place of the private folder before TempFolder is asked. It
  // must refuse what it finds and not repair or replace it.
  const Case cases[] = {
      {"open to the group",
       [](const fs::path& own, const fs::path&) {
         // The mode of a new folder depends on the umask, so chmod sets the exact bits afterwards.
         // Here the group may read and enter.
         fs::create_directory(own);
         ::chmod(own.c_str(), 0750);
       }},
      {"open to others",
       [](const fs::path& own, const fs::path&) {
         // 0701 gives others nothing but the right to enter, and that alone is enough for a
         // refusal.
         fs::create_directory(own);
         ::chmod(own.c_str(), 0701);
       }},
      {"another owner",
       [](const fs::path& own, const fs::path&) {
         fs::create_directory(own);
         ::chmod(own.c_str(), 0700);
         ASSERT_EQ(::chown(own.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)), 0) << "needs root";
       }},
      {"a file", [](const fs::path& own, const fs::path&) { WriteFile(own, "x"); }},
      {"a link to a private folder",
       [](const fs::path& own, const fs::path& base) {
         fs::create_directory(base / "elsewhere");
         ::chmod((base / "elsewhere").c_str(), 0700);
         // The folder behind the link has the right owner and mode, so being a link is the sole
         // reason to refuse.
         fs::create_directory_symlink(base / "elsewhere", own);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another owner" && ::geteuid() != 0) continue;  // only root can chown
    // A new base folder for each case, because the previous one still holds what was prepared in
    // it.
    TempDir dir;
    TmpDirSetting setting(dir.path());
    c.prepare(dir / OwnFolderName(), dir.path());
    SetLastError(0);
    EXPECT_EQ(TempFolder(), u"");
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    char16_t buffer[MAX_PATH];
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 0u);
    // Gives the folder back to the current user after the case with another owner. is_directory
    // follows links, hence the second check, which leaves the link case alone.
    if (fs::is_directory(dir / OwnFolderName()) && !fs::is_symlink(dir / OwnFolderName()))
      ::chown((dir / OwnFolderName()).c_str(), ::geteuid(), static_cast<gid_t>(-1));
  }
}

TEST(TempFolder, MissingTmpDirFails) {
  TempDir dir;
  TmpDirSetting setting(dir / "not-there");
  SetLastError(0);
  // TempFolder creates its own folder but not a missing parent.
  EXPECT_EQ(TempFolder(), u"");
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(TempFileName, CreatesUniqueFilesOrOnlyFormats) {
  TempDir dir;
  char16_t name[MAX_PATH];
  std::set<std::u16string> seen;
  for (int i = 0; i < 20; ++i) {
    UINT u = GetTempFileNameW(dir.u16().c_str(), u"thumbnail", 0, name);
    ASSERT_NE(u, 0u);
    std::u16string text(name);
    // insert reports false for a name seen before. The files are not deleted between rounds, so a
    // number in use must be passed over.
    EXPECT_TRUE(seen.insert(text).second);
    EXPECT_TRUE(fs::is_regular_file(kest::test::U8(text)));
    // The file is created empty, which reserves the name until the caller writes to it.
    EXPECT_EQ(fs::file_size(U8(text)), 0u);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", u);
    EXPECT_EQ(U8(text), (dir / ("thu" + std::string(hex) + ".tmp")).string());  // three letters of the prefix
  }
  // A given number only formats the name.
  EXPECT_EQ(GetTempFileNameW((dir.u16() + u"\\").c_str(), u"ab", 0x1ABCD, name), 0xABCDu);
  // Only the low 16 bits of the number are used: 0x1ABCD gives ABCD, in the name and in the return
  // value. The folder's trailing backslash is kept and serves as the separator.
  EXPECT_EQ(std::u16string(name), dir.u16() + u"\\abABCD.tmp");
  EXPECT_FALSE(fs::exists(dir / "abABCD.tmp"));
  SetLastError(0);
  EXPECT_EQ(GetTempFileNameW(U16(dir / "missing").c_str(), u"p", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(CurrentFolder, FullPathNamesAndTheCurrentFolder) {
  TempDir dir;
  fs::create_directories(dir / "work" / "sub");
  char16_t saved[4096];
  ASSERT_GT(GetCurrentDirectoryW(4096, saved), 0u);
  // The current folder belongs to the whole process, so the old one was saved above and is set
  // again at the end.
  ASSERT_TRUE(SetCurrentDirectoryW(U16(dir / "work").c_str()));
  char16_t buffer[MAX_PATH];
  // The count argument fills the buffer before the string is built from it. canonical is needed
  // because the system reports the current folder with links resolved.
  EXPECT_EQ(std::u16string(buffer, GetCurrentDirectoryW(MAX_PATH, buffer)), U16(fs::canonical(dir / "work")));

  const std::u16string work = U16(fs::canonical(dir / "work"));
  struct Case {
    std::u16string in, out;
  };
  // The paths are worked out as text, so the files need not exist. ".." beyond the root stays at
  // the root, and doubled slashes shrink to one except for the two that open a network path.
  const Case cases[] = {
      {u"sub\\file.txt", work + u"/sub/file.txt"},
      {u"./sub/../other/", work + u"/other/"},
      {u"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\x", u"/x"},
      {u"/abs//path/./y", u"/abs/path/y"},
      {u"\\\\server\\share\\z", u"//server/share/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.in));
    LPWSTR filePart = nullptr;
    DWORD n = GetFullPathNameW(c.in.c_str(), MAX_PATH, buffer, &filePart);
    EXPECT_EQ(std::u16string(buffer, n), c.out);
    // A path that ends in a slash has no file part, so the pointer must be null; otherwise it
    // points into the buffer at the text after the last slash.
    if (c.out.back() == u'/') {
      EXPECT_EQ(filePart, nullptr);
    } else {
      ASSERT_NE(filePart, nullptr);
      EXPECT_EQ(std::u16string(filePart), c.out.substr(c.out.rfind(u'/') + 1));
    }
  }
  // Too small: the size needed with the NUL.
  EXPECT_EQ(GetFullPathNameW(u"sub", 3, buffer, nullptr), work.size() + 5);

  WriteFile(dir / "work" / "file", "x");
  SetLastError(0);
  // The relative names are looked up in "work", which remains the current folder after a failed
  // call. A file gives a different error from a missing name.
  EXPECT_FALSE(SetCurrentDirectoryW(u"file"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(SetCurrentDirectoryW(u"missing"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(SetCurrentDirectoryW(saved));
}

TEST(DiskFreeSpace, RealFiguresAndTheOverride) {
  TempDir dir;
  ULONGLONG caller = 0, total = 0, free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceExW(dir.u16().c_str(), &caller, &total, &free));
  EXPECT_GT(total, 0u);
  // The caller's share can be smaller than the free space because a file system may hold back
  // blocks for root.
  EXPECT_LE(caller, free);
  EXPECT_LE(free, total);
  EXPECT_TRUE(GetDiskFreeSpaceExW(dir.u16().c_str(), nullptr, nullptr, nullptr));

  // The hook replaces both the caller's figure and the free one, and the total must still not be
  // smaller than them.
  hooks::SetFreeSpace(4999999);
  ASSERT_TRUE(GetDiskFreeSpaceExW(dir.u16().c_str(), &caller, &total, &free));
  EXPECT_EQ(caller, 4999999u);
  EXPECT_EQ(free, 4999999u);
  EXPECT_GE(total, free);
  // nullopt removes the override, so the next call reports real figures again.
  hooks::SetFreeSpace(std::nullopt);
  ASSERT_TRUE(GetDiskFreeSpaceExW(dir.u16().c_str(), &caller, nullptr, nullptr));
  EXPECT_NE(caller, 4999999u);

  SetLastError(0);
  EXPECT_FALSE(GetDiskFreeSpaceExW(U16(dir / "a" / "b").c_str(), &caller, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The hooks outlive this test, so they are reset for those that run after it in the same
  // process.
  hooks::ResetAll();
}
