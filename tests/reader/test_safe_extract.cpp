// Slot 14 over archives whose entries try to leave the destination, made at run time as zip
// (python3's zipfile) and as 7z (through the library): a leading "../" or "..\" is refused with
// the system's own code before anything is decompressed, every other escape by the reader's guard;
// nothing is ever written outside the destination.

#include <gtest/gtest.h>

#include "kestGeoprocessing.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/reader/ReaderTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::archive_test::Backslashed;
using kest::archive_test::HostileEntry;
using kest::archive_test::MakeHostileArchive;
using kest::reader_test::Bstr;
using kest::reader_test::Helper;
using kest::reader_test::Tree;
using kest::reader_test::U16;
using kest::reader_test::U8;
using kest::test::TempDir;

namespace {

// One archive per entry. The expected code also picks the check made afterwards:
// E_UNSAFE_ARCHIVE_PATH means no target folder at all, another code with refusedBeforeWriting set
// means an empty target, and without it the target is searched for traces of the link.
struct HostileCase {
  const char* label;
  std::vector<HostileEntry> entries;  // after a harmless "ok.txt"
  win::HRESULT hr;
  // Not read when hr is E_UNSAFE_ARCHIVE_PATH, as that branch is tested first and demands more.
  bool refusedBeforeWriting;
};

// The absolute entries and the link need a real path that the test can look into afterwards, so
// the table is built anew for each TempDir.
std::vector<HostileCase> Cases(const fs::path& outside) {
  const std::u16string abs = U16(outside / "abs");
  const win::HRESULT unsafe = kest::E_UNSAFE_ARCHIVE_PATH;
  return {
      {"dotdot slash", {{u"../x"}}, unsafe, true},
      {"dotdot backslash", {{u"..\\x"}}, unsafe, true},
      {"dotdot into a sibling", {{u"../target2/x"}}, unsafe, true},
      {"an empty file above", {{u"../empty.txt", false, false, ""}}, unsafe, true},
      {"a folder above", {{u"../made", true, false, ""}}, unsafe, true},
      {"climbs through a folder", {{u"a/../../x"}}, win::E_FAIL, true},
      {"climbs with backslashes", {{u"a\\..\\..\\x"}}, win::E_FAIL, true},
      {"dotdot alone", {{u".."}}, win::E_FAIL, true},
      {"absolute slash", {{abs}}, win::E_FAIL, true},
      {"absolute backslash", {{Backslashed(abs)}}, win::E_FAIL, true},
      {"drive", {{u"C:\\x"}}, win::E_FAIL, true},
      {"the folder itself", {{u"a/.."}}, win::E_FAIL, true},
      // The link entry becomes a plain file holding its text, so nothing can be written below it.
      {"link then a file below it", {{u"link", false, true, U8(U16(outside))}, {u"link/x"}}, win::E_FAIL, false},
  };
}

}  // namespace

TEST(ReaderSafeExtract, HostileEntriesAreRefusedAndNothingLeavesTheDestination) {
  for (bool use7z : {true, false}) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    int n = 0;
    for (const HostileCase& c : Cases(outside)) {
      SCOPED_TRACE(std::string(use7z ? "7z: " : "zip: ") + c.label);
      // A folder of its own for each case: the target must not exist beforehand, and a stray file
      // is blamed on the case that wrote it.
      const fs::path root = dir / ("case" + std::to_string(n++));
      fs::create_directories(root);
      // Must exist before the extraction: otherwise a write to the absolute path could fail for
      // want of a parent folder and the case would pass for the wrong reason.
      fs::create_directories(outside);
      const fs::path archive = root / (use7z ? "hostile.7z" : "hostile.zip");
      MakeHostileArchive(archive, use7z, c.entries);

      Helper helper;
      EXPECT_EQ(helper->SafeExtract(Bstr(archive), Bstr(root / "target")), c.hr);
      if (c.hr == kest::E_UNSAFE_ARCHIVE_PATH) {
        EXPECT_FALSE(fs::exists(root / "target"));
      } else if (c.refusedBeforeWriting) {
        EXPECT_TRUE(Tree(root / "target").empty());
      } else {
        EXPECT_FALSE(fs::is_symlink(root / "target" / "link"));
        EXPECT_FALSE(fs::exists(root / "target" / "link" / "x"));
      }
      // One level up from target is root, so "../x" and "a/../../x" would both show here as "x",
      // and "../target2/x" as "target2". With the archive and the target taken out, nothing may
      // remain.
      std::set<std::string> top;
      for (const auto& entry : fs::directory_iterator(root)) top.insert(entry.path().filename().string());
      top.erase(archive.filename().string());
      top.erase("target");
      // The streamed name is evaluated only when the check fails, so begin() is not dereferenced
      // on an empty set.
      EXPECT_TRUE(top.empty()) << *top.begin();
      EXPECT_TRUE(Tree(outside).empty());
      // These three look one level higher than the listing above, beside the case folders.
      EXPECT_FALSE(fs::exists(dir / "x"));
      EXPECT_FALSE(fs::exists(dir / "empty.txt"));
      EXPECT_FALSE(fs::exists(dir / "made"));
    }
  }
}

TEST(ReaderSafeExtract, ASafeArchiveIsExtractedWhole) {
  for (bool use7z : {true, false}) {
    SCOPED_TRACE(use7z ? "7z" : "zip");
    TempDir dir;
    const fs::path archive = dir / (use7z ? "safe.7z" : "safe.zip");
    // Names that only look like climbing stay inside.
    MakeHostileArchive(archive, use7z, {{u"a/../b.txt", false, false, "b"}, {u"..x/y.txt", false, false, "y"},
                                 {u"dir", true, false, ""}, {u"empty.txt", false, false, ""}});
    Helper helper;
    ASSERT_EQ(helper->SafeExtract(Bstr(archive), Bstr(dir / "out")), win::S_OK);
    // "a/../b.txt" arrives as "b.txt" without leaving an "a/" behind, and "..x" is an ordinary
    // folder name. "ok.txt" is the entry that the archive helper puts first.
    EXPECT_EQ(Tree(dir / "out"), (std::set<std::string>{"..x/", "..x/y.txt", "b.txt", "dir/", "empty.txt", "ok.txt"}));
    EXPECT_EQ(kest::test::ReadFile(dir / "out" / "b.txt"), "b");
  }
}

TEST(ReaderSafeExtract, TheReadersFailuresComeBackAsTheyAre) {
  TempDir dir;
  kest::test::WriteFile(dir / "text.zip", "not an archive");
  Helper helper;
  EXPECT_EQ(helper->SafeExtract(Bstr(dir / "missing.zip"), Bstr(dir / "out")), win::E_FAIL);
  EXPECT_EQ(helper->SafeExtract(Bstr(dir / "text.zip"), Bstr(dir / "out")), win::E_FAIL);
  EXPECT_EQ(helper->SafeExtract(nullptr, Bstr(dir / "out")), win::E_INVALIDARG);
  const fs::path archive = dir / "ok.7z";
  MakeHostileArchive(archive, true, {});
  // The archive is valid and holds just "ok.txt", so the null destination alone causes this
  // failure; a null source, above, gives E_INVALIDARG instead.
  EXPECT_EQ(helper->SafeExtract(Bstr(archive), nullptr), win::E_FAIL);
  EXPECT_FALSE(fs::exists(dir / "out"));
}
