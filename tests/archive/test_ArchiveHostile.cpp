// Archives whose entries try to leave the target folder. Each is made at run time twice: as a zip
// by python3's zipfile and as a 7z through the library with a test update callback. Absolute
// names point into a watched folder beside the target, so that an escape would be seen there.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "archive/C7ZipReader.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace kest::archive_test;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::U8;
using kestSevenZip::C7ZipReader;

struct HostileCase {
  const char* label;
  std::vector<HostileEntry> entries;  // after a harmless "ok.txt"
  bool refusedBeforeWriting;          // the guard sees it in the listing
};

std::vector<HostileCase> Cases(const fs::path& outside) {
  const std::u16string abs = U16(outside / "abs");
  return {
      {"dotdot slash", {{u"../x"}}, true},
      {"dotdot backslash", {{u"..\\x"}}, true},
      {"climbs through a folder", {{u"a/../../x"}}, true},
      {"climbs with backslashes", {{u"a\\..\\..\\x"}}, true},
      {"absolute slash", {{abs}}, true},
      {"absolute backslash", {{Backslashed(abs)}}, true},
      {"drive", {{u"C:\\x"}}, true},
      {"the folder itself", {{u"a/.."}}, true},
      {"dot", {{u"."}}, true},
      // The link entry becomes a plain file holding its text, so nothing can be written below it.
      {"link then a file below it", {{u"link", false, true, U8(U16(outside))}, {u"link/x"}}, false},
  };
}

TEST(ArchiveHostile, NoEntryLeavesTheTargetFolder) {
  for (bool use7z : {true, false}) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    int n = 0;
    for (const HostileCase& c : Cases(outside)) {
      SCOPED_TRACE(std::string(use7z ? "7z: " : "zip: ") + c.label);
      fs::path root = dir / ("case" + std::to_string(n++));
      fs::create_directories(root);
      fs::create_directories(outside);
      fs::path archive = root / (use7z ? "hostile.7z" : "hostile.zip");
      MakeHostileArchive(archive, use7z, c.entries);

      C7ZipReader reader;
      ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
      ASSERT_EQ(reader.Open(Bstr(U16(archive))), win::S_OK);
      // Listed as they are (a leading separator is dropped from the item's path before comparing).
      for (const HostileEntry& e : c.entries) {
        if (e.name[0] != u'/' && e.name[0] != u'\\') {
          EXPECT_TRUE(reader.ContainsItem(e.name.c_str())) << U8(e.name);
        }
      }

      EXPECT_EQ(reader.ExtractAll(U16(root / "target").c_str()), win::E_FAIL);
      std::set<std::string> target = ListTree(root / "target");
      if (c.refusedBeforeWriting) {
        EXPECT_TRUE(target.empty()) << *target.begin();
      } else {
        EXPECT_FALSE(fs::is_symlink(root / "target/link"));
        EXPECT_FALSE(fs::exists(root / "target/link/x"));
      }
      for (const HostileEntry& e : c.entries) {
        if (c.refusedBeforeWriting) {
          EXPECT_EQ(reader.ExtractFile(e.name.c_str(), U16(root / "single").c_str()), win::E_FAIL) << U8(e.name);
        }
      }
      EXPECT_TRUE(ListTree(root / "single").empty());

      // Nothing beside the target and nothing in the watched folder.
      std::set<std::string> top;
      for (const auto& entry : fs::directory_iterator(root)) top.insert(entry.path().filename().string());
      top.erase(archive.filename().string());
      top.erase("target");
      top.erase("single");
      EXPECT_TRUE(top.empty()) << *top.begin();
      EXPECT_TRUE(ListTree(outside).empty());
      EXPECT_FALSE(fs::exists(dir / "x"));
    }
  }
}

TEST(ArchiveHostile, AnItemWithALeadingSeparatorIsFoundButNotExtracted) {
  for (bool use7z : {true, false}) {
    for (const char16_t* name : {u"\\kestinfo\\item.pkinfo", u"/kestinfo/item.pkinfo"}) {
      SCOPED_TRACE(std::string(use7z ? "7z: " : "zip: ") + U8(name));
      TempDir dir;
      fs::path archive = dir / (use7z ? "p.7z" : "p.zip");
      MakeHostileArchive(archive, use7z, {{name}});
      C7ZipReader reader;
      ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
      ASSERT_EQ(reader.Open(Bstr(U16(archive))), win::S_OK);
      EXPECT_TRUE(reader.ContainsItem(u"kestinfo\\item.pkinfo"));
      EXPECT_TRUE(reader.ContainsItem(u"KESTINFO/ITEM.PKINFO"));
      // The name asked for is harmless; the item's own path is not, and the guard checks that
      // (the folder is there, so nothing else would stop the write).
      fs::create_directories(dir / "target/kestinfo");
      EXPECT_EQ(reader.ExtractFile(u"kestinfo\\item.pkinfo", U16(dir / "target").c_str()), win::E_FAIL);
      EXPECT_EQ(ListTree(dir / "target"), std::set<std::string>{"kestinfo"});
      EXPECT_FALSE(fs::exists("/kestinfo/item.pkinfo"));
    }
  }
}

TEST(ArchiveHostile, LinksAlreadyInTheTargetAreNotFollowed) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "outside", dir / "target/evil");
  fs::create_symlink(dir / "outside/victim.txt", dir / "target/dangling.txt");
  for (bool use7z : {true, false}) {
    SCOPED_TRACE(use7z ? "7z" : "zip");
    fs::path archive = dir / (use7z ? "p.7z" : "p.zip");
    MakeHostileArchive(archive, use7z, {{u"evil/x"}});
    C7ZipReader reader;
    ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
    ASSERT_EQ(reader.Open(Bstr(U16(archive))), win::S_OK);
    EXPECT_EQ(reader.ExtractAll(U16(dir / "target").c_str()), win::E_FAIL);
    EXPECT_EQ(reader.ExtractFile(u"evil/x", U16(dir / "target").c_str()), win::E_FAIL);

    fs::path replaced = dir / (use7z ? "r.7z" : "r.zip");
    MakeHostileArchive(replaced, use7z, {{u"dangling.txt", false, false, "plain"}});
    ASSERT_EQ(reader.Open(Bstr(U16(replaced))), win::S_OK);
    ASSERT_EQ(reader.ExtractAll(U16(dir / "target").c_str()), win::S_OK);
    EXPECT_FALSE(fs::is_symlink(dir / "target/dangling.txt"));
    EXPECT_EQ(ReadFile(dir / "target/dangling.txt"), "plain");
    fs::remove(dir / "target/dangling.txt");
    fs::create_symlink(dir / "outside/victim.txt", dir / "target/dangling.txt");
  }
  EXPECT_TRUE(ListTree(dir / "outside").empty());
}

// A FILETIME keeps its time below 2^63; larger ones from an entry must not wrap into the past.
TEST(ArchiveHostile, EntryTimesBeyondWhatAFileTimeHoldsAreClamped) {
  TempDir dir;
  const uint64_t times[] = {uint64_t{1} << 63, (uint64_t{1} << 63) + 1, ~uint64_t{0} - 1};
  std::vector<Entry> entries;
  for (size_t i = 0; i < std::size(times); ++i) {
    Entry e{u"t" + std::u16string(1, char16_t(u'0' + i)) + u".txt", "timed"};
    e.modified = times[i];
    entries.push_back(e);
  }
  ASSERT_EQ(MakeArchive(dir / "times.7z", true, entries), win::S_OK);
  C7ZipReader reader;
  ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
  ASSERT_EQ(reader.Open(Bstr(U16(dir / "times.7z"))), win::S_OK);
  ASSERT_EQ(reader.ExtractAll(U16(dir / "out").c_str()), win::S_OK);
  const time_t now = ::time(nullptr);
  for (size_t i = 0; i < std::size(times); ++i) {
    const fs::path file = dir / "out" / ("t" + std::to_string(i) + ".txt");
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(ReadFile(file), "timed");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, now);  // the latest time there is, never one before
  }
}

}  // namespace
