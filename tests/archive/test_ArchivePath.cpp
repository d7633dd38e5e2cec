// The one normalisation of item paths that the extraction guard, the folder creation and the disk
// path share.

#include <gtest/gtest.h>

#include "archive/ArchivePath.h"
#include "archive/C7ZipReader.h"
#include "tests/support/TestEnv.h"

namespace {

using kest::test::U8;
using kestSevenZip::C7ZipReader;
using kestSevenZip::JoinItemPath;
using kestSevenZip::NormalizeItemPath;

struct PathCase {
  std::u16string item;
  bool accepted;
  std::u16string normalised;  // when accepted
};

TEST(ArchivePath, NormalisesOrRefusesEachItemPath) {
  const PathCase cases[] = {
      {u"a.txt", true, u"a.txt"},
      {u"dir/sub/f.txt", true, u"dir/sub/f.txt"},
      {u"dir\\sub\\f.txt", true, u"dir/sub/f.txt"},  // archives made on Windows
      {u"mixed\\sub/f.txt", true, u"mixed/sub/f.txt"},
      {u"./dot", true, u"dot"},
      {u"a//b", true, u"a/b"},
      {u"trail/", true, u"trail"},
      {u"bsdir\\", true, u"bsdir"},
      {u"a/../b", true, u"b"},  // a ".." that stays inside is harmless
      {u"a/b/../../c", true, u"c"},
      {u"[Content]", true, u"[Content]"},
      {u"ab:c", true, u"ab:c"},  // a colon is an ordinary character on Linux
      {u"1:x", true, u"1:x"},
      {u"...", true, u"..."},
      {u"", false, u""},
      {u".", false, u""},
      {u"./", false, u""},
      {u"a/..", false, u""},  // the target folder itself
      {u"a/./..", false, u""},
      {u"..", false, u""},
      {u"../x", false, u""},
      {u"..\\x", false, u""},
      {u"a/../../x", false, u""},
      {u"a\\..\\..\\x", false, u""},
      {u"a/../b/../../x", false, u""},
      {u"/abs", false, u""},
      {u"/", false, u""},
      {u"\\abs", false, u""},
      {u"\\\\server\\share\\x", false, u""},
      {u"C:\\x", false, u""},
      {u"c:/x", false, u""},
      {u"C:x", false, u""},
      {u"./c:/x", false, u""},  // a drive once the "." is gone
      {u"a/../C:\\x", false, u""},
      {u".//d:", false, u""},
      {u"x/c:/y", true, u"x/c:/y"},
      {std::u16string(u"a\0b", 3), false, u""},
      {std::u16string(u"ok\0", 3), false, u""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(U8(c.item));
    std::vector<std::u16string> parts;
    ASSERT_EQ(NormalizeItemPath(c.item, &parts), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(U8(JoinItemPath(parts)), U8(c.normalised));
    }
  }
}

TEST(ArchivePath, GuardGivesTheDiskPathBelowTheFolder) {
  std::u16string disk;
  ASSERT_TRUE(C7ZipReader::IsPathInsideFolder(u"kestinfo\\item.pkinfo", u"/out/", &disk));
  EXPECT_EQ(U8(disk), "/out/kestinfo/item.pkinfo");
  ASSERT_TRUE(C7ZipReader::IsPathInsideFolder(u"a/b", u"/out", &disk));
  EXPECT_EQ(U8(disk), "/out/a/b");
  // A sibling whose name continues the folder's is still outside it.
  EXPECT_FALSE(C7ZipReader::IsPathInsideFolder(u"..\\out2\\x", u"C:\\out"));
  EXPECT_FALSE(C7ZipReader::IsPathInsideFolder(u"../out/x", u"/out"));
}

}  // namespace
