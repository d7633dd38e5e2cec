// File handles, single files and folders, attributes and the file hooks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace win;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteFile;

namespace {

// The same path written with Windows separators, which every call must accept.
std::u16string Backslashed(const fs::path& p) {
  std::u16string s = U16(p);
  // Only forward slashes are changed, so a trailing "/" becomes a trailing "\" and the calls see
  // that form too.
  for (auto& c : s)
    if (c == u'/') c = u'\\';
  return s;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 drops the
// file type and keeps the permission, setuid, setgid and sticky bits, which is why callers can
// compare with plain values such as 0444.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ASSERT_EQ in a void helper leaves only the helper: the calling test is marked failed but carries
// on.
void MakeReadOnly(const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0444), 0); }

// The armed failures and locks outlive a single call, so they are cleared on both sides of a test.
// The destructor also runs when an ASSERT leaves the test early, which keeps a half-finished test
// from making later ones fail.
struct HookReset {
  HookReset() { hooks::ResetAll(); }
  ~HookReset() { hooks::ResetAll(); }
};

}  // namespace

// Runs each creation disposition against a missing and an existing file, in a fresh folder per row
// so that no row sees the file of another. Success and last error are separate results:
// CREATE_ALWAYS on an existing file succeeds, empties it and still reports ERROR_ALREADY_EXISTS.
TEST(FileApiCreate, DispositionsFollowWindows) {
  struct Case {
    const char* name;
    DWORD disposition;
    // Whether a file holding "old" is there before the call.
    bool exists;
    bool ok;
    DWORD error;           // last error after the call
    const char* content;   // content afterwards, nullptr = no file
  };
  const Case cases[] = {
      {"create new, missing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {"create new, existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {"create always, missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {"create always, existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {"open existing, missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"open existing, existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {"open always, missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {"open always, existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {"truncate, existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {"truncate, missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir / "f.bin";
    if (c.exists) WriteFile(file, "old");
    // A value that no row expects. The rows with ERROR_SUCCESS therefore prove that a successful
    // open sets the last error itself and does not merely leave it alone.
    SetLastError(12345);
    HANDLE h = CreateFileW(Backslashed(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    // Read before CloseHandle and the file checks, which could change the last error.
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    // Existence is checked for refused calls as well: a failed OPEN_EXISTING or TRUNCATE_EXISTING
    // must not leave a new file behind.
    EXPECT_EQ(fs::exists(file), c.content != nullptr);
    if (c.content) {
      EXPECT_EQ(ReadFile(file), c.content);
    }
  }
}

// A missing parent and a folder in place of the file give different codes. Only the pair of
// OPEN_EXISTING and backup semantics gets a handle to a folder; the flag does not help
// CREATE_ALWAYS.
TEST(FileApiCreate, MissingFolderAndFoldersAreRefused) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  SetLastError(0);
  EXPECT_EQ(CreateFileW(U16(dir / "none" / "f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // The missing part is the parent "none", not the last name, hence PATH and not FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A folder is not a file, neither to read nor to replace.
  EXPECT_EQ(CreateFileW(U16(dir / "sub").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateFileW(U16(dir / "sub").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  // With backup semantics a folder opens for its times.
  HANDLE h = CreateFileW(U16(dir / "sub").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME when = UnixSecondsToFileTime(1000000000);
  // The handle was opened with GENERIC_READ alone, yet setting the write time, the last of the
  // three, must work. The two null times are not to be changed.
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
  EXPECT_TRUE(CloseHandle(h));
  struct stat st;
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  // Checked through stat and not through the platform's own reader, so a conversion that is wrong
  // both ways cannot cancel itself out.
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

// CI runs as root, for whom the kernel ignores permissions: the platform itself must refuse.
TEST(FileApiReadOnly, NeitherWrittenTruncatedReplacedNorDeleted) {
  struct Case {
    const char* name;
    // Returns true when the operation went through. The read-only file is the first argument and
    // the writable one the second; copy and move use the second as their source.
    std::function<bool(const std::u16string& readOnly, const std::u16string& other)> call;
  };
  // Reduces an open to success or failure. CloseHandle runs only after a success, so the last
  // error of a refused open is still there for the caller to check.
  auto open = [](const std::u16string& p, DWORD access, DWORD disposition) {
    HANDLE h = CreateFileW(p.c_str(), access, 0, nullptr, disposition, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  };
  // The row with read access and CREATE_ALWAYS matters because the disposition alone would empty
  // the file: looking at the access mask is not enough to protect it.
  const Case cases[] = {
      {"open for writing", [&](auto& p, auto&) { return open(p, GENERIC_WRITE, OPEN_EXISTING); }},
      {"open for all", [&](auto& p, auto&) { return open(p, GENERIC_ALL, OPEN_EXISTING); }},
      {"open always for writing", [&](auto& p, auto&) { return open(p, GENERIC_WRITE, OPEN_ALWAYS); }},
      {"create always", [&](auto& p, auto&) { return open(p, GENERIC_WRITE, CREATE_ALWAYS); }},
      {"create always, read access", [&](auto& p, auto&) { return open(p, GENERIC_READ, CREATE_ALWAYS); }},
      {"truncate", [&](auto& p, auto&) { return open(p, GENERIC_WRITE, TRUNCATE_EXISTING); }},
      {"delete", [](auto& p, auto&) { return DeleteFileW(p.c_str()) != FALSE; }},
      {"copy over", [](auto& p, auto& o) { return CopyFileW(o.c_str(), p.c_str(), FALSE) != FALSE; }},
      {"move over", [](auto& p, auto& o) {
         // With the replace flag the existing target is no reason to fail, which leaves the
         // read-only mode as the cause of the refusal.
         return MoveFileExW(o.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
       }},
      {"move over across devices", [](auto& p, auto& o) {
         // MOVEFILE_COPY_ALLOWED permits a move to be done as copy and delete, and that permission
         // must not get round the read-only target either.
         return MoveFileExW(o.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != FALSE;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "ro.txt", "keep");
    WriteFile(dir / "other.txt", "other");
    MakeReadOnly(dir / "ro.txt");
    SetLastError(0);
    // The read-only path goes in with backslashes and the other with slashes, so copy and move get
    // both styles in one call.
    EXPECT_FALSE(c.call(Backslashed(dir / "ro.txt"), U16(dir / "other.txt")));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A refused call must have no partial effect: the target keeps its text and its mode, and the
    // source of a copy or move is still there in full.
    EXPECT_EQ(ReadFile(dir / "ro.txt"), "keep");
    EXPECT_EQ(ModeOf(dir / "ro.txt"), 0444u);
    EXPECT_EQ(ReadFile(dir / "other.txt"), "other");
  }
}

TEST(FileApiReadOnly, ReadingStillWorks) {
  TempDir dir;
  WriteFile(dir / "ro.txt", "data");
  MakeReadOnly(dir / "ro.txt");
  HANDLE h = CreateFileW(U16(dir / "ro.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[8] = {};
  DWORD n = 0;
  // The ::win qualifier picks the platform call, which takes a handle; the test helper of the same
  // name takes a path.
  EXPECT_TRUE(::win::ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "data");
  EXPECT_TRUE(CloseHandle(h));
}

// The read-only attribute has no place of its own and is derived from the mode: with no write bit
// set the file is read-only. Setting it and clearing it again does not restore the old mode, as
// 0666 goes to 0444 and comes back as 0644.
TEST(FileApiAttributes, ReadOnlyMapsToTheWriteBits) {
  TempDir dir;
  fs::path file = dir / "f.txt";
  WriteFile(file, "x");
  // An explicit chmod makes the starting mode independent of the umask.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_TRUE(SetFileAttributesW(Backslashed(file).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(ModeOf(file), 0444u);
  EXPECT_EQ(GetFileAttributesW(U16(file).c_str()), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(SetFileAttributesW(U16(file).c_str(), FILE_ATTRIBUTE_NORMAL));
  // Clearing the attribute adds the write bit for the owner only; group and others do not get
  // theirs back.
  EXPECT_EQ(ModeOf(file), 0644u);  // the owner may write again
  EXPECT_EQ(GetFileAttributesW(U16(file).c_str()), FILE_ATTRIBUTE_NORMAL);
  // A file that some write bit already allows is left as it is.
  ASSERT_EQ(::chmod(file.c_str(), 0620), 0);
  // The request lacks FILE_ATTRIBUTE_READONLY and so asks for a writable file. Mode 0620 already
  // is one, and adding or removing bits here would change who may write.
  EXPECT_TRUE(SetFileAttributesW(U16(file).c_str(), FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(ModeOf(file), 0620u);

  SetLastError(0);
  EXPECT_FALSE(SetFileAttributesW(U16(dir / "none").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The write bits of a folder decide whether entries can be added to it, so the read-only attribute
// is accepted for a folder but leaves the mode alone.
TEST(FileApiAttributes, ReadOnlyFolderStaysUsable) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  // Read from the new folder, not written as a constant, because the umask shapes it.
  mode_t before = ModeOf(dir / "sub");
  EXPECT_TRUE(SetFileAttributesW(U16(dir / "sub").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(ModeOf(dir / "sub"), before);
  HANDLE h = CreateFileW(U16(dir / "sub" / "inside.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  // Comparing modes is the stronger check when the tests run as root, who could create the file
  // whatever the bits say; this one shows the effect for ordinary users.
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Attributes come from the entry itself: a leading dot gives HIDDEN, a folder gives DIRECTORY, and
// a link gives REPARSE_POINT alone, whatever it points to and even if that is gone. NORMAL stands
// only where no other attribute applies.
TEST(FileApiAttributes, KindsHiddenAndLinks) {
  TempDir dir;
  WriteFile(dir / "file.txt", "x");
  WriteFile(dir / ".hidden", "x");
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / ".hfolder");
  fs::create_directory_symlink(dir / "folder", dir / "dirlink");
  fs::create_symlink(dir / "file.txt", dir / "filelink");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    std::string name;
    DWORD attributes;
    // Zero means that the row succeeds and its last error is not checked.
    DWORD error;
  };
  // The last three rows separate the two not-found codes: when only the final name is missing it
  // is the file, but when something above it is missing, or is a file, it is the path.
  const Case cases[] = {
      {"file.txt", FILE_ATTRIBUTE_NORMAL, 0},
      {".hidden", FILE_ATTRIBUTE_HIDDEN, 0},
      {"folder", FILE_ATTRIBUTE_DIRECTORY, 0},
      {"folder/", FILE_ATTRIBUTE_DIRECTORY, 0},
      {".hfolder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0},
      {"dirlink", FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"dirlink/", FILE_ATTRIBUTE_REPARSE_POINT, 0},  // a trailing separator does not follow it
      {"filelink", FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {"missing/x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {"file.txt/x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    // Joining keeps the slash at the end of "folder/" and "dirlink/", so the call receives a name
    // that ends in a backslash.
    EXPECT_EQ(GetFileAttributesW(Backslashed(dir.path() / c.name).c_str()), c.attributes);
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // 70000 does not fit in 16 bits: a size cut to that width would read 4464.
  WriteFile(dir / "sized", std::string(70000, 'a'));
  ASSERT_TRUE(GetFileAttributesExW(U16(dir / "sized").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 70000u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  struct stat st;
  ASSERT_EQ(::stat((dir / "sized").c_str(), &st), 0);
  EXPECT_EQ(FileTimeToUnixSeconds(data.ftLastWriteTime), st.st_mtim.tv_sec);
  // The extended call must agree with GetFileAttributesW about links and describe the link, not
  // the folder behind it.
  ASSERT_TRUE(GetFileAttributesExW(U16(dir / "dirlink").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
}

// Deleting a link removes the link and never what it points to, for files and folders alike, while
// a real folder is refused whole.
TEST(FileApiDelete, FilesAndLinksOnly) {
  TempDir dir;
  WriteFile(dir / "target.txt", "t");
  fs::create_directory(dir / "folder");
  WriteFile(dir / "folder" / "in.txt", "i");
  fs::create_symlink(dir / "target.txt", dir / "filelink");
  fs::create_directory_symlink(dir / "folder", dir / "dirlink");

  SetLastError(0);
  EXPECT_FALSE(DeleteFileW(U16(dir / "folder").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::exists(dir / "folder" / "in.txt"));

  EXPECT_TRUE(DeleteFileW(Backslashed(dir / "filelink").c_str()));
  // is_symlink looks at the entry itself, where exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(dir / "filelink"));
  EXPECT_EQ(ReadFile(dir / "target.txt"), "t");

  // A link to a folder is removed with DeleteFileW; RemoveDirectoryW refuses such a link with
  // ERROR_DIRECTORY.
  EXPECT_TRUE(DeleteFileW(U16(dir / "dirlink").c_str()));
  EXPECT_FALSE(fs::is_symlink(dir / "dirlink"));
  EXPECT_TRUE(fs::exists(dir / "folder" / "in.txt"));

  EXPECT_TRUE(DeleteFileW(U16(dir / "target.txt").c_str()));
  EXPECT_FALSE(fs::exists(dir / "target.txt"));
  EXPECT_FALSE(DeleteFileW(U16(dir / "target.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Only a real, empty folder may go. The link points to an empty folder on purpose: its target
// would qualify, so the refusal can only come from its being a link.
TEST(FileApiFolders, RemoveDirectoryOnlyEmptyFolders) {
  TempDir dir;
  // The one thing in "full" is an empty subfolder, and that is enough to make it not empty.
  fs::create_directories(dir / "full" / "sub");
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "target");
  WriteFile(dir / "file", "x");
  fs::create_directory_symlink(dir / "target", dir / "link");
  struct Case {
    const char* name;
    bool ok;
    DWORD error;
  };
  const Case cases[] = {
      {"full", false, ERROR_DIR_NOT_EMPTY}, {"file", false, ERROR_DIRECTORY},
      {"link", false, ERROR_DIRECTORY},     {"missing", false, ERROR_FILE_NOT_FOUND},
      {"empty", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(RemoveDirectoryW(Backslashed(dir.path() / c.name).c_str()) != FALSE, c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_TRUE(fs::exists(dir / "full" / "sub"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_directory(dir / "target"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
}

TEST(FileApiFolders, CreateDirectoryOneLevel) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  EXPECT_TRUE(CreateDirectoryW(Backslashed(dir / "new").c_str(), nullptr));
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  struct Case {
    fs::path path;
    DWORD error;
  };
  // CreateDirectoryW gives the same code whether the name is taken by a folder or by a file.
  const Case cases[] = {
      {dir / "new", ERROR_ALREADY_EXISTS},
      {dir / "file", ERROR_ALREADY_EXISTS},
      {dir / "a" / "b", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    SetLastError(0);
    EXPECT_FALSE(CreateDirectoryW(U16(c.path).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The refused two-level call must not have made the first level on its way.
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// Unlike CreateDirectoryW this call makes the levels in between, and it returns the error code
// itself, with 0 for success.
TEST(FileApiFolders, SHCreateDirectoryExCodes) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  fs::create_directory(dir / "there");
  struct Case {
    std::u16string path;
    int code;
  };
  // A taken name is told apart here: an existing folder gives ERROR_ALREADY_EXISTS, an existing
  // file ERROR_FILE_EXISTS. A separator at the end is accepted, and a relative or empty path is
  // refused before anything is made.
  const Case cases[] = {
      {U16(dir / "a" / "b" / "c"), ERROR_SUCCESS},
      {Backslashed(dir / "d" / "e") + u"\\", ERROR_SUCCESS},
      {U16(dir / "there"), ERROR_ALREADY_EXISTS},
      {U16(dir / "file"), ERROR_FILE_EXISTS},
      {U16(dir / "file" / "below"), ERROR_PATH_NOT_FOUND},  // a file above the last level
      {u"relative/folder", ERROR_BAD_PATHNAME},
      {u"", ERROR_BAD_PATHNAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.path));
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, c.path.c_str(), nullptr), c.code);
    // The last error carries the same code as the return value.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.code));
  }
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "d" / "e"));
  // Looked up from the working directory, where a relative path would have landed.
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, nullptr, nullptr), static_cast<int>(ERROR_BAD_PATHNAME));
}

// A link as the last name is refused for writing and for dispositions that would empty the file,
// so the target can be neither changed nor created through it.
TEST(FileApiLinks, WritingNeverFollowsALink) {
  TempDir dir;
  WriteFile(dir / "target.txt", "secret");
  fs::create_symlink(dir / "target.txt", dir / "link");
  fs::create_symlink(dir / "absent.txt", dir / "dangling");
  // CREATE_ALWAYS and OPEN_ALWAYS are the telling ones for the dangling link: following it would
  // create absent.txt.
  for (DWORD disposition : {CREATE_ALWAYS, OPEN_ALWAYS, OPEN_EXISTING, TRUNCATE_EXISTING}) {
    SCOPED_TRACE(disposition);
    SetLastError(0);
    EXPECT_EQ(CreateFileW(U16(dir / "link").c_str(), GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateFileW(U16(dir / "dangling").c_str(), GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr),
              INVALID_HANDLE_VALUE);
  }
  // Read access, but CREATE_ALWAYS would still empty the target, so this is refused as well.
  EXPECT_EQ(CreateFileW(U16(dir / "link").c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadFile(dir / "target.txt"), "secret");
  EXPECT_FALSE(fs::exists(dir / "absent.txt"));
  // Reading through a link is allowed.
  HANDLE h = CreateFileW(U16(dir / "link").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[16];
  DWORD n = 0;
  EXPECT_TRUE(::win::ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "secret");
  CloseHandle(h);
}

// Follows one handle and its single file pointer, which reading, writing, seeking and truncating
// share; the order of the steps matters.
TEST(FileApiHandles, ReadWriteSeekSizeAndTruncate) {
  TempDir dir;
  HANDLE h = CreateFileW(U16(dir / "f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(::win::WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  LONGLONG size = 0, pos = -1;
  EXPECT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size, 11);
  EXPECT_TRUE(SetFilePointerEx(h, 5, &pos, FILE_BEGIN));
  EXPECT_EQ(pos, 5);
  // Cuts the file at the pointer. With the pointer at 5, "hello world" becomes "hello".
  EXPECT_TRUE(SetEndOfFile(h));
  // Counted from the new end: 5 - 2 = 3, so the read below starts at the second "l" and gets "lo".
  EXPECT_TRUE(SetFilePointerEx(h, -2, &pos, FILE_END));
  EXPECT_EQ(pos, 3);
  char buf[16] = {};
  EXPECT_TRUE(::win::ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "lo");
  // At the end: success with nothing read, as Windows.
  EXPECT_TRUE(::win::ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  SetLastError(0);
  // A position before the start of the file is refused.
  EXPECT_FALSE(SetFilePointerEx(h, -100, &pos, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(FlushFileBuffers(h));

  FILETIME write = UnixSecondsToFileTime(978307200), got{}, created{};  // 2001-01-01
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &write));
  EXPECT_TRUE(GetFileTime(h, &created, nullptr, &got));
  EXPECT_EQ(FileTimeToUInt64(got), FileTimeToUInt64(write));
  // The test cannot know the creation time, so it only asks that one is reported.
  EXPECT_NE(FileTimeToUInt64(created), 0u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(ReadFile(dir / "f"), "hello");
}

TEST(FileApiHandles, AccessAndStaleHandles) {
  TempDir dir;
  WriteFile(dir / "f", "abc");
  HANDLE reader = CreateFileW(U16(dir / "f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Both handles are opened with share mode 0 and must still exist side by side: the mode of the
  // first open does not block the second.
  HANDLE writer = CreateFileW(U16(dir / "f").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  char buf[4];
  // Starts at 7 so that the zero expected below proves the refused write set the count.
  DWORD n = 7;
  SetLastError(0);
  EXPECT_FALSE(::win::WriteFile(reader, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(::win::ReadFile(writer, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(reader));
  EXPECT_TRUE(CloseHandle(writer));

  int local = 0;
  // Four kinds of bad handle: one already closed, an address that was never a handle, null and the
  // invalid value. Nothing has been opened since reader was closed, so its value cannot belong to
  // a newer handle.
  for (HANDLE bad : {reader, static_cast<HANDLE>(&local), static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_FALSE(::win::ReadFile(bad, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // A listing handle is not a file handle, and the other way round.
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(U16(dir / "*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // The refusal must also leave the listing open, or the FindClose after it would fail.
  EXPECT_FALSE(CloseHandle(find));
  EXPECT_TRUE(FindClose(find));
}

TEST(FileApiHandles, DeleteOnCloseAndReadOnlyCreation) {
  TempDir dir;
  HANDLE h = CreateFileW(U16(dir / "temp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The name stays visible while the handle is open; closing is what removes it.
  EXPECT_TRUE(fs::exists(dir / "temp"));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(fs::exists(dir / "temp"));

  // Created read-only: the creating handle may still write.
  h = CreateFileW(U16(dir / "ro").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(::win::WriteFile(h, "abc", 3, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(ReadFile(dir / "ro"), "abc");
  EXPECT_EQ(GetFileAttributesW(U16(dir / "ro").c_str()), FILE_ATTRIBUTE_READONLY);
}

// Each row arms its operation to fail on the second call, makes one call that passes, undoes its
// effect and calls again. The second call must fail with the armed code before it changes
// anything.
TEST(FileApiHooks, NthCallFailsWithTheArmedCode) {
  HookReset reset;
  TempDir dir;
  WriteFile(dir / "src", "s");
  WriteFile(dir / "victim", "v");
  fs::create_directory(dir / "emptydir");
  // Stays open for the whole table and is shared by the ReadFile and WriteFile rows, so the file
  // pointer carries over from one row to the next.
  HANDLE rw = CreateFileW(U16(dir / "src").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  ASSERT_NE(rw, INVALID_HANDLE_VALUE);
  struct Case {
    const char* operation;
    std::function<bool()> call;    // true on success
    std::function<bool()> intact;  // the failed call changed nothing
  };
  char buf[4];
  // The passing read sets this to 1, so finding 0 afterwards shows that the failed read reset it.
  DWORD n;
  const Case cases[] = {
      {"CreateFileW",
       [&] {
         HANDLE h = CreateFileW(U16(dir / "new").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         CloseHandle(h);
         return true;
       },
       [&] { return !fs::exists(dir / "new"); }},
      {"ReadFile", [&] { return ::win::ReadFile(rw, buf, 1, &n, nullptr) != FALSE; }, [&] { return n == 0; }},
      {"WriteFile", [&] { return ::win::WriteFile(rw, "x", 1, &n, nullptr) != FALSE; },
       [&] { return ReadFile(dir / "src") == "s"; }},
      {"CopyFileW", [&] { return CopyFileW(U16(dir / "src").c_str(), U16(dir / "copy").c_str(), TRUE) != FALSE; },
       [&] { return !fs::exists(dir / "copy"); }},
      {"MoveFileExW", [&] { return MoveFileExW(U16(dir / "src").c_str(), U16(dir / "moved").c_str(), 0) != FALSE; },
       [&] { return fs::exists(dir / "src") && !fs::exists(dir / "moved"); }},
      {"DeleteFileW", [&] { return DeleteFileW(U16(dir / "victim").c_str()) != FALSE; },
       [&] { return fs::exists(dir / "victim"); }},
      {"RemoveDirectoryW", [&] { return RemoveDirectoryW(U16(dir / "emptydir").c_str()) != FALSE; },
       [&] { return fs::exists(dir / "emptydir"); }},
      {"CreateDirectoryW", [&] { return CreateDirectoryW(U16(dir / "d1").c_str(), nullptr) != FALSE; },
       [&] { return !fs::exists(dir / "d1"); }},
      {"SHCreateDirectoryExW",
       [&] { return SHCreateDirectoryExW(nullptr, U16(dir / "d2" / "x").c_str(), nullptr) == 0; },
       [&] { return !fs::exists(dir / "d2"); }},
      {"SetFileAttributesW",
       [&] { return SetFileAttributesW(U16(dir / "victim").c_str(), FILE_ATTRIBUTE_READONLY) != FALSE; },
       [&] { return GetFileAttributesW(U16(dir / "victim").c_str()) == FILE_ATTRIBUTE_NORMAL; }},
      {"FindFirstFileW",
       [&] {
         WIN32_FIND_DATAW data;
         HANDLE f = FindFirstFileW(U16(dir / "*").c_str(), &data);
         if (f == INVALID_HANDLE_VALUE) return false;
         FindClose(f);
         return true;
       },
       [] { return true; }},
      {"GetDiskFreeSpaceExW",
       [&] {
         ULONGLONG free = 0;
         return GetDiskFreeSpaceExW(dir.u16().c_str(), &free, nullptr, nullptr) != FALSE;
       },
       [] { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    // No operation would run into a full disk here by itself, so this code can only come from the
    // hook.
    hooks::FailNthCall(c.operation, 2, ERROR_DISK_FULL);
    // Only the difference counts, because earlier calls such as the open of rw may already be
    // included.
    int before = hooks::CallCount(c.operation);
    // The first call passes (and is undone where it changed something).
    EXPECT_TRUE(c.call());
    // Without the undo the second call could fail for a reason of its own, here CREATE_NEW on an
    // existing file. The std::filesystem calls do not go through the hooked operations and leave
    // the count alone.
    if (std::string(c.operation) == "CreateFileW") fs::remove(dir / "new");
    if (std::string(c.operation) == "CopyFileW") fs::remove(dir / "copy");
    if (std::string(c.operation) == "MoveFileExW") fs::rename(dir / "moved", dir / "src");
    if (std::string(c.operation) == "DeleteFileW") WriteFile(dir / "victim", "v");
    if (std::string(c.operation) == "RemoveDirectoryW") fs::create_directory(dir / "emptydir");
    if (std::string(c.operation) == "CreateDirectoryW") fs::remove(dir / "d1");
    if (std::string(c.operation) == "SHCreateDirectoryExW") fs::remove_all(dir / "d2");
    // The passing call made the file read-only; with the owner's write bit back, the check can
    // tell whether the failed call set it again.
    if (std::string(c.operation) == "SetFileAttributesW") fs::permissions(dir / "victim", fs::perms::owner_write, fs::perm_options::add);
    // The read before left the pointer at 1, so the passing write turned "s" into "sx". Restoring
    // the text and rewinding means that a second write that got through would show as "x".
    if (std::string(c.operation) == "WriteFile") {
      WriteFile(dir / "src", "s");
      SetFilePointerEx(rw, 0, nullptr, FILE_BEGIN);
    }
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_TRUE(c.intact());
    // The failed call is counted too.
    EXPECT_EQ(hooks::CallCount(c.operation), before + 2);
  }
  CloseHandle(rw);
}

// A locked path fails in the way of a file held open by another process, whether it is opened,
// read from or written over.
TEST(FileApiHooks, LockedPathFailsAsASharingViolation) {
  HookReset reset;
  TempDir dir;
  WriteFile(dir / "Locked.txt", "l");
  WriteFile(dir / "free.txt", "f");
  // Any separator style and letter case of the path names the lock.
  hooks::LockPath(Backslashed(dir / "LOCKED.TXT"));
  // The real spelling with slashes, while the lock was set in capitals with backslashes.
  const std::u16string locked = U16(dir / "Locked.txt");
  const std::u16string free = U16(dir / "free.txt");
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"open for reading",
       [&] {
         HANDLE h = CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         CloseHandle(h);
         return true;
       }},
      {"open with no access",
       [&] {
         // Asking for no access at all does not get past the lock.
         HANDLE h = CreateFileW(locked.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         CloseHandle(h);
         return true;
       }},
      {"copy from", [&] { return CopyFileW(locked.c_str(), U16(dir / "c1").c_str(), FALSE) != FALSE; }},
      {"copy onto", [&] { return CopyFileW(free.c_str(), locked.c_str(), FALSE) != FALSE; }},
      {"move from", [&] { return MoveFileExW(locked.c_str(), U16(dir / "m1").c_str(), 0) != FALSE; }},
      {"move onto",
       [&] { return MoveFileExW(free.c_str(), locked.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  EXPECT_EQ(ReadFile(dir / "Locked.txt"), "l");
  // The refused move onto the locked file must leave its source in place.
  EXPECT_TRUE(fs::exists(dir / "free.txt"));
  // A third spelling, which must find the same lock to release it.
  hooks::UnlockPath(Backslashed(dir / "locked.TXT"));
  // The same kind of copy that failed above now works, so the lock was the cause.
  EXPECT_TRUE(CopyFileW(locked.c_str(), U16(dir / "c1").c_str(), FALSE));
}

// Eight threads create, write, read back and close 100 files each at the same time, to show that
// the handle bookkeeping and the last error do not mix between threads.
TEST(FileApiThreads, HandlesAndLastErrorsAreIndependentPerThread) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kFiles = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes it while the thread runs. The
    // rest is captured by reference and outlives the threads because they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        std::string content = std::to_string(t) + ":" + std::to_string(i);
        // Thread 3 on file 17 uses "f3_17" with the text "3:17". The names never collide, so
        // CREATE_NEW must succeed and a mixed-up handle would show as the wrong text.
        std::u16string path = U16(dir / ("f" + std::to_string(t) + "_" + std::to_string(i)));
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        DWORD n = 0;
        char buf[32];
        bool ok = h != INVALID_HANDLE_VALUE &&
                  ::win::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) &&
                  SetFilePointerEx(h, 0, nullptr, FILE_BEGIN) && ::win::ReadFile(h, buf, sizeof buf, &n, nullptr) &&
                  std::string(buf, n) == content && CloseHandle(h);
        // Each thread sees its own last error.
        SetLastError(static_cast<DWORD>(1000 + t));
        DeleteFileW(U16(dir / "nothing-here").c_str());
        ok = ok && GetLastError() == ERROR_FILE_NOT_FOUND;
        if (!ok) ++failures;
      }
    });
  }
  // Joining comes before the count is read and before the temp folder goes away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
