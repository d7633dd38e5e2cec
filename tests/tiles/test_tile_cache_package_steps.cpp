// The steps of the tile package from a cache on their own: the cache copy in both layouts, the
// scales and extent written into an image service description, and the image service
// description merged into a root description.

#include <gtest/gtest.h>

#include "engine/Bundlewright.h"
#include "host/baldrin/Variant.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/tiles/test_tile_cache_package_fixtures.h"
#include "tiles/TileCachePackage.h"

namespace {

using namespace kest::tiles_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// The tests share two temporary folders, the cache's parent and the stage, and the object b that
// carries the settings of a run. Its createTpk2 chooses the layout of a copy, so the copy tests
// set it before they call.
class TileCacheSteps : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    // The stage location ends with a separator, while the copy functions below get the same folder
    // without one.
    b->stageLocation = host::String(U16(stage.path()) + u"/");
  }
  // Planned failures such as that of CopyFileW are not tied to an object, so they would reach into
  // later tests. TearDown also runs after a failed ASSERT, which a reset at the end of a test
  // would not.
  void TearDown() override { win::hooks::ResetAll(); }

  TempDir in, stage;
  Object b;
};

// Compares the whole content before and after, so folders, the hidden file, the scheme files and
// the bundle in capitals must all arrive with the same bytes.
TEST_F(TileCacheSteps, TheClassicCopyTakesEverythingUnderTheCachesName) {
  const fs::path cache = WriteTraditionalCache(in.path());
  WriteText(cache / ".hidden", "hidden too");
  const auto before = Contents(cache);
  b->createTpk2 = false;
  // A trailing separator names the same folder.
  ASSERT_EQ(kest::CopyTileCacheFolder(*b, host::String(U16(cache) + u"/"), host::String(U16(stage.path()))), win::S_OK);
  EXPECT_EQ(Contents(stage / "Roads"), before);
}

// In this layout the levels land directly in the stage: "_alllayers/L05/R0000C0000.bundle" becomes
// "L05/R0000C0000.bundle". No folder with the cache's name is added.
TEST_F(TileCacheSteps, TheCompactCopyTakesOnlyBundlesAndLiftsTheLevels) {
  const fs::path cache = WriteTraditionalCache(in.path());
  // A level folder outside "_alllayers" keeps its place; "_AllLayers" is no "_alllayers".
  WriteText(cache / "L09" / "R0000C0000.bundle", "outside");
  WriteText(cache / "_AllLayers" / "L10" / "R0000C0000.bundle", "other case");
  // The ending has to be exactly ".bundle" at the very end. The expected set leaves out this file
  // and also the fixture's "R0000C0000.BUNDLE", so the comparison minds letter case.
  WriteText(cache / "_alllayers" / "L05" / "R0000C0000.bundle.bak", "not a bundle");
  b->createTpk2 = true;
  ASSERT_EQ(kest::CopyTileCacheFolder(*b, host::String(U16(cache)), host::String(U16(stage.path()))), win::S_OK);
  std::set<std::string> files;
  // Contents marks folders with a final slash; leaving them out compares files only, whatever
  // folders the copy has made.
  for (const auto& [path, bytes] : Contents(stage.path()))
    if (path.back() != '/') files.insert(path);
  std::set<std::string> expected = BundleNames();
  expected.insert({"L09/R0000C0000.bundle", "_AllLayers/L10/R0000C0000.bundle"});
  EXPECT_EQ(files, expected);
  // The fixture writes each bundle's own path into it, so equal bytes show that the right tile
  // went to this place and not merely some tile.
  EXPECT_EQ(ReadFile(stage / "L06" / "R0080C0000.bundle"), ReadFile(cache / "_alllayers" / "L06" / "R0080C0000.bundle"));
}

// Three runs on one cache. Between them the stage is removed and made again, so that a file kept
// from an earlier run cannot hide what the next one does.
TEST_F(TileCacheSteps, ACopyKeepsWhatIsThereAndFailsOnATileThatDoesNotCopy) {
  const fs::path cache = WriteTraditionalCache(in.path());
  b->createTpk2 = true;
  // This is where the compact copy would put the cache's "_alllayers/L05" bundle. The copy still
  // succeeds and leaves these bytes alone.
  WriteText(stage / "L05" / "R0000C0000.bundle", "there before");
  ASSERT_EQ(kest::CopyTileCacheFiles(*b, host::String(U16(cache)), host::String(U16(stage.path()))), win::S_OK);
  EXPECT_EQ(ReadFile(stage / "L05" / "R0000C0000.bundle"), "there before");

  // A link among the tiles is not copied, nor followed: the copy fails.
  fs::remove_all(stage.path());
  fs::create_directories(stage.path());
  fs::remove(cache / "_alllayers" / "L06" / "R0080C0000.bundle");
  // The link's target is a real bundle, so a copy that followed it would succeed and leave a file
  // in the stage. Both the failure and the missing file are checked.
  fs::create_symlink(cache / "_alllayers" / "L05" / "R0000C0000.bundle", cache / "_alllayers" / "L06" / "R0080C0000.bundle");
  EXPECT_TRUE(win::FAILED(kest::CopyTileCacheFiles(*b, host::String(U16(cache)), host::String(U16(stage.path())))));
  EXPECT_FALSE(fs::exists(stage / "L06" / "R0080C0000.bundle"));

  // A file that cannot be written in the stage fails it with its code.
  fs::remove_all(stage.path());
  fs::create_directories(stage.path());
  // The link has to go first, or it could fail the copy before the planned error does. Three
  // bundles remain, enough for a second call of CopyFileW.
  fs::remove(cache / "_alllayers" / "L06" / "R0080C0000.bundle");
  win::hooks::FailNthCall("CopyFileW", 2, win::ERROR_DISK_FULL);
  EXPECT_EQ(kest::CopyTileCacheFiles(*b, host::String(U16(cache)), host::String(U16(stage.path()))),
            win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
}

// The tracker answers "stop" at the fourth question. S_FALSE sets a stop apart from a failure and
// from a finished copy, and the count of exactly four shows that nothing is asked after the
// answer.
TEST_F(TileCacheSteps, AStopEndsTheCopyQuietly) {
  const fs::path cache = WriteTraditionalCache(in.path());
  b->createTpk2 = false;
  Tracker stop;
  stop.tracker->StopAtQuestion(4);
  b->trackCancel = win::ComPtr<host::ITrackCancel>(stop.tracker.get());
  EXPECT_EQ(kest::CopyTileCacheFiles(*b, host::String(U16(cache)), host::String(U16(stage.path()))), win::S_FALSE);
  EXPECT_EQ(stop.tracker->QuestionCount(), 4);
  // Three entries were copied before the stop: the walk does not go on past it.
  EXPECT_LT(Contents(stage.path()).size(), Contents(cache).size());
  // With the same tracker still set in b, the folder copy gives S_OK where the file copy gave
  // S_FALSE.
  EXPECT_EQ(kest::CopyTileCacheFolder(*b, host::String(U16(cache)), host::String(U16(stage.path()))), win::S_OK);
}

// Each row lists the expected members in order, because a value that is given is taken out and
// added again at the end. With only maxScale given, it moves from third place to last and the
// others keep their order.
TEST_F(TileCacheSteps, ScalesAndTheExtentGoIntoTheServiceDescription) {
  const Json service{{"type", "ImageServer"},
                     {"contents", Json{{"name", "Elevation"}, {"minScale", 1.0}, {"maxScale", 2.0},
                                       {"fullExtent", CacheExtent()}, {"cacheType", "Elevation"}}}};
  const fs::path file = stage / "imageserver.json";
  const struct {
    const char* name;
    std::optional<double> minScale, maxScale;
    bool extent;
    Json contents;
  } cases[] = {
      {"nothing given", std::nullopt, std::nullopt, false, service["contents"]},
      {"the largest scale only", std::nullopt, 1128.5, false,
       Json{{"name", "Elevation"}, {"minScale", 1.0}, {"fullExtent", CacheExtent()}, {"cacheType", "Elevation"},
            {"maxScale", 1128.5}}},
      {"all three", 5000.0, 1128.5, true,
       Json{{"name", "Elevation"}, {"cacheType", "Elevation"}, {"minScale", 5000.0}, {"maxScale", 1128.5},
            {"fullExtent", Json{{"xmin", 1.0}, {"ymin", 2.0}, {"xmax", 3.0}, {"ymax", 4.0},
                                {"spatialReference", Json{{"code", 3857}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = service.dump(4);
    WriteText(file, written);
    auto options = NewOptions();
    // An absent scale is left out of the options altogether, so the function has to tell "not
    // given" from a number and keep the old value, such as the 1.0 of minScale.
    if (c.minScale) {
      host::Variant v(*c.minScale);
      options->SetProperty(u"MinScale", *v.get());
    }
    if (c.maxScale) {
      host::Variant v(*c.maxScale);
      options->SetProperty(u"MaxScale", *v.get());
    }
    if (c.extent) SetObject(options.get(), u"fullExtent", Envelope(1, 2, 3, 4, 3857).get());
    ASSERT_EQ(kest::ApplyScaleAndExtentToServiceJson(*b, host::String(U16(file)), options.get()), win::S_OK);
    if (!c.minScale && !c.maxScale && !c.extent) {
      // The text was written with an indent of four, so even rewriting the same JSON in another
      // layout would show here.
      EXPECT_EQ(ReadFile(file), written);  // untouched
      continue;
    }
    Json read = ReadJson(file);
    EXPECT_EQ(read["type"], "ImageServer");
    EXPECT_EQ(Keys(read["contents"]), Keys(c.contents));
    EXPECT_EQ(read["contents"], c.contents);
  }
  WriteText(file, R"({"type": "ImageServer"})");
  auto options = NewOptions();
  host::Variant v(10.0);
  options->SetProperty(u"MinScale", *v.get());
  // Without "contents" there is nowhere to put the scale: the call reports S_FALSE, which is no
  // failure code, and does not write the file. A missing file, in the last check, is a failure
  // even without options.
  EXPECT_EQ(kest::ApplyScaleAndExtentToServiceJson(*b, host::String(U16(file)), options.get()), win::S_FALSE);
  EXPECT_EQ(ReadFile(file), R"({"type": "ImageServer"})");
  EXPECT_TRUE(win::FAILED(kest::ApplyScaleAndExtentToServiceJson(*b, host::String(U16(stage / "none.json")), nullptr)));
}

// The root starts with values that the merge has to replace, drop or move, and is written afresh
// for each row, since the call changes the file in place.
TEST_F(TileCacheSteps, TheImageServiceIsMergedIntoTheRootDescription) {
  const fs::path file = stage / "root.json";
  Json root = RootDescription("Roads");
  root["exportTilesAllowed"] = true;
  root["exportTileCapabilities"] = Json{{"maxExportTilesCount", 100000}};
  root["maxScale"] = 1128.5;  // a member after the extents
  const struct {
    const char* name;
    Json storageFormat;
    std::optional<bool> exportAllowed;
    Json written;
  } cases[] = {
      {"compactV2", "compactV2", std::nullopt, "kestMapCacheStorageModeCompactV2"},
      {"another letter case", "COMPACTv2", true, "kestMapCacheStorageModeCompactV2"},
      {"another format", "exploded", false, "exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJsonFile(file, root);
    // The service's "tileInfo" replaces the root's as a whole, so "lods" and "origin" are gone
    // afterwards. Its four members on format, storage and compression are dropped, which leaves
    // rows and dpi.
    Json contents{{"cacheType", "Elevation"},
                  {"tileInfo", Json{{"rows", 256}, {"format", "LERC"}, {"storageFormat", "compactV2"},
                                    {"compressionQuality", 0}, {"lercError", 0.1}, {"dpi", 96}}}};
    if (c.exportAllowed) contents["exportTilesAllowed"] = *c.exportAllowed;
    Json service{{"type", "ImageServer"},
                 {"contents", contents},
                 {"resourceInfo", Json{{"cacheInfo", Json{{"storageInfo", Json{{"storageFormat", c.storageFormat},
                                                                                {"packetSize", 128}}}}}}}};
    ASSERT_EQ(kest::UpdateRootJsonFromServiceInfo(*b, host::String(U16(file)), HostJson(service).get()), win::S_OK);
    Json merged = ReadJson(file);
    // The order counts: members kept from the root come first, then those of the service, and the
    // two extents are moved to the end, behind "maxScale", which followed them before.
    // "exportTileCapabilities" is gone.
    EXPECT_EQ(Keys(merged), (std::vector<std::string>{"name", "capabilities", "tileImageInfo", "maxScale", "cacheType",
                                                       "exportTilesAllowed", "tileInfo", "storageInfo",
                                                       "initialExtent", "fullExtent"}));
    // The root said true, yet a service that does not mention the member gives false: the root's
    // permission is not carried over.
    EXPECT_EQ(merged["exportTilesAllowed"], c.exportAllowed.value_or(false));
    EXPECT_EQ(merged["tileInfo"], (Json{{"rows", 256}, {"dpi", 96}}));
    // The short name is matched without regard to letter case and written in its long form;
    // another value, such as "exploded", passes unchanged, and so does the packet size.
    EXPECT_EQ(merged["storageInfo"], (Json{{"storageFormat", c.written}, {"packetSize", 128}}));
    EXPECT_EQ(merged["initialExtent"], CacheExtent());
  }
  // Without a service description nothing is touched; a root that does not read is reported.
  WriteJsonFile(file, root);
  const std::string written = ReadFile(file);
  // The root is valid here, so the missing service alone causes the error, and it is reported
  // before anything is written.
  EXPECT_EQ(kest::UpdateRootJsonFromServiceInfo(*b, host::String(U16(file)), nullptr), win::E_POINTER);
  EXPECT_EQ(ReadFile(file), written);
  WriteText(file, "no JSON");
  EXPECT_TRUE(win::FAILED(
      kest::UpdateRootJsonFromServiceInfo(*b, host::String(U16(file)), HostJson(Json{{"type", "ImageServer"}}).get())));
  EXPECT_EQ(ReadFile(file), "no JSON");
}

}  // namespace
