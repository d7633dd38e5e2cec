// Unpacking local packages and item files: the folder named after the item, its release
// subfolder and main files, reuse of an earlier unpack, a caller's root, and failures that leave
// nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "host/baldrin/BString.h"
#include "host/com/Object.h"
#include "kestGeoprocessing.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "reader/PackageCache.h"
#include "reader/Unpack.h"
#include "reader/UnpackFolders.h"
#include "tests/reader/ReaderTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::reader_test::Helper;
using kest::reader_test::Leftovers;
using kest::reader_test::MakeSamplePackage;
using kest::reader_test::PkinfoXml;
using kest::reader_test::SampleSpec;
using kest::reader_test::SetKeepDownloadFile;
using kest::reader_test::Tree;
using kest::reader_test::U16;
using kest::reader_test::U8;
using kest::reader_test::Unpack;
using kest::reader_test::UnpackResult;
using kest::reader_test::UnpackRoot;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

// Item files written by hand in these tests use this id, so they describe the same item as the
// packages built from a default SampleSpec. The folder suffix 783422 follows from it: another
// default id would change the expected folder names throughout.
const std::u16string kId = SampleSpec{}.id;

// <root>/City_<six hex digits of the id's digest>
fs::path SampleFolder(const fs::path& root) { return root / "City_783422"; }

// Every file below path (or path itself) with its content, folders as "/".
std::map<std::string, std::string> Contents(const fs::path& path) {
  std::map<std::string, std::string> out;
  // A plain file is stored under the empty key, so a file standing where the folder would go can
  // be compared before and after as well.
  if (fs::is_regular_file(path)) out[""] = ReadFile(path);
  for (const std::string& name : Tree(path))
    out[name] = name.back() == '/' ? "/" : ReadFile(path / name);
  return out;
}

// Gives the expected list in the form of UnpackResult::mainFiles, so that one comparison covers
// count, order and text.
std::vector<std::u16string> Paths(const std::vector<fs::path>& paths) {
  std::vector<std::u16string> out;
  for (const fs::path& p : paths) out.push_back(U16(p));
  return out;
}

// Each test starts with empty unpacking locations, package cache and registry, also when the
// program runs all its tests in one process.
class ReaderUnpack : public ::testing::Test {
 protected:
  // Some tests also call this halfway to make the next unpack start from nothing. Only the folders
  // of these two package types are cleared, so a test that unpacks another type without giving a
  // root needs its folder added here.
  void SetUp() override {
    fs::remove_all(UnpackRoot(u"Project Package"));
    fs::remove_all(UnpackRoot(u"Layer Package"));
    fs::remove_all(U8(kest::PackageCacheRoot().u16()));
    kest::test::UseFreshRegistry();
    win::hooks::ResetAll();
  }
  // A failed ASSERT leaves the test body before its own ResetAll, and a hook still armed would
  // then make calls fail in the next test.
  void TearDown() override { win::hooks::ResetAll(); }
};

}  // namespace

TEST_F(ReaderUnpack, TheSamplePackageUnpacksIntoItsVersionedFolder) {
  for (bool use7z : {true, false}) {
    SCOPED_TRACE(use7z ? "7z" : "zip");
    // Without this the second format would be served from the folder that the first one unpacked,
    // and its archive would not be extracted at all.
    SetUp();
    TempDir dir;
    SampleSpec spec;
    spec.use7z = use7z;
    const fs::path package = MakeSamplePackage(dir.path(), spec);
    Helper helper;
    UnpackResult r = Unpack(helper, package);
    ASSERT_EQ(r.hr, win::S_OK);
    const fs::path folder = SampleFolder(UnpackRoot(u"Project Package"));
    // What is handed out is the release subfolder with a trailing slash, not the item's folder
    // above it; main files come back as full paths.
    EXPECT_EQ(r.folder, U16(folder / "p30") + u"/");
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.mainFiles, Paths({folder / "p30" / "City.tprx"}));
    EXPECT_EQ(r.reserved, 4711);
    // The item-file folder goes; everything else is there; the package stays.
    EXPECT_EQ(Tree(folder), (std::set<std::string>{"commondata/", "commondata/userdata/",
                                                   "commondata/userdata/readme.txt", "commondata/roads.geojson",
                                                   "p30/", "p30/City.tprx"}));
    EXPECT_EQ(ReadFile(folder / "p30" / "City.tprx"), spec.files.at("p30/City.tprx"));
    EXPECT_TRUE(fs::exists(package));
    EXPECT_TRUE(Leftovers(UnpackRoot(u"Project Package")).empty());

    // What the unpack read stays on the object.
    win::BSTR text = nullptr;
    // The object passes ownership of each string to the caller, so text is freed before the next
    // getter overwrites it.
    ASSERT_EQ(helper->get_ItemId(&text), win::S_OK);
    EXPECT_EQ(std::u16string(text), kId);
    win::SysFreeString(text);
    ASSERT_EQ(helper->get_PackageVersion(&text), win::S_OK);
    EXPECT_EQ(std::u16string(text), u"13.7");
    win::SysFreeString(text);
    ASSERT_EQ(helper->get_CurrentVersion(&text), win::S_OK);
    EXPECT_EQ(std::u16string(text), u"13.7");
    win::SysFreeString(text);
    win::VARIANT_BOOL later = 0;
    EXPECT_EQ(helper->IsVersion11OrLater(&later), win::S_OK);
    // 13.7 is above 11, hence VARIANT_TRUE.
    EXPECT_EQ(later, win::VARIANT_TRUE);
    // The index counts from 0: with one main file, 1 is the first index out of range.
    EXPECT_EQ(helper->GetMainFile(1, &text), win::E_INVALIDARG);
  }
}

TEST_F(ReaderUnpack, ASecondUnpackReusesTheFolderWithoutExtracting) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  const fs::path folder = SampleFolder(UnpackRoot(u"Project Package"));
  // A new Helper for each call, so whatever the second unpack reuses must come from disk and not
  // from the object's state.
  UnpackResult first = Unpack(Helper(), package);
  ASSERT_EQ(first.hr, win::S_OK);
  // An extraction would put the package's own text back, so the survival of this edit shows that
  // nothing was extracted.
  WriteFile(folder / "p30" / "City.tprx", "changed after the first unpack");
  WriteFile(folder / "added.txt", "mine");

  Helper again;
  UnpackResult second = Unpack(again, package);
  ASSERT_EQ(second.hr, win::S_OK);
  EXPECT_EQ(second.folder, first.folder);
  EXPECT_EQ(second.mainFiles, first.mainFiles);
  EXPECT_EQ(ReadFile(folder / "p30" / "City.tprx"), "changed after the first unpack");
  EXPECT_EQ(ReadFile(folder / "added.txt"), "mine");
  EXPECT_FALSE(fs::exists(folder / "kestinfo"));
}

TEST_F(ReaderUnpack, ACallersRootIsCreatedAndTheHostsCopyStillServesFirst) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  // Neither level exists yet, so the unpack has to create both.
  const fs::path root = dir / "mine" / "deeper";
  // The caller's text may use either separator and doubled ones: what comes back has neither.
  const std::u16string given = U16(dir.path()) + u"\\\\mine//deeper\\";
  // The text given mixes "\\", "//" and a trailing "\", yet names the same folder as root; the
  // result is compared with the plain spelling.
  UnpackResult r = Unpack(Helper(), package, given);
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(r.folder, U16(SampleFolder(root) / "p30") + u"/");
  EXPECT_EQ(r.folder.find(u"//"), std::u16string::npos);
  // An unpack into a caller's root leaves no second copy in the host's location.
  EXPECT_FALSE(fs::exists(SampleFolder(UnpackRoot(u"Project Package"))));
  EXPECT_TRUE(Leftovers(root).empty());

  // With a copy in the host's location, that copy is handed out whatever root is given.
  ASSERT_EQ(Unpack(Helper(), package).hr, win::S_OK);
  // Removing the caller's copy leaves the host's as the only one. The root is then not even
  // created again, as the last check shows.
  fs::remove_all(root);
  r = Unpack(Helper(), package, U16(root));
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(r.folder, U16(SampleFolder(UnpackRoot(u"Project Package")) / "p30") + u"/");
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(ReaderUnpack, UnpackingAgainIntoTheFolderPutsThePackagesFilesBackAndKeepsTheUsers) {
  TempDir dir;
  SampleSpec spec;
  // Read-only in the package, so the second unpack has to replace a file on disk that carries that
  // attribute.
  spec.files["p30/data/locked.txt"] = "from the package";
  spec.readOnly = {"p30/data/locked.txt"};
  const fs::path package = MakeSamplePackage(dir.path(), spec);
  const fs::path root = dir / "out";
  const fs::path folder = SampleFolder(root);
  ASSERT_EQ(Unpack(Helper(), package, U16(root)).hr, win::S_OK);

  // The user works in the folder: a file of their own, an edit of a file the package names, a
  // package file removed, a folder of their own, a read-only file of their own.
  WriteFile(folder / "notes.txt", "mine");
  WriteFile(folder / "p30" / "City.tprx", "edited");
  fs::remove(folder / "commondata" / "userdata" / "readme.txt");
  fs::create_directories(folder / "p30" / "mine");
  WriteFile(folder / "p30" / "mine" / "draft.txt", "draft");
  // The attribute and the time taken next guard the user's file: a rewrite with the same text
  // would pass the content check but change the time.
  ASSERT_TRUE(win::SetFileAttributesW(U16(folder / "notes.txt").c_str(), win::FILE_ATTRIBUTE_READONLY));
  const fs::file_time_type notesTime = fs::last_write_time(folder / "notes.txt");

  // The folder in a caller's root is extracted into again, unlike the one in the host's location,
  // which is handed out as it stands.
  UnpackResult r = Unpack(Helper(), package, U16(root));
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(r.folder, U16(folder / "p30") + u"/");
  // Every file of the package is there as the package has it ...
  EXPECT_EQ(ReadFile(folder / "p30" / "City.tprx"), spec.files.at("p30/City.tprx"));
  EXPECT_EQ(ReadFile(folder / "commondata" / "userdata" / "readme.txt"), "read me");
  EXPECT_EQ(ReadFile(folder / "p30" / "data" / "locked.txt"), "from the package");
  // ... and everything of the user's stays as it was.
  EXPECT_EQ(ReadFile(folder / "notes.txt"), "mine");
  EXPECT_EQ(fs::last_write_time(folder / "notes.txt"), notesTime);
  EXPECT_EQ(ReadFile(folder / "p30" / "mine" / "draft.txt"), "draft");
  EXPECT_FALSE(fs::exists(folder / "kestinfo"));
  EXPECT_TRUE(Leftovers(root).empty());
  // Nothing else: the package's files, the user's, and the record beside the folder.
  std::set<std::string> expected = {U8(kest::UnpackRecordName(u"City_783422").u16()), "City_783422/notes.txt",
                                    "City_783422/p30/mine/", "City_783422/p30/mine/draft.txt"};
  // Adds each package file and the folders above it. "p30/City.tprx" gives
  // "City_783422/p30/City.tprx", "City_783422/p30/" and "City_783422/"; the parent of the last is
  // empty, which ends the loop. The set absorbs folders met twice.
  for (const auto& [name, content] : spec.files)
    for (fs::path part = fs::path("City_783422") / name; !part.empty(); part = part.parent_path())
      expected.insert(part.string() + (part == fs::path("City_783422") / name ? "" : "/"));
  EXPECT_EQ(Tree(root), expected);
}

TEST_F(ReaderUnpack, AFolderOfThatNameThatIsNotThisPackagesIsLeftAlone) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  // Another package whose id's digest begins alike (found by trying ids "other-<n>").
  const std::u16string colliding = u"other-23691165";
  // Checks that the two ids still lead to one folder name. If the naming changed, the cases below
  // would no longer collide and would prove nothing.
  ASSERT_EQ(kest::MakeUnpackFolderName(u"City", colliding), u"City_783422");
  SampleSpec other;
  other.fileName = "other/City.ppkx";
  other.id = colliding;
  other.files = {{"p30/City.tprx", "the other project"}};
  // Both packages are called City.ppkx, as the folder name is built from the item's name, so they
  // need separate folders on disk.
  fs::create_directories(dir / "other");
  const fs::path otherPackage = MakeSamplePackage(dir.path(), other);

  struct Case {
    const char* label;
    std::function<void(const fs::path& root)> arrange;  // what stands at <root>/City_783422 first
    std::string otherFolder;  // where this package goes
  };
  const Case cases[] = {
      {"the other package, unpacked first",
       [&](const fs::path& root) { ASSERT_EQ(Unpack(Helper(), otherPackage, U16(root)).hr, win::S_OK); },
       "City_783422_1"},
      {"a folder someone made", [](const fs::path& root) { WriteFile(root / "City_783422" / "own.txt", "own"); },
       "City_783422_1"},
      {"a file of that name", [](const fs::path& root) { WriteFile(root / "City_783422", "a file"); },
       "City_783422_1"},
      {"a copy of this package's folder put in its place",
       [&](const fs::path& root) {
         ASSERT_EQ(Unpack(Helper(), package, U16(root)).hr, win::S_OK);
         // The copy has the package's files under the expected name, and the record beside it is
         // still in place, yet it is not the folder that the unpack made. Matching name and
         // contents must therefore not be enough to claim it.
         fs::rename(root / "City_783422", root / "moved");
         fs::copy(root / "moved", root / "City_783422", fs::copy_options::recursive);
         WriteFile(root / "City_783422" / "own.txt", "own");
       },
       "City_783422_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir / "roots" / c.label;
    fs::create_directories(root);
    // An ASSERT that fails inside arrange leaves only the lambda; the loop goes on and the checks
    // below run against an unprepared root.
    c.arrange(root);
    // Taken after arrange and before the unpack, so the later comparison covers just what the
    // unpack does to the foreign folder.
    const std::map<std::string, std::string> before = Contents(root / "City_783422");
    UnpackResult r = Unpack(Helper(), package, U16(root));
    ASSERT_EQ(r.hr, win::S_OK);
    EXPECT_EQ(r.folder, U16(root / c.otherFolder / "p30") + u"/");
    EXPECT_EQ(ReadFile(root / c.otherFolder / "p30" / "City.tprx"), SampleSpec{}.files.at("p30/City.tprx"));
    EXPECT_EQ(Contents(root / "City_783422"), before);
    // The next unpack finds its own folder again, in the host's location too.
    EXPECT_EQ(Unpack(Helper(), package, U16(root)).folder, r.folder);
  }

  // In the host's location the other package's folder is not reused for this one.
  ASSERT_EQ(Unpack(Helper(), otherPackage).hr, win::S_OK);
  // The other package already holds the plain name here, so this one moves on to "_1". The two
  // calls at the end check that each package then finds its own folder again, whichever was
  // unpacked last.
  UnpackResult r = Unpack(Helper(), package);
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(r.folder, U16(UnpackRoot(u"Project Package") / "City_783422_1" / "p30") + u"/");
  EXPECT_EQ(ReadFile(UnpackRoot(u"Project Package") / "City_783422" / "p30" / "City.tprx"), "the other project");
  EXPECT_EQ(Unpack(Helper(), package).folder, r.folder);
  EXPECT_EQ(Unpack(Helper(), otherPackage).folder,
            U16(UnpackRoot(u"Project Package") / "City_783422" / "p30") + u"/");
}

TEST_F(ReaderUnpack, MainFilesByPackageType) {
  struct Case {
    const char* label;
    std::u16string type;
    std::string extension;
    std::map<std::string, std::string> files;
    // These names are appended to the folder's path, so {""} means one main file that is the
    // folder itself, while {} means none.
    std::vector<std::string> mainFiles;  // relative to the folder handed out
    std::string subfolder;               // "" when the folder itself is handed out
  };
  // The table fixes selection as well as order: Connection.lut displaces Roads.lyrx, c.MAPX
  // matches despite its capitals, a.mxd comes before the mapx files, and m.mxd does not count in a
  // mobile map package.
  const Case cases[] = {
      {"schema package: only the connection file", u"Schema Package", ".lpkx",
       {{"p30/Connection.lut", "c"}, {"p30/Roads.lyrx", "l"}}, {"Connection.lut"}, "p30/"},
      {"layer package without a connection file", u"Layer Package", ".lpkx",
       {{"p20/b.lyrx", "l"}, {"p20/A.lyrx", "l"}, {"p20/notes.txt", "n"}}, {"A.lyrx", "b.lyrx"}, "p20/"},
      {"no type reads as a layer package", u"", ".lpk", {{"v101/Roads.lyrx", "l"}}, {"Roads.lyrx"}, "v101/"},
      {"map package: mxd files first", u"Map Package", ".mpkx",
       {{"p30/b.mapx", "m"}, {"p30/a.mxd", "m"}, {"p30/c.MAPX", "m"}}, {"a.mxd", "b.mapx", "c.MAPX"}, "p30/"},
      {"mobile map package", u"Mobile Map Package", ".mmpk", {{"p30/m.mapx", "m"}, {"p30/m.mxd", "x"}}, {"m.mapx"},
       "p30/"},
      {"tile package without release folder", u"Tile Package", ".tpk", {{"Layers.lyr", "l"}}, {"Layers.lyr"}, ""},
      {"geoprocessing package", u"Geoprocessing Package", ".gpkx", {{"p30/Tools.rltx", "t"}}, {"Tools.rltx"}, "p30/"},
      {"locator package", u"Locator Package", ".gcpk", {{"p30/Streets.loc", "l"}}, {"Streets.loc"}, "p30/"},
      {"a package of any files: the folder itself", u"Terrix Package", ".lpk", {{"p30/x.lyrx", "x"}}, {""}, ""},
      {"another type has none", u"Vector Tile Package", ".vtpk", {{"p30/x.lyrx", "x"}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    SampleSpec spec;
    spec.fileName = "Pkg" + c.extension;
    spec.type = c.type;
    spec.files = c.files;
    const fs::path package = MakeSamplePackage(dir.path(), spec);
    // A fresh root for each case keeps one case from meeting the folder of another, since all of
    // them unpack to Pkg_783422.
    UnpackResult r = Unpack(Helper(), package, U16(dir / "out"));
    ASSERT_EQ(r.hr, win::S_OK);
    // An empty subfolder gives ".../Pkg_783422/" and "p30/" gives ".../Pkg_783422/p30/", so the
    // trailing slash is there either way.
    const std::u16string folder = U16(dir / "out" / "Pkg_783422") + u"/" + U16(c.subfolder);
    EXPECT_EQ(r.folder, folder);
    std::vector<std::u16string> expected;
    for (const std::string& m : c.mainFiles) expected.push_back(folder + U16(m));
    EXPECT_EQ(r.mainFiles, expected);
  }
}

TEST_F(ReaderUnpack, AnItemFileNamingALocalPackageUnpacksItAndKeepsIt) {
  TempDir dir;
  // Even with this setting at 0 the package has to survive, because it is the user's own local
  // file and not a download.
  SetKeepDownloadFile(0);
  const fs::path package = MakeSamplePackage(dir.path());
  // The item file lies in another folder than the package, so the package can be found only
  // through packagelocation.
  const fs::path item = dir / "items" / "city.pkinfo";
  fs::create_directories(item.parent_path());
  WriteFile(item, PkinfoXml({{"ID", U8(kId)}, {"name", "City"}, {"type", "Project Package"},
                             {"created", "1700000000999"}, {"packagelocation", package.string()},
                             {"pkinfolocation", "https://portal.example/item.pkinfo"}}));
  Helper helper;
  UnpackResult r = Unpack(helper, item);
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(r.mainFiles, Paths({SampleFolder(UnpackRoot(u"Project Package")) / "p30" / "City.tprx"}));
  EXPECT_TRUE(fs::exists(package));
  win::LONG created = 0;
  EXPECT_EQ(helper->get_PackageCreated(&created), win::S_OK);
  // The item file gives milliseconds and the property seconds: 1700000000999 becomes 1700000000.
  // The 999 shows that the value is cut and not rounded, which would give 1700000001.
  EXPECT_EQ(created, 1700000000);
  win::BSTR location = nullptr;
  EXPECT_EQ(helper->get_PkinfoLocation(&location), win::S_OK);
  EXPECT_EQ(std::u16string(location), u"https://portal.example/item.pkinfo");
  win::SysFreeString(location);
}

TEST_F(ReaderUnpack, WithoutAPackageLocationThePackageIsLookedForBesideTheItemFile) {
  TempDir dir;
  SampleSpec spec;
  spec.fileName = "Roads.lpk";
  spec.type = u"Layer Package";
  spec.files = {{"p30/Roads.lyrx", "l"}};
  fs::create_directories(dir / "items");
  const fs::path beside = MakeSamplePackage(dir / "items", spec);
  // There is no packagelocation here. The item is named "Roads" while its file is roads.pkinfo,
  // and the package beside it is Roads.lpk.
  WriteFile(dir / "items" / "roads.pkinfo", PkinfoXml({{"ID", U8(kId)}, {"name", "Roads"}, {"type", "Layer Package"}}));
  UnpackResult r = Unpack(Helper(), dir / "items" / "roads.pkinfo", U16(dir / "out"));
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(r.mainFiles, Paths({dir / "out" / "Roads_783422" / "p30" / "Roads.lyrx"}));
  EXPECT_TRUE(fs::exists(beside));

  // A name that climbs out of the item file's folder names a file inside it.
  fs::copy_file(beside, dir / "Up.lpk");
  // "../Up" would lead to the copy just made one folder higher. That file exists and is a good
  // package, so the E_FAIL below shows that it was not used.
  WriteFile(dir / "items" / "up.pkinfo", PkinfoXml({{"ID", "up"}, {"name", "../Up"}, {"type", "Layer Package"}}));
  r = Unpack(Helper(), dir / "items" / "up.pkinfo", U16(dir / "out2"));
  EXPECT_EQ(r.hr, win::E_FAIL);
  // The slash of "../Up" turns into "_", which makes the expected file ".._Up.lpk" inside the item
  // file's folder. Once it is there, the same call succeeds.
  fs::copy_file(beside, dir / "items" / ".._Up.lpk");
  r = Unpack(Helper(), dir / "items" / "up.pkinfo", U16(dir / "out2"));
  EXPECT_EQ(r.hr, win::S_OK);
}

TEST_F(ReaderUnpack, AnEarlierUnpackRecordedInTheCacheServesAnItemFile) {
  TempDir dir;
  // Built by hand and outside the host's location, so only the cache record can lead to it.
  const fs::path unpacked = dir / "earlier";
  fs::create_directories(unpacked / "p30");
  WriteFile(unpacked / "p30" / "City.tprx", "{}");
  fs::create_directories(U8(kest::PackageCacheRoot().u16()));
  WriteFile(fs::path(U8(kest::PackageCacheRoot().u16())) / ("City_" + U8(kId) + ".cacheinfo"),
            "<KEST_PackageCacheInformation><Created>1700000000</Created><UnpackedLocation>" + unpacked.string() +
                "</UnpackedLocation></KEST_PackageCacheInformation>");
  // The item's 1600000000000 milliseconds are 1600000000 seconds, earlier than the record's
  // 1700000000, so the recorded unpack is not out of date. The package location is one where no
  // download could succeed; a good result therefore means that none was needed.
  WriteFile(dir / "city.pkinfo", PkinfoXml({{"ID", U8(kId)}, {"name", "City"}, {"type", "Project Package"},
                                            {"created", "1600000000000"},
                                            {"packagelocation", "http://127.0.0.1:1/never/asked.ppkx"}}));
  UnpackResult r = Unpack(Helper(), dir / "city.pkinfo");
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(r.folder, U16(unpacked / "p30") + u"/");
  EXPECT_EQ(r.mainFiles, Paths({unpacked / "p30" / "City.tprx"}));
}

TEST_F(ReaderUnpack, ACorruptPackageFailsAndLeavesNothingToReuse) {
  TempDir dir;
  SampleSpec spec;
  spec.use7z = false;  // stored: the bytes of a file can be damaged in place
  spec.files["commondata/big.csv"] = std::string(200000, 'x');
  const fs::path package = MakeSamplePackage(dir.path(), spec);
  std::string bytes = ReadFile(package);
  // A run of 1000 equal characters is found only while the entry is stored uncompressed. Should
  // the archive helper begin to compress it, the ASSERT below stops the test.
  const size_t at = bytes.find(std::string(1000, 'x'));
  ASSERT_NE(at, std::string::npos);
  // Changes one byte and no length, so the archive's structure still reads and only the entry's
  // checksum no longer fits its data.
  bytes[at + 500] = 'y';
  WriteFile(package, bytes);
  // The item file still reads: what fails is the extraction of the damaged file.
  {
    Helper helper;
    kest::reader_test::Bstr path(package);
    win::VARIANT id;
    win::VariantInit(&id);
    ASSERT_EQ(helper->GetPackageProperty(path, 0, &id), win::S_OK);
    win::VariantClear(&id);
  }

  const fs::path root = UnpackRoot(u"Project Package");
  // The second call matters most: had the first left a partial folder, it would be taken for an
  // earlier unpack and handed out as a success.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    UnpackResult r = Unpack(Helper(), package);
    EXPECT_EQ(r.hr, win::E_FAIL);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.folder, u"");
    EXPECT_FALSE(fs::exists(SampleFolder(root)));
    EXPECT_TRUE(Leftovers(root).empty());
  }
}

// A client that also hears the extraction; it stops the unpack at the progress report stopAt
// (0: never).
class ExtractionClient final : public host::ComObject<ExtractionClient, host::IPvnlInternetFileCallbackX>,
                               public kest::IUnpackProgress {
 public:
  // One set of overrides passes on to ComObject, so the object has a single reference count
  // whichever interface a caller holds.
  win::HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  // Makes the extraction interface reachable from the transfer callback. The cast must come before
  // the conversion to void*: the class has two interface bases, and the pointer returned has to be
  // that of the IUnpackProgress part.
  void* QueryOther(win::REFIID iid) {
    return iid == kest::IID_IUnpackProgress ? static_cast<kest::IUnpackProgress*>(this) : nullptr;
  }
  // Counts transfers begun; unpacking a local package must leave it at 0.
  win::HRESULT OnStart() override { return ++transfers, win::S_OK; }
  win::HRESULT OnFinish(win::VARIANT_BOOL) override { return win::S_OK; }
  win::HRESULT OnProgress(win::LONGLONG, win::LONGLONG, win::LONGLONG, win::VARIANT_BOOL*) override {
    return win::S_OK;
  }
  win::HRESULT OnExtractStart(win::LONGLONG totalBytes) override {
    events.push_back("start " + std::to_string(totalBytes));
    return win::S_OK;
  }
  win::HRESULT OnExtractProgress(win::LONGLONG doneBytes, win::VARIANT_BOOL* keepGoing) override {
    done.push_back(doneBytes);
    // The report is stored before this test, so stopAt = 1 stops at the first one. When it does
    // not stop, keepGoing stays as the caller set it.
    if (stopAt && static_cast<int>(done.size()) == stopAt) *keepGoing = win::VARIANT_FALSE;
    return win::S_OK;
  }
  win::HRESULT OnExtractFinish(win::VARIANT_BOOL ok) override {
    events.push_back(ok == win::VARIANT_TRUE ? "finish ok" : "finish failed");
    return win::S_OK;
  }

  int stopAt = 0;
  int transfers = 0;
  // Start and finish are kept apart from the progress values, so that a test can compare this list
  // exactly without knowing how many reports arrive in between.
  std::vector<std::string> events;
  std::vector<win::LONGLONG> done;
};

TEST_F(ReaderUnpack, ACallbackThatAnswersTheExtractionInterfaceHearsTheExtractionAndCanStopIt) {
  TempDir dir;
  SampleSpec spec;
  spec.use7z = false;
  // 3 << 20 is 3145728 bytes, so that the extraction has something to report on.
  spec.files["commondata/big.csv"] = std::string(3 << 20, 'x');
  const fs::path package = MakeSamplePackage(dir.path(), spec);
  // The total is what the entries hold together: the files 7z extracts, byte for byte.
  TempDir extracted;
  // Needs the 7z program on the search path. It gives a total that does not depend on the code
  // under test.
  ASSERT_EQ(kest::test::Run("7z x -y -o'" + extracted.path().string() + "' '" + package.string() + "' > /dev/null"), 0);
  long long total = 0;
  for (const auto& e : fs::recursive_directory_iterator(extracted.path()))
    if (e.is_regular_file()) total += static_cast<long long>(e.file_size());
  const fs::path root = UnpackRoot(u"Project Package");

  auto client = host::MakeObject<ExtractionClient>();
  UnpackResult r = Unpack(Helper(), package, u"", client.get());
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(client->events, (std::vector<std::string>{"start " + std::to_string(total), "finish ok"}));
  // Must be an ASSERT: back() on an empty vector, two lines below, is undefined.
  ASSERT_FALSE(client->done.empty());
  EXPECT_TRUE(std::is_sorted(client->done.begin(), client->done.end()));
  EXPECT_EQ(client->done.back(), total);
  EXPECT_EQ(client->transfers, 0) << "the transfer callback hears downloads only";

  // A stop at the first report: the unpack is cancelled and nothing of it stays.
  SetUp();
  // The wipe just above is needed because the first unpack succeeded: its folder would be reused
  // without an extraction, and there would be no report to stop at.
  auto stopping = host::MakeObject<ExtractionClient>();
  stopping->stopAt = 1;
  r = Unpack(Helper(), package, u"", stopping.get());
  EXPECT_EQ(r.hr, win::E_ABORT);
  EXPECT_EQ(r.count, 0);
  // The finish call also comes after a stop, so a client can rely on it to close what it opened at
  // the start.
  EXPECT_EQ(stopping->events.back(), "finish failed");
  EXPECT_FALSE(fs::exists(SampleFolder(root)));
  EXPECT_TRUE(Leftovers(root).empty());
}

TEST_F(ReaderUnpack, RefusedArguments) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  WriteFile(dir / "notes.txt", "text");
  WriteFile(dir / "text.ppkx", "text");
  Helper helper;
  EXPECT_EQ(Unpack(helper, dir / "notes.txt").hr, win::E_INVALIDARG);
  EXPECT_EQ(Unpack(helper, dir / "streets.gcpkx").hr, win::E_INVALIDARG);
  EXPECT_EQ(Unpack(helper, dir / "missing.pkinfo").hr, win::E_INVALIDARG);
  // Of these files only text.ppkx both exists and is named like a package. It gets as far as being
  // opened, hence E_FAIL where the others are refused as arguments.
  EXPECT_EQ(Unpack(helper, dir / "text.ppkx").hr, win::E_FAIL);
  EXPECT_EQ(Unpack(helper, "").hr, win::E_INVALIDARG);
  win::LONG count = 0;
  win::BSTR folder = nullptr;
  kest::reader_test::Bstr path(package);
  // The folder and the count are both required, so each is left out once with the other one given.
  EXPECT_EQ(helper->UnpackPackage(path, nullptr, nullptr, nullptr, nullptr, &count), win::E_POINTER);
  EXPECT_EQ(helper->UnpackPackage(path, nullptr, nullptr, nullptr, &folder, nullptr), win::E_POINTER);
  // The reserved argument may be missing.
  EXPECT_EQ(helper->UnpackPackage(path, nullptr, nullptr, nullptr, &folder, &count), win::S_OK);
  win::SysFreeString(folder);

  // An expected type that the item file does not have.
  host::BString out;
  win::LONG n = 0;
  // Calls the implementation directly, because UnpackPackage has no argument for an expected type.
  // The sample is a Project Package, so asking for a Map Package must fail.
  EXPECT_EQ(kest::UnpackPackageImpl(helper.State(), U16(package).c_str(), u"Map Package", u"", nullptr, nullptr,
                                    out.put(), &n),
            win::E_FAIL);
}

TEST_F(ReaderUnpack, AnUnpackRootThatCannotBeMadeFails) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  // A plain file stands where a parent folder is needed, so no folder can be made below it.
  WriteFile(dir / "a file", "in the way");
  UnpackResult r = Unpack(Helper(), package, U16(dir / "a file" / "below"));
  EXPECT_EQ(r.hr, win::E_FAIL);
  // This root could be made, so the failure has to come from the hooked call. The hook is cleared
  // right after the unpack, before the results are checked.
  win::hooks::FailEveryCall("SHCreateDirectoryExW", win::ERROR_ACCESS_DENIED);
  r = Unpack(Helper(), package, U16(dir / "new root"));
  win::hooks::ResetAll();
  EXPECT_EQ(r.hr, win::E_FAIL);
  EXPECT_FALSE(fs::exists(dir / "new root" / "City_783422"));
}

TEST_F(ReaderUnpack, ReadOnlyFilesInThePackageNeitherFailTheUnpackNorStayBehind) {
  TempDir dir;
  SampleSpec spec;
  // The two kestinfo files have to be deleted at the end of the unpack, and Windows refuses to
  // delete a read-only file until the attribute is cleared. City.tprx stays and must keep its
  // attribute.
  spec.readOnly = {"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml", "p30/City.tprx"};
  const fs::path package = MakeSamplePackage(dir.path(), spec);
  const fs::path root = UnpackRoot(u"Project Package");
  struct Case {
    const char* label;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"as the package has them", [] {}},
      // The first delete of a file fails as a locked file's would: one retry clears it.
      {"a delete that fails once", [] { win::hooks::FailNthCall("DeleteFileW", 1, win::ERROR_ACCESS_DENIED); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs a real extraction; the folder left by the one before would simply be reused.
    fs::remove_all(root);
    // Armed after the clean-up and directly before the unpack, so that the first delete counted is
    // one the unpack makes.
    c.arrange();
    UnpackResult r = Unpack(Helper(), package);
    win::hooks::ResetAll();
    ASSERT_EQ(r.hr, win::S_OK);
    EXPECT_FALSE(fs::exists(SampleFolder(root) / "kestinfo"));
    EXPECT_TRUE(Leftovers(root).empty());
    // Masked to the one bit, because the file may carry other attributes as well.
    EXPECT_EQ(win::GetFileAttributesW(U16(SampleFolder(root) / "p30" / "City.tprx").c_str()) &
                  win::FILE_ATTRIBUTE_READONLY,
              win::FILE_ATTRIBUTE_READONLY);
  }
}

TEST_F(ReaderUnpack, LongItemNamesUnpack) {
  // 3 bytes in UTF-8 each: names of 224 and 248 bytes, the longest whose folder name still fits.
  auto name = [](size_t characters) {
    std::string text;
    for (size_t i = 0; i < characters; ++i) text += "\xE5\x9C\xB0";
    return text + "ab";
  };
  // The suffix "_783422" adds 7 bytes: 224 + 7 = 231 and 248 + 7 = 255, the usual limit for one
  // file name on Linux.
  for (size_t characters : {74u, 82u}) {
    const std::string itemName = name(characters);
    SCOPED_TRACE(itemName.size());
    TempDir dir;
    SampleSpec spec;
    spec.fileName = itemName + ".ppkx";
    const fs::path package = MakeSamplePackage(dir.path(), spec);
    UnpackResult r = Unpack(Helper(), package);
    ASSERT_EQ(r.hr, win::S_OK);
    const fs::path folder = UnpackRoot(u"Project Package") / (itemName + "_783422");
    EXPECT_EQ(r.mainFiles, Paths({folder / "p30" / "City.tprx"}));
    EXPECT_TRUE(Leftovers(UnpackRoot(u"Project Package")).empty());
  }

  // A name from an item file too long for any folder name is cut to fit.
  TempDir dir;
  // The package keeps its short file name, so the 302-byte name reaches the unpack through the
  // item file alone.
  const fs::path package = MakeSamplePackage(dir.path());
  const std::string longName = name(100);
  WriteFile(dir / "long.pkinfo", PkinfoXml({{"ID", U8(kId)}, {"name", longName}, {"type", "Project Package"},
                                            {"packagelocation", package.string()}}));
  UnpackResult r = Unpack(Helper(), dir / "long.pkinfo", U16(dir / "out"));
  ASSERT_EQ(r.hr, win::S_OK);
  // A limit of 255 less the 7-byte suffix leaves 248 bytes, which is 82 characters of 3 bytes and
  // 2 bytes over. The cut drops those 2 and does not split a character: 246 + 7 = 253.
  const std::string fitted = longName.substr(0, 82 * 3) + "_783422";
  EXPECT_EQ(fitted.size(), 253u);
  EXPECT_EQ(r.mainFiles, Paths({dir / "out" / fitted / "p30" / "City.tprx"}));
}

TEST_F(ReaderUnpack, WhatKilledUnpacksLeftGoesWhatLivingOnesWriteStays) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  const fs::path root = UnpackRoot(u"Project Package");
  fs::create_directories(root);
  // The owner tag in a name decides its fate: this one stands for an unpack whose process is gone,
  // the next for the running test itself.
  const std::string gone = U8(kest::reader_test::GoneOwnerTag());
  const std::string own = U8(kest::reader_test::OwnTag());
  // Staging folders and downloads as killed and running unpacks leave them, one with a
  // read-only file; and one without an owner, which nothing can judge.
  const std::vector<std::string> orphans = {".kest-unpacking-" + gone + "-0a1b2c3d",
                                            ".kest-download-" + gone + "-0a1b2c3d.package"};
  const std::vector<std::string> living = {".kest-unpacking-" + own + "-0a1b2c3d",
                                           ".kest-download-" + own + "-0a1b2c3d.package",
                                           ".City_783422.unpack-0123456789abcdef"};
  WriteFile(root / orphans[0] / "p30" / "City.tprx", "partial");
  // A read-only file would block a plain removal of the orphaned folder, so the clean-up has to
  // cope with the attribute too.
  ASSERT_TRUE(win::SetFileAttributesW(U16(root / orphans[0] / "p30" / "City.tprx").c_str(),
                                      win::FILE_ATTRIBUTE_READONLY));
  WriteFile(root / orphans[1], "partial");
  WriteFile(root / living[0] / "p30" / "City.tprx", "partial");
  WriteFile(root / living[1], "partial");
  WriteFile(root / living[2] / "p30" / "City.tprx", "partial");

  // No separate clean-up call is made: an ordinary unpack into the root is what removes the
  // orphans.
  UnpackResult r = Unpack(Helper(), package);
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(ReadFile(SampleFolder(root) / "p30" / "City.tprx"), SampleSpec{}.files.at("p30/City.tprx"));
  // An exact comparison, so it covers three things: both orphans are gone, all of the living
  // entries remain, and this unpack left no staging folder of its own.
  EXPECT_EQ(Leftovers(root), std::set<std::string>(living.begin(), living.end()));
}
