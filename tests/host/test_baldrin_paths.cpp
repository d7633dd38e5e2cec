// Paths, repaired file names, unique names and the user's folders.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/KestOSDir.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using host::FileSystemPath;
using host::String;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::U8;

// Each forbidden character is replaced one for one, so the length stays: seven of them give seven
// underscores. Control characters count as forbidden, including a tab and a zero in the middle.
// Dots stay, so "../x" becomes ".._x". Only the whole names "", "." and ".." turn into a single
// replacement, since they name no file; "..." is an ordinary name.
TEST(BaldrinFileNames, RepairTable) {
  struct Case {
    std::u16string in;
    const char16_t* out;
  } cases[] = {
      {u"../x", u".._x"},
      {u"a\\b", u"a_b"},
      {u"a/b", u"a_b"},
      {u"*", u"_"},
      {u"<>:\"|?*", u"_______"},
      {std::u16string(u"a\u0001b\u001Fc\td"), u"a_b_c_d"},
      {std::u16string(u"x\0y", 3), u"x_y"},
      {u"", u"_"},
      {u".", u"_"},
      {u"..", u"_"},
      {u"...", u"..."},
      {u"Roads 2024 (final).gdb", u"Roads 2024 (final).gdb"},
      {u"Straße", u"Straße"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.in));
    EXPECT_EQ(host::RepairFileName(c.in, u'_').u16(), c.out);
  }
  // The replacement is the caller's choice and also stands in for a name that is replaced whole.
  EXPECT_EQ(host::RepairFileName(u"a:b", u'-').u16(), u"a-b");
  EXPECT_EQ(host::RepairFileName(u"..", u'-').u16(), u"-");
}

// Both separators become "/", and the joint gets exactly one, however many stand on either side. A
// part that starts with a separator is still appended, unlike with std::filesystem's operator/,
// where it would replace the base. An empty part adds no trailing separator and an empty base no
// leading one. The double separator that starts a server path is kept.
TEST(BaldrinPath, JoinsWithEitherSeparatorNeverDoubling) {
  struct Case {
    const char16_t* base;
    const char16_t* part;
    const char16_t* joined;
  } cases[] = {
      {u"a", u"b", u"a/b"},
      {u"a/", u"b", u"a/b"},
      {u"a\\", u"b", u"a/b"},
      {u"a", u"/b", u"a/b"},
      {u"a", u"\\b", u"a/b"},
      {u"a/", u"/b", u"a/b"},
      {u"a\\", u"\\b", u"a/b"},
      {u"a\\\\", u"//b", u"a/b"},
      {u"stage\\", u"kestinfo\\item.pkinfo", u"stage/kestinfo/item.pkinfo"},
      {u"/", u"x", u"/x"},
      {u"", u"x\\y", u"x/y"},
      {u"a", u"", u"a"},
      {u"\\\\server\\share", u"pkg.ppkx", u"//server/share/pkg.ppkx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.base) + " + " + U8(c.part));
    FileSystemPath p(c.base);
    p.Append(c.part);
    EXPECT_EQ(p.GetPathString().u16(), c.joined);
  }
}

// The extension starts at the last point, so "My.Map.mpkx" has the base name "My.Map"; a point
// that starts the name, as in ".profile", starts no extension. A path ending in a separator has an
// empty file name, and its folder is the whole path.
TEST(BaldrinPath, Parts) {
  struct Case {
    const char16_t* path;
    const char16_t* folder;
    const char16_t* folderWithSeparator;
    const char16_t* fileName;
    const char16_t* baseName;
    const char16_t* extension;
  } cases[] = {
      {u"C:\\data\\My.Map.mpkx", u"C:/data", u"C:/data/", u"My.Map.mpkx", u"My.Map", u".mpkx"},
      {u"/data/Parcels", u"/data", u"/data/", u"Parcels", u"Parcels", u""},
      {u"/data/stage/", u"/data/stage", u"/data/stage/", u"", u"", u""},
      {u"/x.msd", u"/", u"/", u"x.msd", u"x", u".msd"},
      {u"name.lyrx", u"", u"", u"name.lyrx", u"name", u".lyrx"},
      {u"/home/.profile", u"/home", u"/home/", u".profile", u".profile", u""},
      {u"//server/pkg.ppkx", u"//server", u"//server/", u"pkg.ppkx", u"pkg", u".ppkx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.path));
    FileSystemPath p(c.path);
    EXPECT_EQ(p.GetPath(false).u16(), c.folder);
    // For a bare "name.lyrx" the folder stays empty even when a separator is asked for; adding one
    // would turn "no folder" into the root.
    EXPECT_EQ(p.GetPath(true).u16(), c.folderWithSeparator);
    EXPECT_EQ(p.GetFileName().u16(), c.fileName);
    EXPECT_EQ(p.GetBaseName().u16(), c.baseName);
    EXPECT_EQ(p.GetExtension().u16(), c.extension);
  }
}

// Only the part from the last point on changes, so "Map.v2.mapx" keeps its "v2". An extension
// given without a point gets one, and an empty extension removes the point as well.
TEST(BaldrinPath, SetExtensionReplacesWhatFollowsTheLastPoint) {
  struct Case {
    const char16_t* path;
    const char16_t* extension;
    const char16_t* result;
  } cases[] = {
      {u"/p30/Map One", u".mapx", u"/p30/Map One.mapx"},
      {u"/p30/Map.v2.mapx", u".msd", u"/p30/Map.v2.msd"},
      {u"/t/thumbnail.png", u"jpg", u"/t/thumbnail.jpg"},
      {u"/t/a.b", u"", u"/t/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.path));
    FileSystemPath p(c.path);
    p.SetExtension(c.extension);
    EXPECT_EQ(p.GetPathString().u16(), c.result);
  }
}

TEST(BaldrinPath, TrailingSeparatorsAndParents) {
  FileSystemPath stage(u"/data/Parcels");
  // The call returns the path itself, so calls can be chained, and adding a second time changes
  // nothing.
  stage.AddTrailingSeparator().AddTrailingSeparator();
  EXPECT_EQ(stage.GetPathString().u16(), u"/data/Parcels/");
  stage.RemoveTrailingSeparator();
  EXPECT_EQ(stage.GetPathString().u16(), u"/data/Parcels");
  FileSystemPath root(u"/");
  // The root keeps its only separator; without it the path would be empty and no longer name the
  // root.
  root.RemoveTrailingSeparator();
  EXPECT_EQ(root.GetPathString().u16(), u"/");
  // Repeated separators inside a path collapse to one.
  EXPECT_EQ(FileSystemPath(u"a\\b\\\\c").GetPathString().u16(), u"a/b/c");
  EXPECT_EQ(FileSystemPath(u"/a/b/c.txt").GetParent().GetPathString().u16(), u"/a/b");
  FileSystemPath dir(u"/a");
  // Unlike Append, AppendDirectory ends the path with a separator.
  dir.AppendDirectory(u"kestinfo");
  EXPECT_EQ(dir.GetPathString().u16(), u"/a/kestinfo/");
}

TEST(BaldrinFileNames, GenerateFileNameSkipsTakenNames) {
  TempDir dir;
  // With nothing in the way the name comes back without a number.
  EXPECT_EQ(U8(host::GenerateFileName(dir.u16(), u"dbschema", u".xml").u16()), (dir / "dbschema.xml").string());
  kest::test::WriteFile(dir / "dbschema.xml", "x");
  kest::test::WriteFile(dir / "dbschema_1.xml", "x");
  // Numbers are tried upwards from 1: the plain name and "_1" are taken, so "_2" is the first free
  // one. The extension may come with or without its point.
  EXPECT_EQ(U8(host::GenerateFileName(dir.u16(), u"dbschema", u"xml").u16()), (dir / "dbschema_2.xml").string());
  // A folder of that name counts as taken too (geodatabases are folders).
  fs::create_directories(dir / "Connection.gdb");
  EXPECT_EQ(U8(host::GenerateFileName(dir.u16() + u"\\", u"Connection", u".gdb").u16()),
            (dir / "Connection_1.gdb").string());
}

TEST(BaldrinFileNames, TempNamesAreUniqueAndPrivate) {
  String folder = host::KestOSDir::GetTempPathW();
  ASSERT_FALSE(folder.IsEmpty());
  EXPECT_TRUE(folder.EndsWith(u"/"));
  struct stat st {};
  // GetTempPathW has to create the folder and not merely name it, or stat would fail here. Mode
  // 0700 and the user's own id keep other users out of the files inside.
  ASSERT_EQ(::stat(folder.ToUtf8().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  std::set<std::u16string> names;
  for (int i = 0; i < 200; ++i) {
    String name = host::GetTempName(u"Parcels", u"ppkx");
    ASSERT_TRUE(name.StartsWith(folder.u16())) << name.ToUtf8();
    FileSystemPath p(name);
    EXPECT_EQ(p.GetPath(true), folder);
    EXPECT_EQ(p.GetExtension().u16(), u".ppkx");
    EXPECT_TRUE(p.GetBaseName().StartsWith(u"Parcels_"));
    EXPECT_NE(p.GetBaseName().u16(), u"Parcels");  // the caller swaps the base name in
    // GetTempName returns a name and creates no file. Names handed out earlier therefore cannot be
    // noticed on disk, and the 200 names must differ by themselves.
    EXPECT_FALSE(p.Exists());
    names.insert(name.u16());
  }
  EXPECT_EQ(names.size(), 200u);
  // Text that would leave the folder stays a plain name inside it.
  FileSystemPath escaped(host::GetTempName(u"../../etc/x", u"/y"));
  // GetPath cuts at the last separator, so a slash left over from the name or the extension would
  // make this folder longer than the expected one.
  EXPECT_EQ(escaped.GetPath(true), folder);
}

TEST(BaldrinOSDir, FoldersFollowTheSettings) {
  TempDir dir;
  std::string local = (dir / "local").string();
  ::setenv("KEST_LOCALAPPDATA", local.c_str(), 1);
  // KEST_LOCALAPPDATA is used as it stands, and the backslash in the subfolder becomes a
  // separator.
  EXPECT_EQ(U8(host::KestOSDir::GetAppDataLocalDir(u"KEST\\Package").u16()), local + "/KEST/Package");
  EXPECT_EQ(U8(host::KestOSDir::GetAppDataLocalDir().u16()), local);

  ::unsetenv("KEST_LOCALAPPDATA");
  std::string xdg = (dir / "xdg").string();
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  // XDG_DATA_HOME comes next, once KEST_LOCALAPPDATA is unset.
  EXPECT_EQ(U8(host::KestOSDir::GetAppDataLocalDir(u"KEST").u16()), xdg + "/KEST");

  // A relative setting does not count.
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("HOME", (dir / "home").string().c_str(), 1);
  // With the relative XDG_DATA_HOME passed over, the folder comes from HOME plus the XDG default,
  // .local/share.
  EXPECT_EQ(U8(host::KestOSDir::GetAppDataLocalDir(u"KEST").u16()), (dir / "home/.local/share/KEST").string());

  ::unsetenv("KEST_DOCUMENTS");
  // Without KEST_DOCUMENTS the folder is "Documents" below HOME; when set, the variable names the
  // folder itself and nothing is appended.
  EXPECT_EQ(U8(host::KestOSDir::GetDocumentsDir().u16()), (dir / "home/Documents").string());
  ::setenv("KEST_DOCUMENTS", (dir / "docs").string().c_str(), 1);
  EXPECT_EQ(U8(host::KestOSDir::GetDocumentsDir().u16()), (dir / "docs").string());
}
