// Folder listings and the case-insensitive path lookup.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/fileapi.h"
#include "platform/system.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace win;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::U8;
using kest::test::WriteFile;

namespace {

struct Entry {
  std::string name;
  DWORD attributes;
};

// Every entry of a listing, in the order given; the last error when nothing was found.
std::vector<Entry> List(const std::u16string& pattern, DWORD* error = nullptr) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW data;
  // Cleared first, so that the codes read below come from this listing and not from an earlier
  // call.
  SetLastError(0);
  HANDLE h = FindFirstFileW(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return entries;
  }
  // FindFirstFileW has already delivered the first entry, so it is stored before the next one is
  // asked for.
  do entries.push_back({U8(data.cFileName), data.dwFileAttributes});
  while (FindNextFileW(h, &data));
  // FindNextFileW returns false at the end and on failure alike; the error code shows that the
  // listing really ran to its end.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  if (error) *error = 0;
  return entries;
}

// Keeps the order of the listing, since several tests check that order; sorting here would hide a
// mistake.
std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Turns the separators round so that a pattern arrives in Windows form.
std::u16string Backslashed(const fs::path& p) {
  std::u16string s = U16(p);
  for (auto& c : s)
    if (c == u'/') c = u'\\';
  return s;
}

// GoogleTest builds a new fixture for each test, so every test starts with the same seven files
// and one folder, and may change them freely.
class FindTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"b.txt", "A.txt", "c.LUT", "d.lut", ".hidden", "Z", "a1.txt"})
      WriteFile(dir_ / name, "x");
    fs::create_directory(dir_ / "Sub");
  }
  TempDir dir_;
};

}  // namespace

TEST_F(FindTest, SortedIgnoringCaseWithDotsFirst) {
  auto entries = List(U16(dir_ / "*"));
  // Byte order would put "Sub" and "Z" before "a1.txt". Ignoring case, they come last, and "A.txt"
  // precedes "a1.txt" because the dot has a lower code than the digit 1.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{".", "..", ".hidden", "A.txt", "a1.txt", "b.txt", "c.LUT",
                                                      "d.lut", "Sub", "Z"}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // The folder test comes first because "." and ".." also begin with a dot but are expected to
    // have the directory attribute alone, without the hidden one.
    DWORD expected = e.name == "." || e.name == ".." || e.name == "Sub" ? FILE_ATTRIBUTE_DIRECTORY
                     : e.name == ".hidden"                             ? FILE_ATTRIBUTE_HIDDEN
                                                                       : FILE_ATTRIBUTE_NORMAL;
    EXPECT_EQ(e.attributes, expected);
  }
}

TEST_F(FindTest, PatternsMatchIgnoringCase) {
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
  };
  // "?" stands for exactly one character, so "?.TXT" leaves out "a1.txt". "*.*" also matches names
  // without a dot, such as "Sub" and "Z", as Windows does.
  const Case cases[] = {
      {"*.lut", {"c.LUT", "d.lut"}},
      {"?.TXT", {"A.txt", "b.txt"}},
      {"a*", {"A.txt", "a1.txt"}},
      {"*1*", {"a1.txt"}},
      {"B.TXT", {"b.txt"}},
      {"sub", {"Sub"}},
      {"*.*", {".", "..", ".hidden", "A.txt", "a1.txt", "b.txt", "c.LUT", "d.lut", "Sub", "Z"}},
      {".*", {".", "..", ".hidden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Names(List(Backslashed(dir_ / c.pattern))), c.names);
  }
}

TEST_F(FindTest, NothingFoundAndMissingFolders) {
  struct Case {
    std::u16string pattern;
    DWORD error;
  };
  // Two kinds of nothing: the folder exists but no name in it matches, or the part before the
  // pattern is missing or is a file. "Sub" is empty, and "*.txt" does not match its dot entries.
  const Case cases[] = {
      {U16(dir_ / "none*"), ERROR_FILE_NOT_FOUND},
      {U16(dir_ / "Sub" / "*.txt"), ERROR_FILE_NOT_FOUND},
      {U16(dir_ / "missing" / "*"), ERROR_PATH_NOT_FOUND},
      {U16(dir_ / "b.txt" / "*"), ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.pattern));
    DWORD error = 0;
    EXPECT_TRUE(List(c.pattern, &error).empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(FindTest, FolderInAnotherCaseIsFound) {
  WriteFile(dir_ / "Sub" / "Inner.Txt", "x");
  // The folder part of a pattern is looked up without regard to case as well, while the name comes
  // back as stored on disk.
  EXPECT_EQ(Names(List(U16(dir_ / "SUB" / "*.txt"))), (std::vector<std::string>{"Inner.Txt"}));
}

TEST_F(FindTest, LinksAreReportedAsReparsePointsNotFolders) {
  fs::create_directory_symlink(dir_ / "Sub", dir_ / "linkdir");
  // The target does not exist, so this link is listed only if the entry itself is examined and not
  // what it points at.
  fs::create_symlink(dir_ / "gone", dir_ / "linkdangling");
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(U16(dir_ / "link*").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::string> seen;
  do {
    seen.push_back(U8(data.cFileName));
    // Equality also rules out the directory attribute for "linkdir". Code that walks folders by
    // that attribute therefore does not follow links.
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(data.dwReserved0, 0xA000000Cu);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  EXPECT_EQ(seen, (std::vector<std::string>{"linkdangling", "linkdir"}));
}

TEST_F(FindTest, ListingIsTakenOnceAtTheStart) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(U16(dir_ / "*.txt").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(U8(data.cFileName), "A.txt");
  WriteFile(dir_ / "B0.txt", "new");  // would sort second
  fs::remove(dir_ / "b.txt");
  std::vector<std::string> rest;
  while (FindNextFileW(h, &data)) rest.push_back(U8(data.cFileName));
  // "b.txt" is still reported although it was deleted, and "B0.txt" is missing although it now
  // exists. Callers must expect that a listed file may be gone.
  EXPECT_EQ(rest, (std::vector<std::string>{"a1.txt", "b.txt"}));
  // Asking again after the end gives the same answer; the handle stays open until FindClose.
  EXPECT_FALSE(FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  // The first close ended the handle's life, so a second one is refused with an error.
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FindTest, SizesAndTimes) {
  WriteFile(dir_ / "sized.bin", std::string(5000, 's'));
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(U16(dir_ / "SIZED.BIN").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  // The size is split into two 32-bit halves; 5000 fits in the low one, so the high one must be
  // zero. The data lies in the caller's structure and can be read after the handle is closed.
  EXPECT_EQ(data.nFileSizeLow, 5000u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  WIN32_FILE_ATTRIBUTE_DATA info{};
  ASSERT_TRUE(GetFileAttributesExW(U16(dir_ / "sized.bin").c_str(), GetFileExInfoStandard, &info));
  // The listing and the direct query have to agree on the write time of the same file.
  EXPECT_EQ(FileTimeToUInt64(data.ftLastWriteTime), FileTimeToUInt64(info.ftLastWriteTime));
}

TEST(FindPathIgnoringCase, ResolvesEachComponent) {
  TempDir dir;
  WriteFile(dir / "Data" / "KestInfo" / "Item.PkInfo", "x");
  fs::create_directory(dir / "Data" / "empty");
  struct Case {
    std::u16string asked;
    std::u16string found;
  };
  const std::u16string base = U16(dir.path());
  // Letter case is corrected and backslashes become slashes, but the rest of the text is kept: a
  // trailing slash, "." and ".." stay in place. The result is empty when a component is missing or
  // when a file stands where a folder is needed, as in "item.pkinfo/x".
  const Case cases[] = {
      {base + u"/data/kestinfo/item.pkinfo", base + u"/Data/KestInfo/Item.PkInfo"},
      {base + u"\\DATA\\KESTINFO\\ITEM.PKINFO", base + u"/Data/KestInfo/Item.PkInfo"},
      {base + u"/Data/KestInfo/Item.PkInfo", base + u"/Data/KestInfo/Item.PkInfo"},
      {base + u"/data/KESTINFO/", base + u"/Data/KestInfo/"},
      {base + u"/data/./Empty/../kestinfo", base + u"/Data/./empty/../KestInfo"},
      {base + u"/data/none/item.pkinfo", u""},
      {base + u"/data/kestinfo/item.pkinfo/x", u""},
      {u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.asked));
    EXPECT_EQ(U8(FindPathIgnoringCase(c.asked.c_str())), U8(c.found));
  }
  EXPECT_EQ(FindPathIgnoringCase(nullptr), u"");
}

TEST(FindPathIgnoringCase, NamesThatDifferOnlyInCasePickTheSameOneEveryTime) {
  TempDir dir;
  WriteFile(dir / "readme", "lower");
  WriteFile(dir / "README", "upper");
  // The spelling asked for equals neither name, so both are candidates. The expected one is first
  // in byte order, as capitals have lower codes. The two files can exist side by side only on a
  // file system that tells case apart.
  EXPECT_EQ(FindPathIgnoringCase(U16(dir / "ReadMe").c_str()), U16(dir / "README"));
}
