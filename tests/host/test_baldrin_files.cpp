// Files and folders: deletes and walks that never follow links, copies, and the scope helpers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/baldrin/File.h"
#include "host/baldrin/GeneralUtilities.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using host::DirectoryCursor;
using host::File;
using host::FileStat;
using host::String;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteFile;

namespace {

// The returned string is a temporary, so P(x).c_str() is valid only until the end of the full
// expression it stands in; keep the string itself when the pointer is needed for longer.
std::u16string P(const fs::path& p) { return U16(p); }

}  // namespace

// Two links lead out of the tree, one to a folder below "sub" and one to a file at the top.
// Following either would take keep.txt with it, so the links have to go as entries of their own.
TEST(BaldrinFile, DeleteDirectoryRemovesTheTreeButNoLinkTarget) {
  TempDir dir;
  fs::path outside = dir / "outside";
  WriteFile(outside / "keep.txt", "keep");
  fs::path stage = dir / "stage";
  WriteFile(stage / "a.txt", "a");
  WriteFile(stage / "sub" / "deeper" / "b.txt", "b");
  fs::create_directories(stage / "empty");
  fs::create_directory_symlink(outside, stage / "sub" / "linkToFolder");
  fs::create_symlink(outside / "keep.txt", stage / "linkToFile");

  EXPECT_TRUE(File::DeleteDirectory(P(stage).c_str()));
  // symlink_status looks at the entry itself, so even a dangling link left under this name would
  // count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
}

// A delete that meets a file it may not remove reports false yet takes away what it can. "locked"
// stays because it still holds ro.txt; "other.txt" and "z" sort after it, so a walk in name order
// that stopped at the failure would leave them behind.
TEST(BaldrinFile, DeleteDirectoryGoesOnPastAReadOnlyFile) {
  TempDir dir;
  fs::path stage = dir / "stage";
  WriteFile(stage / "locked" / "ro.txt", "r");
  WriteFile(stage / "other.txt", "o");
  WriteFile(stage / "z" / "more.txt", "m");
  // POSIX unlink checks the folder's permission and not the file's, so mode 0444 would not stop a
  // plain unlink. The refusal has to come from DeleteDirectory treating the file as read-only.
  ASSERT_EQ(::chmod((stage / "locked" / "ro.txt").c_str(), 0444), 0);

  EXPECT_FALSE(File::DeleteDirectory(P(stage).c_str()));
  EXPECT_TRUE(fs::exists(stage / "locked" / "ro.txt"));
  EXPECT_FALSE(fs::exists(stage / "other.txt"));
  EXPECT_FALSE(fs::exists(stage / "z"));

  // Once the attribute is cleared, a second delete removes what is left.
  ASSERT_TRUE(win::SetFileAttributesW(P(stage / "locked" / "ro.txt").c_str(), win::FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(File::DeleteDirectory(P(stage).c_str()));
  EXPECT_FALSE(fs::exists(stage));
}

TEST(BaldrinFile, DeleteDirectoryRefusesWhatIsNoFolder) {
  TempDir dir;
  WriteFile(dir / "file.txt", "f");
  fs::create_directories(dir / "target");
  WriteFile(dir / "target" / "t.txt", "t");
  fs::create_directory_symlink(dir / "target", dir / "link");

  EXPECT_FALSE(File::DeleteDirectory(P(dir / "missing").c_str()));
  EXPECT_FALSE(File::DeleteDirectory(P(dir / "file.txt").c_str()));
  // The link leads to a real folder, but the path itself names a link and is refused; t.txt below
  // shows the target was not emptied.
  EXPECT_FALSE(File::DeleteDirectory(P(dir / "link").c_str()));
  // An empty path must not be taken for the current folder.
  EXPECT_FALSE(File::DeleteDirectory(u""));
  EXPECT_TRUE(fs::exists(dir / "file.txt"));
  EXPECT_TRUE(fs::exists(dir / "target" / "t.txt"));
}

// On Linux a backslash is an ordinary character in a name. The path has to be brought to forward
// slashes first, or it would name an entry that does not exist.
TEST(BaldrinFile, DeleteDirectoryAcceptsATrailingSeparatorAndBackslashes) {
  TempDir dir;
  WriteFile(dir / "stage" / "kestinfo" / "item.pkinfo", "x");
  std::u16string path = P(dir.path()) + u"\\stage\\";
  EXPECT_TRUE(File::DeleteDirectory(path.c_str()));
  EXPECT_FALSE(fs::exists(dir / "stage"));
}

TEST(BaldrinFile, CursorListsSortedWithoutDotsAndNeverAsFolderALink) {
  TempDir dir;
  WriteFile(dir / "b.txt", "bb");
  WriteFile(dir / "A.txt", "a");
  fs::create_directories(dir / "c");
  fs::create_directory_symlink(dir / "c", dir / "d");

  struct Seen {
    std::u16string name;
    bool directory;
    bool link;
    uint64_t size;
  };
  std::vector<Seen> seen;
  // The cursor starts before the first entry: Next() moves onto one, and the getters then describe
  // that entry.
  DirectoryCursor cursor(P(dir.path()).c_str());
  while (cursor.Next()) seen.push_back({cursor.GetName().u16(), cursor.IsDirectory(), cursor.IsLink(), cursor.GetSize()});
  // Next() returns false both at the end and on an error; Failed() tells the two apart.
  EXPECT_FALSE(cursor.Failed());
  // A.txt, b.txt, c and d; with "." and ".." there would be six.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, u"A.txt");
  EXPECT_EQ(seen[1].name, u"b.txt");
  EXPECT_EQ(seen[1].size, 2u);
  EXPECT_EQ(seen[2].name, u"c");
  EXPECT_TRUE(seen[2].directory);
  EXPECT_EQ(seen[3].name, u"d");
  // A link to a folder reports IsLink and not IsDirectory, so a recursion that descends on
  // IsDirectory alone never passes through a link.
  EXPECT_FALSE(seen[3].directory);
  EXPECT_TRUE(seen[3].link);

  // The pattern ignores case: "*.TXT" matches A.txt and b.txt, but neither c nor d.
  DirectoryCursor pattern(P(dir.path()).c_str(), u"*.TXT");
  int count = 0;
  while (pattern.Next()) ++count;
  EXPECT_EQ(count, 2);

  // A missing folder and an empty one both yield no entry; the difference shows in Failed() alone.
  DirectoryCursor missing(P(dir / "none").c_str());
  EXPECT_FALSE(missing.Next());
  EXPECT_TRUE(missing.Failed());

  fs::create_directories(dir / "empty");
  DirectoryCursor empty(P(dir / "empty").c_str());
  EXPECT_FALSE(empty.Next());
  EXPECT_FALSE(empty.Failed());
}

TEST(BaldrinFile, CreateEmptiesAndAppendKeeps) {
  TempDir dir;
  std::u16string path = P(dir / "PackagerLog.txt");
  WriteFile(dir / "PackagerLog.txt", "old content");
  {
    // The inner block ends the life of the File before its content is read back.
    File f;
    ASSERT_TRUE(f.Create(path.c_str()));
    ASSERT_TRUE(f.Write("line\r\n"));
  }
  EXPECT_EQ(ReadFile(dir / "PackagerLog.txt"), "line\r\n");
  {
    File f;
    ASSERT_TRUE(f.Open(path.c_str(), File::Mode::Append));
    ASSERT_TRUE(f.Write("two\r\n"));
  }
  EXPECT_EQ(ReadFile(dir / "PackagerLog.txt"), "line\r\ntwo\r\n");
  uint64_t length = 0;
  EXPECT_TRUE(File::GetLengthEx(path.c_str(), &length));
  // "line\r\n" is 6 bytes and "two\r\n" is 5; line ends are written as given.
  EXPECT_EQ(length, 11u);
  // A folder has no length to report, so the call fails instead of giving 0.
  EXPECT_FALSE(File::GetLengthEx(P(dir.path()).c_str(), &length));
  std::string bytes;
  EXPECT_TRUE(File::ReadAll(path.c_str(), &bytes));
  EXPECT_EQ(bytes, "line\r\ntwo\r\n");
  File none;
  EXPECT_FALSE(none.Open(P(dir / "missing").c_str(), File::Mode::Read));
}

TEST(BaldrinFile, ReadAllReadsEveryByteWhateverTheSize) {
  TempDir dir;
  // Around the read's chunk of 1 MiB: none, one, several chunks, and a part of one.
  for (size_t size : {size_t{0}, size_t{1}, size_t{381}, size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{3} << 20) + 5}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // Each byte is bits 7 to 14 of the product. The content varies and starts with a zero byte,
    // where a read that takes it for text would stop. The pattern repeats every 32768 bytes, so
    // the loss of a whole chunk shows in the size check.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 7);
    WriteFile(dir / "data.bin", content);
    // ReadAll must replace what the string held; with size 0, "stale" would otherwise survive.
    std::string bytes = "stale";
    ASSERT_TRUE(File::ReadAll(P(dir / "data.bin").c_str(), &bytes));
    EXPECT_EQ(bytes.size(), size);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 3 MiB of bytes.
    EXPECT_TRUE(bytes == content);
  }
}

TEST(BaldrinFile, WriteFailureIsReported) {
  TempDir dir;
  File f;
  ASSERT_TRUE(f.Create(P(dir / "x.bin").c_str()));
  // Armed after Create, so it is the write of "abc" that fails, with the error code given here.
  win::hooks::FailNthCall("WriteFile", 1, win::ERROR_DISK_FULL);
  EXPECT_FALSE(f.Write("abc"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_DISK_FULL);
  win::hooks::ResetAll();
}

TEST(BaldrinFile, CreateDirectoryMakesEveryLevel) {
  TempDir dir;
  EXPECT_TRUE(File::CreateDirectoryW(P(dir / "a" / "b" / "c").c_str()));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  // An existing folder counts as success, so callers need not check first; an existing file of
  // that name, as below, is a failure.
  EXPECT_TRUE(File::CreateDirectoryW(P(dir / "a" / "b").c_str()));  // already there
  WriteFile(dir / "f", "x");
  EXPECT_FALSE(File::CreateDirectoryW(P(dir / "f").c_str()));
}

TEST(BaldrinFile, CopyFilesCopiesFilesAndFoldersUnderTheirNames) {
  TempDir dir;
  WriteFile(dir / "src" / "Data.gdb" / "a0001.table", "t1");
  WriteFile(dir / "src" / "Data.gdb" / "idx" / "a0001.idx", "i1");
  WriteFile(dir / "src" / "model.dlpk", "m");
  // The first source ends in a separator and still arrives under its own name, Data.gdb, not as
  // loose files in the target.
  std::vector<String> sources{String(P(dir / "src" / "Data.gdb") + u"\\"), String(P(dir / "src" / "model.dlpk"))};

  // Neither "out" nor "v10" exists yet; the copy creates both.
  EXPECT_TRUE(File::CopyFiles(sources, P(dir / "out" / "v10").c_str(), nullptr, 1620));
  EXPECT_EQ(ReadFile(dir / "out" / "v10" / "Data.gdb" / "a0001.table"), "t1");
  EXPECT_EQ(ReadFile(dir / "out" / "v10" / "Data.gdb" / "idx" / "a0001.idx"), "i1");
  EXPECT_EQ(ReadFile(dir / "out" / "v10" / "model.dlpk"), "m");

  // A link inside is neither copied nor followed, and the copy says so.
  fs::create_directories(dir / "secret");
  WriteFile(dir / "secret" / "s.txt", "s");
  fs::create_directory_symlink(dir / "secret", dir / "src" / "Data.gdb" / "link");
  // The false result means that something was left out, not that nothing was copied: the table
  // beside the link still arrives.
  EXPECT_FALSE(File::CopyFiles(sources, P(dir / "out2").c_str(), nullptr, 1620));
  EXPECT_TRUE(fs::exists(dir / "out2" / "Data.gdb" / "a0001.table"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out2" / "Data.gdb" / "link")));
}

TEST(BaldrinFile, StatDoesNotFollowLinks) {
  TempDir dir;
  WriteFile(dir / "f.mmap", "12345");
  fs::create_symlink(dir / "f.mmap", dir / "l.mmap");
  FileStat file(P(dir / "f.mmap").c_str());
  EXPECT_TRUE(file.IsFile());
  EXPECT_EQ(file.GetFileSize64(), 5u);
  FileStat link(P(dir / "l.mmap").c_str());
  EXPECT_TRUE(link.IsLink());
  // IsFile is false although the link's target is a file, so a caller that wants plain files need
  // not ask IsLink as well.
  EXPECT_FALSE(link.IsFile());
  EXPECT_FALSE(FileStat(P(dir / "none").c_str()).Exists());
  EXPECT_FALSE(host::FileExists(P(dir / "none").c_str()));
  // FileExists is true for a folder too; use FileStat::IsFile where only a file will do.
  EXPECT_TRUE(host::FileExists(P(dir.path()).c_str()));
}

TEST(BaldrinFile, FileDeleterAndCurrentDirectory) {
  TempDir dir;
  WriteFile(dir / "MyTempDoc.mxd", "x");
  WriteFile(dir / "kept.mxd", "x");
  {
    // Each deleter removes its file when the block ends, unless Dismiss was called on it before.
    host::GeneralUtilities::CFileDeleter gone(String(P(dir / "MyTempDoc.mxd")));
    host::GeneralUtilities::CFileDeleter kept(String(P(dir / "kept.mxd")));
    kept.Dismiss();
  }
  EXPECT_FALSE(fs::exists(dir / "MyTempDoc.mxd"));
  EXPECT_TRUE(fs::exists(dir / "kept.mxd"));

  String before = host::CurrentDirectory::Get();
  ASSERT_FALSE(before.IsEmpty());
  {
    // The object restores the folder that was current when it was made. Set changes it for the
    // whole process, and without the way back the process would stay in a temporary folder that
    // goes away with dir.
    host::CurrentDirectory keep;
    ASSERT_TRUE(host::CurrentDirectory::Set(P(dir.path()).c_str()));
    // equivalent compares the folders themselves, so a link within the temporary path does not
    // matter.
    EXPECT_TRUE(fs::equivalent(fs::current_path(), dir.path()));
  }
  EXPECT_EQ(host::CurrentDirectory::Get(), before);
}
