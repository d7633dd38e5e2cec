// The tile package from a cache on disk, through the packaging object's slot: what the classic
// and the compact packages hold, that the user's cache and the files beside the package are
// never changed, and that every way to fail leaves an earlier package and nothing of the call.

#include <gtest/gtest.h>

#include "engine/Settings.h"
#include "host/baldrin/Variant.h"
#include "host/objects/Hooks.h"
#include "host/strativ/Layers.h"
#include "kestGeoprocessing.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/tiles/test_tile_cache_package_fixtures.h"

namespace {

using namespace kest::tiles_test;
using kest::test::ReadFile;
using kest::test::TempDir;

constexpr win::HRESULT kMediumFull = static_cast<win::HRESULT>(0x80030070);
const win::HRESULT kSharingViolation = win::HRESULT_FROM_WIN32(win::ERROR_SHARING_VIOLATION);

fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

// Keeps the names that start with the prefix and cuts it off: "v101/Roads/conf.xml" under
// "v101/Roads/" becomes "conf.xml". rfind with position 0 can match at the start alone, so a
// prefix found deeper in a name does not count.
std::set<std::string> Under(const std::set<std::string>& names, const std::string& prefix) {
  std::set<std::string> out;
  for (const std::string& n : names)
    if (n.rfind(prefix, 0) == 0) out.insert(n.substr(prefix.size()));
  return out;
}

// The ASSERT needs a function returning void, and on failure it leaves this helper but not the
// test that called it.
void SetDouble(host::IPropertySet* options, const char16_t* name, double value) {
  host::Variant v(value);
  ASSERT_EQ(options->SetProperty(name, *v.get()), win::S_OK);
}

// Matches the part at any place in the name, folders included, and is sensitive to case.
bool AnyNameContains(const std::set<std::string>& names, const std::string& part) {
  for (const std::string& n : names)
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// The kinds of cache and the layouts of the package the failure tests go through.
const struct CacheLayout {
  // The first flag picks the fixture that writes the cache, the second the layout asked of the
  // package. The two are independent, since a traditional cache can become either kind of package.
  const char* name;
  bool traditional, compact;
} kCacheLayouts[] = {
    {"traditional, classic", true, false},
    {"traditional, compact", true, true},
    {"compact layout, compact", false, true},
};

// Googletest builds a new fixture for each test, so the packaging object, the folders and the
// snapshot of the temporary folder are not shared between tests. Within one test the object is
// shared by the calls made through Package, and it remembers the last layout.
class TileCachePackage : public testing::Test {
 protected:
  void SetUp() override { kest::test::UseFreshRegistry(); }
  // Locks, free space and forced failures are set through hooks that outlive a test body, and an
  // ASSERT can leave the body early. Resetting here keeps them from reaching the next test.
  void TearDown() override { win::hooks::ResetAll(); }

  // The BString temporaries live until the end of the full expression, so the raw pointers taken
  // from them stay valid for the whole call.
  win::HRESULT Package(const fs::path& cache, const fs::path& target, host::IPropertySet* options,
                       host::ITrackCancel* tracker = nullptr) {
    return b.Interface()->PackageTileCache(B(cache).get(), B(target).get(), options, tracker);
  }
  // Passes the cache path as the very text given, for tests where the spelling itself matters or
  // is not a plain folder path.
  win::HRESULT PackageText(const std::u16string& cache, const fs::path& target, host::IPropertySet* options) {
    return b.Interface()->PackageTileCache(host::BString(cache).get(), B(target).get(), options, nullptr);
  }
  // Options naming the layout (the object keeps the last one it was given).
  static win::ComPtr<host::IPropertySet> Layout(bool compact) {
    // Sets the option for the classic layout too, rather than leaving it out. After a compact call
    // on the same object, a call without the option would stay compact.
    auto options = NewOptions();
    SetBool(options.get(), u"CreateTPK2", compact ? win::VARIANT_TRUE : win::VARIANT_FALSE);
    return options;
  }
  // Without a tile layer the option is left unset, which differs from passing an empty one. The
  // Json is converted during this call, so the pointer need not outlive it.
  static win::ComPtr<host::IPropertySet> Compact(const Json* tileLayer = nullptr) {
    auto options = Layout(true);
    if (tileLayer) SetObject(options.get(), u"TileLayerJO", HostJson(*tileLayer).get());
    return options;
  }
  // Compares whole sets, so a missing package fails as surely as a stray file beside it. The
  // temporary folder must match its state when the fixture was built, so a stage a test expects to
  // remain has to be removed before this is called.
  void ExpectNothingLeft(const std::set<std::string>& kept = {}) {
    EXPECT_EQ(EntriesOf(out.path()), kept);
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  }

  // Caches are written to the first folder, packages to the second, and archives are unpacked in
  // the third. Keep scratch files out of the second, because ExpectNothingLeft lists its entries
  // exactly.
  TempDir in, out, x;
  Object b;
  Tracker t;
  // Declared after the three TempDirs, and so initialised after them: folders they have made in
  // the temporary folder by then belong to the snapshot and are not taken for leftovers.
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

// Runs without options, which on a new object gives the classic layout. The snapshot of the cache
// taken before the call serves twice, as the list of files the package must hold and as proof that
// the cache did not change.
TEST_F(TileCachePackage, AClassicPackageHoldsTheCacheUnderItsNameWithItsLayerFile) {
  const fs::path cache = WriteTraditionalCache(in.path());
  const auto before = Contents(cache);
  // Both texts are set on the object and not in the options. The description is looked for in two
  // places below, the item information and the layer file.
  b->put_Description(host::BString(u"Roads of the town.").get());
  b->put_Credits(host::BString(u"Road makers").get());
  const fs::path package = out / "Roads.tpk";
  ASSERT_EQ(Package(cache, package, nullptr, t.tracker.get()), win::S_OK);
  // A zip archive begins with the letters PK.
  EXPECT_EQ(ReadFile(package).substr(0, 2), "PK");
  ASSERT_TRUE(SevenZipAccepts(package));

  // The whole cache, as it is, under its own name; its layer file beside it.
  const std::set<std::string> names = ArchiveFileNames(package);
  // Folders end in a slash in the snapshot. They are dropped because the archive listing is
  // compared by file names alone.
  std::set<std::string> cacheFiles;
  for (const auto& [path, bytes] : before)
    if (path.back() != '/') cacheFiles.insert(path);
  // Equality works both ways: no file of the cache is missing and none was added under its folder.
  EXPECT_EQ(Under(names, "v101/Roads/"), cacheFiles);
  for (const char* name : {"v101/Roads.lyr", "kestinfo/item.pkinfo", "kestinfo/iteminfo.xml"})
    EXPECT_TRUE(names.count(name)) << name;
  // Working names of the packaging run must not travel in the archive.
  EXPECT_FALSE(AnyNameContains(names, "MyTempDoc"));
  EXPECT_FALSE(AnyNameContains(names, ".kest-"));
  EXPECT_EQ(Contents(cache), before);
  ExpectNothingLeft({"Roads.tpk"});

  ASSERT_TRUE(ExtractArchive(package, x.path()));
  EXPECT_EQ(ReadFile(x / "v101" / "Roads" / "_alllayers" / "L06" / "R0080C0000.bundle"),
            ReadFile(cache / "_alllayers" / "L06" / "R0080C0000.bundle"));
  EXPECT_EQ(Element(ReadFile(x / "kestinfo" / "item.pkinfo"), "type"), "Tile Package");
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "title"), "Roads");
  EXPECT_EQ(Element(info, "description"), "Roads of the town.");
  // The layer file finds the packaged cache and carries the overrides.
  Json layer = ReadJson(x / "v101" / "Roads.lyr");
  EXPECT_EQ(layer["release"], 5);
  EXPECT_EQ(layer["layer"]["cachePath"], "Roads");
  EXPECT_EQ(layer["layer"]["dataFolder"], ".");
  EXPECT_EQ(layer["layer"]["description"], "Roads of the town.");
  EXPECT_EQ(layer["layer"]["copyrightText"], "Road makers");
  EXPECT_EQ(layer["layer"]["spatialReference"], 3857);
  EXPECT_EQ(layer["layer"]["extent"]["xmin"], 946000.0);
}

// Five spellings of one folder must give the same package. A name taken from the raw text would go
// wrong for "Roads/.", whose last part is a dot, or for "Roads/sub/..".
TEST_F(TileCachePackage, ACachePathNamesTheFolderItMeans) {
  WriteTraditionalCache(in.path());
  fs::create_directories(in / "sub");
  const std::string root = kest::test::U8(in.u16());
  std::set<std::string> first;
  for (const std::string& spelling : {root + "/Roads", root + "/Roads/", root + "/Roads/.", root + "/sub/../Roads",
                                      root + "/Roads/sub/.."}) {
    SCOPED_TRACE(spelling);
    // A path through "sub/.." resolves only where that folder exists, so it is made inside the
    // cache for this spelling alone. It stays empty and adds no file name to the package.
    if (spelling.find("Roads/sub") != std::string::npos) fs::create_directories(in / "Roads" / "sub");
    const fs::path package = out / "Roads.tpk";
    ASSERT_EQ(PackageText(kest::test::U16(spelling), package, nullptr), win::S_OK);
    std::set<std::string> names = ArchiveFileNames(package);
    names.erase("kestinfo/iteminfo.xml");  // holds the package's new id
    names.erase("kestinfo/item.pkinfo");
    EXPECT_TRUE(names.count("v101/Roads.lyr"));
    EXPECT_TRUE(names.count("v101/Roads/conf.xml"));
    // The first spelling sets the reference for the others. The two checks above pin that
    // reference to the right name, so five equally wrong packages would not pass.
    if (first.empty()) first = names;
    EXPECT_EQ(names, first);
    fs::remove(package);
    // Does nothing for the spellings that never made the folder, as remove_all accepts a path that
    // does not exist.
    fs::remove_all(in / "Roads" / "sub");
  }
}

// The level folders move from "_alllayers" to "tile": "_alllayers/L07/R0080C0080.bundle" is packed
// as "tile/L07/R0080C0080.bundle" with the same bytes. The cache's scheme file stays out, and the
// caller's root description takes its place.
TEST_F(TileCachePackage, ACompactPackageLiftsTheLevelFoldersOutOfAllLayers) {
  const fs::path cache = WriteTraditionalCache(in.path());
  const auto before = Contents(cache);
  // A file of the user's where the layer file of the compact layout would go.
  WriteText(out / "Roads.lyr", "the user's own layer file");
  const Json root = RootDescription("Roads");
  const fs::path package = out / "Roads.tpkx";
  auto options = Compact(&root);
  SetText(options.get(), u"Creator", u"Cache exporter test");
  ASSERT_EQ(Package(cache, package, options.get(), t.tracker.get()), win::S_OK);
  ASSERT_TRUE(SevenZipAccepts(package));

  const std::set<std::string> names = ArchiveFileNames(package);
  std::set<std::string> expected = BundleNames("tile/");
  expected.insert({"tile/root.json", "tile/iteminfo.json"});
  // The item files and thumbnails are set aside, and what remains must equal the bundles plus the
  // two descriptions. An extra file anywhere else in the archive therefore fails the test.
  std::set<std::string> packaged;
  for (const std::string& n : names)
    if (n.rfind("kestinfo/", 0) != 0 && n.rfind("thumbnail", 0) != 0) packaged.insert(n);
  EXPECT_EQ(packaged, expected);
  EXPECT_FALSE(AnyNameContains(names, "conf.xml"));
  // The extension is matched by case, so a file ending in capitals is not lifted as a bundle.
  // ACompactPackageWithoutBundlesFails depends on the same rule.
  EXPECT_FALSE(AnyNameContains(names, ".BUNDLE"));
  EXPECT_FALSE(names.count("kestinfo/item.pkinfo"));

  EXPECT_EQ(ReadFile(out / "Roads.lyr"), "the user's own layer file");
  EXPECT_EQ(Contents(cache), before);
  ExpectNothingLeft({"Roads.tpkx", "Roads.lyr"});

  ASSERT_TRUE(ExtractArchive(package, x.path()));
  // With no service definition asked for, the root description comes through unchanged.
  // AnElevationCacheCarriesItsImageServiceDescription shows the case where it is merged.
  EXPECT_EQ(ReadJson(x / "tile" / "root.json"), root);
  Json item = ReadJson(x / "tile" / "iteminfo.json");
  EXPECT_EQ(item["creator"], "Cache exporter test");
  EXPECT_EQ(item["type"], "Compact Tile Package");
  EXPECT_EQ(item["title"], "Roads");
  EXPECT_EQ(ReadFile(x / "tile" / "L07" / "R0080C0080.bundle"), ReadFile(cache / "_alllayers" / "L07" / "R0080C0080.bundle"));
}

TEST_F(TileCachePackage, ACacheThatIsNotTraditionalIsCopiedWholeAndLeftAsItWas) {
  // A cache already in the compact tile layout, and an unpacked classic tile package.
  const fs::path compactCache = WriteCompactCache(in.path(), "Roads");
  const fs::path unpacked = in / "Unpacked";
  {
    // The second input is made by the object itself: a classic package is built from a cache in
    // the extraction folder, then unpacked. The archive is deleted at once, or it would count as a
    // leftover in the loop below.
    const fs::path first = out / "Unpacked.tpk";
    ASSERT_EQ(Package(WriteTraditionalCache(x.path(), "Unpacked"), first, nullptr), win::S_OK);
    ASSERT_TRUE(ExtractArchive(first, unpacked));
    fs::remove(first);
  }
  const struct {
    const char* name;
    fs::path cache;
    bool compact;
    // These are whole names from the root of the archive, not parts of names. "root.json" in the
    // second set rules out a copy at the top while "tile/root.json" is still required.
    std::set<std::string> holds, lacks;
  } cases[] = {
      {"compact layout, compact package", compactCache, true,
       {"tile/root.json", "tile/iteminfo.json", "tile/L05/R0000C0000.bundle", "tile/L07/R0080C0080.bundle"},
       {"conf.xml", "iteminfo.json", "root.json"}},
      {"unpacked classic package, classic package", unpacked, false,
       {"v101/Unpacked.lyr", "v101/Unpacked/conf.xml", "v101/Unpacked/_alllayers/L06/R0080C0000.bundle",
        "kestinfo/item.pkinfo"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Contents(c.cache);
    const fs::path package = out / (c.compact ? "Roads.tpkx" : "Roads.tpk");
    // The layout is named in both rounds because they share one object; the classic round follows
    // the compact one and would otherwise inherit its layout.
    ASSERT_EQ(Package(c.cache, package, Layout(c.compact).get(), t.tracker.get()), win::S_OK);
    ASSERT_TRUE(SevenZipAccepts(package));
    const std::set<std::string> names = ArchiveFileNames(package);
    for (const std::string& n : c.holds) EXPECT_TRUE(names.count(n)) << n;
    for (const std::string& n : c.lacks) EXPECT_FALSE(names.count(n)) << n;
    EXPECT_FALSE(AnyNameContains(names, ".kest-"));
    // Every file of the user's cache, byte for byte, and no file more.
    EXPECT_EQ(Contents(c.cache), before);
    ExpectNothingLeft({package.filename().string()});
    if (c.compact) {
      // The extraction folder still holds the cache that the unpacked package was made from.
      fs::remove_all(x.path());
      ASSERT_TRUE(ExtractArchive(package, x.path()));
      // The cache's own root description travels; the item description is this package's.
      EXPECT_EQ(ReadJson(x / "tile" / "root.json"), RootDescription("Roads"));
      // This is the creator written when the options name none; the compact test above sets its
      // own.
      EXPECT_EQ(ReadJson(x / "tile" / "iteminfo.json")["creator"], "ExportMapServerCache");
    }
    fs::remove(package);
  }
}

TEST_F(TileCachePackage, ATileThatCannotBeReadFailsTheCallAndKeepsAnEarlierPackage) {
  for (const auto& c : kCacheLayouts) {
    SCOPED_TRACE(c.name);
    // Both fixtures write to the same place, so the previous round's cache is cleared to keep two
    // layouts from mixing in one folder.
    fs::remove_all(in.path());
    const fs::path cache = c.traditional ? WriteTraditionalCache(in.path()) : WriteCompactCache(in.path());
    // The same bundle exists in both layouts, under a different parent folder.
    const fs::path tile = cache / (c.traditional ? "_alllayers" : "tile") / "L06" / "R0080C0000.bundle";
    const auto before = Contents(cache);
    const fs::path package = out / (c.compact ? "Roads.tpkx" : "Roads.tpk");
    // Known text stands in the target's place, so a package that was replaced, truncated or
    // deleted shows at once.
    WriteText(package, "an earlier package");
    win::hooks::LockPath(U16(tile));
    // The error of the read must come back as it is, not turned into a general failure.
    EXPECT_EQ(Package(cache, package, Layout(c.compact).get(), t.tracker.get()), kSharingViolation);
    // Released before the cache is read again for the comparison.
    win::hooks::UnlockPath(U16(tile));
    EXPECT_EQ(ReadFile(package), "an earlier package");
    EXPECT_EQ(Contents(cache), before);
    ExpectNothingLeft({package.filename().string()});
    fs::remove(package);
  }
}

// Each case must be turned down on its arguments alone, before a stage folder exists and before
// the object takes over any option.
TEST_F(TileCachePackage, WrongCallsAreRefusedBeforeAnythingIsMade) {
  const fs::path cache = WriteTraditionalCache(in.path());
  // This folder lies beside the cache, but a classic package copies it in, so a package written
  // there would land within its own input.
  fs::create_directories(in / "servicedescriptions" / "mapserver");
  // By its text, a target under this link lies outside the cache; only resolving the link shows
  // that it lies inside.
  fs::create_directory_symlink(cache, out / "into-the-cache");
  // Covers the parent folder and not just the cache, so that a file made among the descriptions
  // would be seen too.
  const auto before = Contents(in.path());
  const struct {
    const char* name;
    std::u16string cache;
    fs::path package;
    bool compact;
  } cases[] = {
      {"no cache path", u"", out / "Roads.tpkx", false},
      {"no package path", U16(cache), fs::path(), false},
      {"a package without a base name", U16(cache), out / ".tpkx", false},
      {"the package inside the cache", U16(cache), cache / "Roads.tpkx", true},
      {"the package over a file of the cache", U16(cache), cache / "conf.xml", false},
      {"the package over the cache", U16(cache), cache, false},
      {"the package inside the cache through a link", U16(cache), out / "into-the-cache" / "Roads.tpkx", true},
      {"classic, the package inside the descriptions it copies", U16(cache),
       in / "servicedescriptions" / "mapserver" / "Roads.tpk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, since its stage location and layout are read after the call and
    // must not come from an earlier one.
    Object fresh;
    const win::HRESULT hr = fresh.Interface()->PackageTileCache(
        host::BString(c.cache).get(), c.package.empty() ? host::BString().get() : B(c.package).get(),
        c.compact ? Compact().get() : nullptr, nullptr);
    EXPECT_EQ(hr, win::E_INVALIDARG);
    EXPECT_TRUE(fresh->stageLocation.IsEmpty());
    // The layout of a refused call is not taken for the object's.
    EXPECT_FALSE(fresh->createTpk2);
    EXPECT_EQ(Contents(in.path()), before);
    EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"into-the-cache"}));
  }
}

// The compact layout is built from bundles, so finding none is an error rather than an empty
// package. A classic package copies the cache whole and does not need them.
TEST_F(TileCachePackage, ACompactPackageWithoutBundlesFails) {
  // An exploded cache, and one whose only bundle is named in capitals.
  const fs::path exploded = in / "Exploded";
  fs::create_directories(exploded / "_alllayers" / "L05" / "R0000002a");
  EXPECT_EQ(host::WriteCacheInfoFile(U16(exploded / "conf.xml").c_str(),
                                     CacheDescription(u"PNG", host::kCacheStorageExploded).get()),
            win::S_OK);
  WriteText(exploded / "_alllayers" / "L05" / "R0000002a" / "C0000002b.png", "a tile");
  const fs::path capitals = in / "Capitals";
  fs::create_directories(capitals / "_alllayers" / "L05");
  EXPECT_EQ(host::WriteCacheInfoFile(U16(capitals / "conf.xml").c_str(), CacheDescription().get()), win::S_OK);
  WriteText(capitals / "_alllayers" / "L05" / "R0000C0000.BUNDLE", "a bundle");
  for (const fs::path& cache : {exploded, capitals}) {
    SCOPED_TRACE(cache.filename().string());
    EXPECT_EQ(Package(cache, out / "Roads.tpkx", Compact().get()), win::E_FAIL);
    ExpectNothingLeft();
  }
  // The same caches make classic packages.
  EXPECT_EQ(Package(exploded, out / "Roads.tpk", Layout(false).get()), win::S_OK);
}

// Walks the stopping point through the whole call. Run k is stopped at the k-th question to the
// tracker: if a call asks N questions, runs 1 to N end in E_ABORT and run N + 1 finishes, with N
// counted as stopped.
TEST_F(TileCachePackage, AnInterruptAtAnyQuestionLeavesTheEarlierPackageAndNothingElse) {
  for (const auto& c : kCacheLayouts) {
    SCOPED_TRACE(c.name);
    fs::remove_all(in.path());
    const fs::path cache = c.traditional ? WriteTraditionalCache(in.path()) : WriteCompactCache(in.path());
    const auto before = Contents(cache);
    const fs::path package = out / (c.compact ? "Roads.tpkx" : "Roads.tpk");
    WriteText(package, "an earlier package");
    const Json root = RootDescription("Roads");
    bool finished = false;
    int stopped = 0;
    // The bound keeps a call that never finishes from looping for ever; the check of the finished
    // flag below then fails.
    for (int k = 1; k < 400 && !finished; ++k) {
      SCOPED_TRACE(k);
      Tracker stop;
      stop.tracker->StopAtQuestion(k);
      // A new object in each run, so nothing kept from an aborted call can help or hinder the
      // next.
      Object fresh;
      const win::HRESULT hr = fresh.Interface()->PackageTileCache(
          B(cache).get(), B(package).get(), c.compact ? Compact(&root).get() : nullptr, stop.tracker.get());
      EXPECT_EQ(Contents(cache), before);
      if (hr == win::S_OK) {
        finished = true;
        // The run that gets through must really replace the earlier package, not just report
        // success.
        EXPECT_NE(ReadFile(package), "an earlier package");
        ExpectNothingLeft({package.filename().string()});
        continue;
      }
      // Any result other than success or an abort ends the test here, since later values of k
      // would say nothing more.
      ASSERT_EQ(hr, win::E_ABORT);
      ++stopped;
      EXPECT_EQ(ReadFile(package), "an earlier package");
      ExpectNothingLeft({package.filename().string()});
    }
    EXPECT_TRUE(finished);
    // The copy asks before every entry: stops fall inside it too.
    EXPECT_GT(stopped, 8);
    fs::remove(package);
  }
}

TEST_F(TileCachePackage, LowDiskSpaceStopsTheCall) {
  const fs::path cache = WriteTraditionalCache(in.path());
  // Shows that this amount is too little; the test does not check from which amount the call would
  // go on.
  win::hooks::SetFreeSpace(4999999);
  EXPECT_EQ(Package(cache, out / "Roads.tpk", nullptr, t.tracker.get()), kMediumFull);
  ExpectNothingLeft();
}

// Each case makes one host operation fail and expects its error code unchanged and the earlier
// package kept. Whether the stage folder remains depends on the step that failed.
TEST_F(TileCachePackage, FailuresOfTheHostAfterTheStageExists) {
  const fs::path cache = WriteTraditionalCache(in.path());
  const Json root = RootDescription("Roads");
  const struct {
    const char* name;
    bool compact;
    const char* operation;
    bool stageStays;
  } cases[] = {
      {"the cache does not open", false, "RasterWorkspace.OpenRasterDataset", false},
      {"no layer is made", true, "LayerFactory.CreateLayersFromName", false},
      {"the root description cannot be written", true, "MapServiceHelpers.WriteJSONFile", true},
      {"the input document cannot be made", false, "MapDocumentWriter.New", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lifts the failure forced by the previous case. It has to come before the new one is set, or
    // it would clear that as well.
    win::hooks::ResetAll();
    const fs::path package = out / (c.compact ? "Roads.tpkx" : "Roads.tpk");
    WriteText(package, "an earlier package");
    host::hooks::FailEveryCall(c.operation, win::E_ACCESSDENIED);
    Object fresh;
    EXPECT_EQ(fresh.Interface()->PackageTileCache(B(cache).get(), B(package).get(),
                                                  c.compact ? Compact(&root).get() : nullptr, nullptr),
              win::E_ACCESSDENIED);
    EXPECT_EQ(ReadFile(package), "an earlier package");
    // These steps end the call as they fail; the others go through the cleanup.
    const fs::path stage = fs::path(kest::test::U8(fresh->stageLocation.u16()));
    EXPECT_EQ(fs::is_directory(stage), c.stageStays) << stage;
    // Cleared by the test after the check, so that ExpectNothingLeft can show that nothing besides
    // the stage was left.
    fs::remove_all(stage);
    ExpectNothingLeft({package.filename().string()});
    fs::remove(package);
  }
}

TEST_F(TileCachePackage, AnElevationCacheCarriesItsImageServiceDescription) {
  const fs::path cache = WriteTraditionalCache(in.path(), "Elevation", u"LERC");
  // Classic: its own description file, with the caller's scales and extent.
  {
    auto options = NewOptions();
    SetBool(options.get(), u"CreateServiceDefinition", win::VARIANT_TRUE);
    // The two scales and the extent must reach the service description as given. The 947000 here
    // differs from the 946000 that the layer file in the first test holds, so a value taken from
    // the cache instead would be noticed.
    SetDouble(options.get(), u"MinScale", 73957190.948944);
    SetDouble(options.get(), u"MaxScale", 4622324.434309);
    SetObject(options.get(), u"fullExtent", Envelope(947000, 6001000, 955000, 6009000, 3857).get());
    const fs::path package = out / "Elevation.tpk";
    ASSERT_EQ(Package(cache, package, options.get()), win::S_OK);
    ASSERT_TRUE(ExtractArchive(package, x.path()));
    Json service = ReadJson(x / "servicedescriptions" / "imageserver" / "imageserver.json");
    EXPECT_EQ(service["type"], "ImageServer");
    EXPECT_EQ(service["contents"]["cacheType"], "Elevation");
    EXPECT_EQ(service["contents"]["minScale"], 73957190.948944);
    EXPECT_EQ(service["contents"]["maxScale"], 4622324.434309);
    EXPECT_EQ(service["contents"]["fullExtent"]["xmin"], 947000);
    EXPECT_EQ(service["contents"]["fullExtent"]["ymax"], 6009000);
    // The image service description stands for the map service one.
    EXPECT_FALSE(fs::exists(x / "servicedescriptions" / "mapserver"));
    fs::remove(package);
  }
  // Compact: merged into the root description the caller gave.
  {
    Json root = RootDescription("Elevation", "LERC");
    // Put in so that the merge has something to undo: the capabilities must be gone afterwards and
    // the permission must have turned from true to false.
    root["exportTileCapabilities"] = Json{{"maxExportTilesCount", 100000}};
    root["exportTilesAllowed"] = true;
    auto options = Compact(&root);
    SetBool(options.get(), u"CreateServiceDefinition", win::VARIANT_TRUE);
    const fs::path package = out / "Elevation.tpkx";
    ASSERT_EQ(Package(cache, package, options.get()), win::S_OK);
    // Clears what the classic half unpacked, so the files read next come from the compact package.
    fs::remove_all(x.path());
    ASSERT_TRUE(ExtractArchive(package, x.path()));
    Json merged = ReadJson(x / "tile" / "root.json");
    EXPECT_EQ(merged["cacheType"], "Elevation");
    EXPECT_EQ(merged["exportTilesAllowed"], false);
    EXPECT_FALSE(merged.contains("exportTileCapabilities"));
    for (const char* gone : {"storageFormat", "format", "compressionQuality", "lercError"})
      EXPECT_FALSE(merged["tileInfo"].contains(gone)) << gone;
    // The compact stage is read through the root description given: its scheme comes back.
    EXPECT_EQ(merged["tileInfo"]["lods"].size(), 8u);
    EXPECT_EQ(merged["storageInfo"]["storageFormat"], "kestMapCacheStorageModeCompactV2");
    const std::vector<std::string> keys = Keys(merged);
    // Guards the step back of two from the end, which is undefined on a shorter list.
    ASSERT_GE(keys.size(), 2u);
    // The order of the keys is part of the result: both extents come last, the full one after the
    // initial one.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
              (std::vector<std::string>{"initialExtent", "fullExtent"}));
    // No extent was given in this half, so the cache's own is expected.
    EXPECT_EQ(merged["fullExtent"], CacheExtent());
  }
}

// Packages the same cache twice, first with nothing beside it, so that a description is made, then
// with a description folder beside it, which is taken over byte for byte.
TEST_F(TileCachePackage, AMapServiceDescriptionIsMadeOrTheCachesOwnIsTaken) {
  const fs::path cache = WriteTraditionalCache(in.path());
  auto options = NewOptions();
  SetBool(options.get(), u"CreateServiceDefinition", win::VARIANT_TRUE);
  const fs::path package = out / "Roads.tpk";
  ASSERT_EQ(Package(cache, package, options.get()), win::S_OK);
  // The scheme file the description was made with is handed back.
  host::Variant confPath;
  // The call writes into the caller's option set, so a set used once is no longer what the caller
  // filled in.
  ASSERT_EQ(options->GetProperty(u"confPath", confPath.put()), win::S_OK);
  EXPECT_EQ(confPath.TextValue().u16(), U16(cache / "conf.xml"));
  std::set<std::string> names = ArchiveFileNames(package);
  EXPECT_TRUE(names.count("servicedescriptions/mapserver/mapserver.json"));
  EXPECT_FALSE(AnyNameContains(names, "MyTempDoc"));
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  Json service = ReadJson(x / "servicedescriptions" / "mapserver" / "mapserver.json");
  EXPECT_EQ(service["type"], "MapServer");
  EXPECT_EQ(service["contents"]["mapName"], "Roads");
  fs::remove(package);

  // Descriptions beside the cache go in as they are, and none is made.
  WriteText(in / "servicedescriptions" / "mapserver" / "mapserver.json", R"({"type": "the cache's own"})");
  // A new set, because the first one now holds the scheme path and would hide whether this call
  // wrote one.
  auto again = NewOptions();
  SetBool(again.get(), u"CreateServiceDefinition", win::VARIANT_TRUE);
  ASSERT_EQ(Package(cache, package, again.get()), win::S_OK);
  names = ArchiveFileNames(package);
  EXPECT_EQ(Under(names, "servicedescriptions/"), (std::set<std::string>{"mapserver/mapserver.json"}));
  fs::remove_all(x.path());
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  EXPECT_EQ(ReadFile(x / "servicedescriptions" / "mapserver" / "mapserver.json"), R"({"type": "the cache's own"})");
  // The result is not checked, as the property may well be absent; what counts is that no text
  // comes back when no description was made.
  again->GetProperty(u"confPath", confPath.put());
  EXPECT_FALSE(confPath.Is(win::VT_BSTR));
}

// Three calls on one object, and their order matters: compact by option, compact by memory, then
// classic by option.
TEST_F(TileCachePackage, TheLayoutOptionStaysWithTheObject) {
  const fs::path cache = WriteTraditionalCache(in.path());
  ASSERT_EQ(Package(cache, out / "first.tpkx", Compact().get()), win::S_OK);
  EXPECT_TRUE(b->createTpk2);
  // Without the option the next call keeps the compact layout; an option of another type counts
  // as absent.
  auto wrongType = NewOptions();
  // Zero would mean the classic layout if the number were read as a boolean. A compact package
  // therefore proves that the value was ignored, not converted.
  SetInt(wrongType.get(), u"CreateTPK2", 0);
  ASSERT_EQ(Package(cache, out / "second.tpkx", wrongType.get()), win::S_OK);
  EXPECT_TRUE(ArchiveFileNames(out / "second.tpkx").count("tile/L05/R0000C0000.bundle"));
  auto classic = NewOptions();
  SetBool(classic.get(), u"CreateTPK2", win::VARIANT_FALSE);
  ASSERT_EQ(Package(cache, out / "third.tpk", classic.get()), win::S_OK);
  // A real boolean false does switch the object back, and the new layout is the one it now
  // remembers.
  EXPECT_FALSE(b->createTpk2);
  EXPECT_TRUE(ArchiveFileNames(out / "third.tpk").count("v101/Roads/conf.xml"));
}

}  // namespace
