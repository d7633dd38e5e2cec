// The service descriptions of tile packages: the classic "mapserver.json" with its scale
// limits, the compact root description rebuilt into "tile", the scheme file of "confPath", the
// package extent, and that a description that cannot be written fails the call.

#include <gtest/gtest.h>

#include "host/objects/Hooks.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/pentrow/ServiceDescriptions.h"
#include "platform/testhooks.h"
#include "tests/tiles/test_tile_fixtures.h"
#include "tiles/ServiceDescription.h"

namespace {

using namespace kest::tiles_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// The first root description the cooker leaves in the stage of a compact package.
constexpr const char* kFirstRoot = R"({
  "name": "Square", "capabilities": "TilesOnly",
  "tileInfo": {"rows": 256, "lods": []}, "cacheInfo": {"storageInfo": {}},
  "initialExtent": {"xmin": 1, "ymin": 2, "xmax": 3, "ymax": 4},
  "fullExtent": {"xmin": 1, "ymin": 2, "xmax": 3, "ymax": 4}
})";

// The fixture saves a small map as a map service document, prepares a stage folder and a packaging
// object, and runs the call that writes the service description from them. A test calls Layout
// before Describe, because the layout flag, the stage and the package path are read from the
// object b and not passed. Describe returns its result unchecked so that a test can expect a
// failure. The tests then read the files the call left in the stage.
class ServiceDescription : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    // The map as the tile cache generation saves it: a map service document in the content folder.
    const fs::path map = WriteSquareMap(in.path());
    host::LayerMapHelperClass helper;
    ASSERT_EQ(helper.OpenMap(U16(map).c_str()), win::S_OK);
    msd = in / "Square.msd";
    ASSERT_EQ(helper.SaveMapAs(U16(msd).c_str(), 370, win::VARIANT_TRUE, 0), win::S_OK);
  }
  // Runs even when a failed ASSERT ends a test early, so a failure planted through win::hooks does
  // not reach the next test.
  void TearDown() override { win::hooks::ResetAll(); }

  // The package path is the same in both layouts, so the flag is all that differs on the object. A
  // compact stage also needs its "root.json" again before each call, since a call that succeeds
  // removes it; that is why the loops below repeat Layout for every case.
  void Layout(bool compact) {
    b->createTpk2 = compact;
    b->stageLocation = host::String(U16(stage.path()) + u"/");
    b->packagePath = host::FileSystemPath(U16(out / "Old Town.tpkx"));
    if (compact) {
      fs::create_directories(stage / "tile");
      WriteText(stage / "root.json", kFirstRoot);
    }
  }

  win::HRESULT Describe(host::IPropertySet* options, host::ICacheInfo* cache) {
    return kest::AddServiceDescription(*b, B(msd).get(), options, cache);
  }

  // What the generator itself says of the document.
  std::string GeneratorBytes() {
    // The expected text is produced at run time by the same generator, so the comparison tells
    // whether the bytes reach the file unchanged. The checks are EXPECT and not ASSERT because a
    // function that returns a value cannot use ASSERT.
    win::ComPtr<host::IServiceDescriptionGenerator> generator;
    EXPECT_EQ(win::CoCreate(host::CLSID_ServiceDescriptionGenerator, &generator), win::S_OK);
    EXPECT_EQ(generator->SetupFromDocument(U16(msd).c_str()), win::S_OK);
    win::SAFEARRAY* bytes = nullptr;
    EXPECT_EQ(generator->Generate(u"MapServer", &bytes), win::S_OK);
    void* data = nullptr;
    win::SafeArrayAccessData(bytes, &data);
    // The array carries no terminating null that could be relied on, so the length comes from the
    // element count of its first dimension.
    std::string text(static_cast<const char*>(data), bytes->rgsabound[0].cElements);
    // The access must end before the array is destroyed, because SafeArrayDestroy refuses an array
    // that is still locked.
    win::SafeArrayUnaccessData(bytes);
    win::SafeArrayDestroy(bytes);
    return text;
  }

  fs::path MapServerJson() const { return stage / "servicedescriptions" / "mapserver" / "mapserver.json"; }

  TempDir in, stage, out;
  fs::path msd;
  Object b;
};

TEST_F(ServiceDescription, TheClassicLayoutCarriesTheGeneratorsBytes) {
  Layout(false);
  // A cache description is passed, yet the file must equal the generator's bytes: with no scale
  // limits and no "confPath" in the options, the classic layout merges nothing into it.
  ASSERT_EQ(Describe(NewOptions().get(), CacheDescription().get()), win::S_OK);
  EXPECT_EQ(ReadFile(MapServerJson()), GeneratorBytes());
  // Json is an ordered type that keeps members as they stand in the file, so this checks their
  // order as well as their names.
  EXPECT_EQ(Keys(ReadJson(MapServerJson())["contents"]),
            (std::vector<std::string>{"mapName", "serviceDescription", "copyrightText", "spatialReference",
                                      "initialExtent", "fullExtent", "minScale", "maxScale", "layers"}));
  EXPECT_EQ(EntriesOf(stage.path()), std::set<std::string>{"servicedescriptions"});
}

TEST_F(ServiceDescription, ScaleLimitsGoIntoTheContents) {
  // A limit that is set loses its old place and goes to the end. The generator ends with minScale,
  // maxScale, layers; setting only the maximum gives minScale, layers, maxScale, and setting both
  // gives layers, minScale, maxScale.
  const struct {
    const char* name;
    std::optional<double> minScale, maxScale;
    double wantMin, wantMax;
    std::vector<std::string> tail;  // the last keys of "contents"
  } cases[] = {
      {"MaxScale only", std::nullopt, 1128.5, 0.0, 1128.5, {"minScale", "layers", "maxScale"}},
      {"both", 591657527.5, 1128.5, 591657527.5, 1128.5, {"layers", "minScale", "maxScale"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(stage / "servicedescriptions");
    Layout(false);
    auto options = NewOptions();
    // In the first case this text is still there at the call, and the expected 0.0 shows that it
    // was not parsed into 1128.5. In the second case the number set under the same name replaces
    // it.
    host::Variant text(u"1128.5");  // a text is no scale
    options->SetProperty(u"MinScale", *text.get());
    if (c.minScale) options->SetProperty(u"MinScale", *host::Variant(*c.minScale).get());
    if (c.maxScale) options->SetProperty(u"MaxScale", *host::Variant(*c.maxScale).get());
    ASSERT_EQ(Describe(options.get(), nullptr), win::S_OK);
    Json contents = ReadJson(MapServerJson())["contents"];
    EXPECT_EQ(contents["minScale"], c.wantMin);
    EXPECT_EQ(contents["maxScale"], c.wantMax);
    std::vector<std::string> keys = Keys(contents);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()), c.tail);
    EXPECT_EQ(EntriesOf(MapServerJson().parent_path()), std::set<std::string>{"mapserver.json"});
  }
}

TEST_F(ServiceDescription, TheCompactLayoutMovesTheRootDescriptionIntoTile) {
  Layout(true);
  // The two levels are given in reverse, 12 as the lowest and 5 as the highest, and must still
  // come out as minLOD 5 and maxLOD 12, which makes 12 - 5 + 1 = 8 levels.
  auto options = TileOptions(CacheDescription().get(), 12, 5, true);
  // In the compact layout there is no "mapserver.json" to take scale limits: they are passed over.
  options->SetProperty(u"MinScale", *host::Variant(1e6).get());
  // The options hold a PNG description and the argument a JPEG one, so the format checked below
  // shows that the argument is the one used.
  auto cache = CacheDescription(u"JPEG");
  ASSERT_EQ(Describe(options.get(), cache.get()), win::S_OK);
  EXPECT_FALSE(fs::exists(stage / "root.json"));
  EXPECT_FALSE(fs::exists(stage / "servicedescriptions"));
  Json root = ReadJson(stage / "tile" / "root.json");
  // Members kept from the first description hold their places at the front. Its "tileInfo" is
  // replaced and so moves behind the extents, and its "cacheInfo" is gone, with "storageInfo" now
  // directly in the root.
  EXPECT_EQ(Keys(root), (std::vector<std::string>{"name", "capabilities", "initialExtent", "fullExtent", "tileInfo",
                                                  "storageInfo", "tileImageInfo", "serviceDescription", "copyrightText",
                                                  "spatialReference", "minLOD", "maxLOD", "minScale", "maxScale",
                                                  "layers"}));
  // The package names the service; the scheme, cut to the levels cooked, describes the tiles.
  EXPECT_EQ(root["name"], "Old Town");
  EXPECT_EQ(root["serviceDescription"], "Squares.");
  EXPECT_EQ(root["minLOD"], 5);
  EXPECT_EQ(root["maxLOD"], 12);
  EXPECT_EQ(root["tileInfo"]["lods"].size(), 8u);
  EXPECT_EQ(root["tileInfo"]["lods"][0]["level"], 5);
  EXPECT_EQ(root["tileImageInfo"]["format"], "JPEG");
  EXPECT_EQ(root["storageInfo"]["storageFormat"], "kestMapCacheStorageModeCompactV2");
  // Without a package extent the first description's extents stay.
  EXPECT_EQ(root["initialExtent"]["xmin"], 1);
  EXPECT_EQ(EntriesOf(stage / "tile"), std::set<std::string>{"root.json"});
}

TEST_F(ServiceDescription, ThePackageExtentReplacesTheRootsExtents) {
  const struct {
    const char* name;
    bool extent, clip;
    double xmin;
  } cases[] = {
      {"the package extent", true, false, 100},
      {"the clip geometry's envelope", false, true, 200},
      {"an empty package extent", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(stage / "tile");
    Layout(true);
    // The first case sets an extent; the second has none, so the clip geometry serves instead; the
    // third has an envelope whose xmin is NaN, which counts as empty and leaves the root's own
    // value of 1.
    b->extent = c.extent ? Envelope(100, 100, 110, 110, 3857) : c.clip ? nullptr : Envelope(NAN, 0, 0, 0, 0);
    b->clippingGeometry = c.clip ? Envelope(200, 200, 210, 210, 3857).As<host::IGeometry>() : nullptr;
    ASSERT_EQ(Describe(nullptr, CacheDescription().get()), win::S_OK);
    Json root = ReadJson(stage / "tile" / "root.json");
    EXPECT_EQ(root["initialExtent"]["xmin"], c.xmin);
    EXPECT_EQ(root["fullExtent"]["xmin"], c.xmin);
    // Replaced extents are the last two members. With xmin 1 nothing was replaced, so the order is
    // not checked.
    if (c.xmin != 1) {
      std::vector<std::string> keys = Keys(root);
      EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
                (std::vector<std::string>{"initialExtent", "fullExtent"}));
    }
  }
  win::ComPtr<host::IJSONObject> json;
  win::CoCreate(host::CLSID_JSONObject, &json);
  EXPECT_EQ(kest::SetServiceExtents(*b, nullptr, Envelope(1, 1, 2, 2, 0).get()), win::E_POINTER);
  EXPECT_EQ(kest::SetServiceExtents(*b, json.get(), nullptr), win::E_POINTER);
}

TEST_F(ServiceDescription, ASchemeFileDescribesTheServicesTiles) {
  Layout(false);
  const fs::path conf = in / "conf.xml";
  auto scheme = CacheDescription(u"JPEG");
  ASSERT_EQ(host::WriteCacheInfoFile(U16(conf).c_str(), scheme.get()), win::S_OK);
  auto options = NewOptions();
  SetText(options.get(), u"confPath", U16(conf));
  // No cache description is passed here, so the JPEG format and the 24 levels (0 to 23) can only
  // come from the scheme file.
  ASSERT_EQ(Describe(options.get(), nullptr), win::S_OK);
  Json tileInfo = ReadJson(MapServerJson())["contents"]["tileInfo"];
  EXPECT_EQ(tileInfo["format"], "JPEG");
  EXPECT_EQ(tileInfo["lods"].size(), 24u);

  // A scheme file whose object is no cache description (a tiling scheme alone), and one that
  // is no scheme file at all.
  fs::remove_all(stage / "servicedescriptions");
  // The tiling scheme alone is written as well-formed object XML, so the file can be read but
  // yields the wrong kind of object. That gives E_FAIL, while content that cannot be used as a
  // scheme file gives ERROR_INVALID_DATA below.
  win::ComPtr<host::ITileCacheInfo> part;
  scheme->get_TileCacheInfo(part.put());
  std::string xml;
  ASSERT_EQ(host::CacheObjectToXml(part.get(), &xml), win::S_OK);
  WriteText(conf, xml);
  EXPECT_EQ(Describe(options.get(), nullptr), win::E_FAIL);
  EXPECT_FALSE(fs::exists(MapServerJson()));
  // An entity is never expanded: a tile format made of one reads as no format.
  for (const char* text : {"not a scheme file",
                           "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><CacheInfo><TileImageInfo>"
                           "<CacheTileFormat>&e;</CacheTileFormat></TileImageInfo></CacheInfo>"}) {
    WriteText(conf, text);
    EXPECT_EQ(Describe(options.get(), nullptr), win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA)) << text;
    EXPECT_FALSE(fs::exists(MapServerJson()));
  }
}

TEST_F(ServiceDescription, ADescriptionThatCannotBeWrittenFailsTheCall) {
  const win::HRESULT denied = win::HRESULT_FROM_WIN32(win::ERROR_ACCESS_DENIED);
  // For the classic layout, CreateFileW call 1 reads the document, call 2 makes the private file
  // and call 3 opens it for writing. A failure at 2 comes back as the system's error, one at 3 as
  // E_FAIL.
  const struct {
    const char* name;
    bool compact;
    const char* operation;
    int n;  // the call that fails (the document is read first, then a private file is made)
    win::HRESULT hr;
  } cases[] = {
      {"classic: the private file cannot be made", false, "CreateFileW", 2, denied},
      {"classic: the private file cannot be written", false, "CreateFileW", 3, win::E_FAIL},
      {"classic: the file cannot take its place", false, "MoveFileExW", 1, denied},
      {"compact: the writer fails", true, "MapServiceHelpers.WriteJSONFile", 1, win::E_ACCESSDENIED},
      {"compact: the file cannot take its place", true, "MoveFileExW", 1, denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::hooks::ResetAll();
    fs::remove_all(stage.path());
    fs::create_directories(stage.path());
    Layout(c.compact);
    // A dot in the name marks an operation of the host, which fails with an HRESULT; the others
    // are system calls, which fail with a Win32 code. Both end as the same value, since
    // HRESULT_FROM_WIN32 turns ERROR_ACCESS_DENIED into E_ACCESSDENIED.
    if (std::string(c.operation).find('.') != std::string::npos)
      host::hooks::FailNthCall(c.operation, c.n, win::E_ACCESSDENIED);
    else
      win::hooks::FailNthCall(c.operation, c.n, win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Describe(NewOptions().get(), CacheDescription().get()), c.hr);
    // Nothing half written is left, and the compact layout keeps its first description.
    EXPECT_FALSE(fs::exists(c.compact ? stage / "tile" / "root.json" : MapServerJson()));
    // One comparison covers both layouts: the compact one must still have the "root.json" that
    // Layout wrote, and the classic one never had any.
    EXPECT_EQ(fs::exists(stage / "root.json"), c.compact);
    // rfind with position 0 returns 0 only when the name begins with ".kest-", so this finds a
    // private file left at any depth of the stage.
    for (const auto& e : fs::recursive_directory_iterator(stage.path()))
      EXPECT_NE(e.path().filename().string().rfind(".kest-", 0), 0u) << e.path();
  }
}

TEST_F(ServiceDescription, AServiceWithoutContentsWritesNoRootDescription) {
  Layout(true);
  win::ComPtr<host::IJSONObject> service;
  win::CoCreate(host::CLSID_JSONObject, &service);
  // The service has a type but no "contents". S_FALSE is a success code, so a caller that tests
  // only for failure cannot tell this outcome from a written file; the first description stays
  // where it was.
  service->AddString(u"type", u"MapServer");
  EXPECT_EQ(kest::RebuildTileCacheRootJson(*b, service.get(), CacheDescription().get(), nullptr), win::S_FALSE);
  EXPECT_TRUE(fs::exists(stage / "root.json"));
  EXPECT_FALSE(fs::exists(stage / "tile" / "root.json"));
}

}  // namespace
