// Tile cache generation: the levels and the area cooked into a stage, the temporary map service
// document, cancel, the part size of multi-part packages from the registry, what the cookers are
// handed, the map document's extent and envelope copies.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "engine/Settings.h"
#include "host/baldrin/Variant.h"
#include "host/chartel/CacheUtils.h"
#include "host/chartel/MapCooker.h"
#include "host/objects/GPMessages.h"
#include "host/objects/Hooks.h"
#include "module/Registry.h"
#include "platform/registry.h"
#include "platform/testhooks.h"
#include "tests/tiles/test_tile_fixtures.h"
#include "tiles/ServiceDescription.h"
#include "tiles/TileCacheGeneration.h"

namespace {

using namespace kest::tiles_test;

// For calls that must fail but whose exact code is not part of what the test promises.
#define EXPECT_FAILED_CALL(call) EXPECT_TRUE(win::FAILED(call))
using kest::test::ReadFile;
using kest::test::TempDir;

// A packaging object set up as the tile package builder leaves it before the generation: its
// stage, package path and layout.
class TileCache : public testing::Test {
 protected:
  // The recorded cooker calls and raised messages are kept outside this fixture, so they are
  // cleared before each test; otherwise the counts below could include earlier runs.
  void SetUp() override {
    kest::test::UseFreshRegistry();
    host::ClearRecordedCookerCalls();
    host::ClearRaisedGPMessages();
    map = WriteSquareMap(in.path());
  }
  // Done here and not at the end of a test body, because a failed ASSERT leaves the body early.
  void TearDown() override { win::hooks::ResetAll(); }

  // Chooses between the compact .tpkx and the classic .tpk package. The content folder is asked
  // for last, since it is worked out from the object set up in the lines before. Call this before
  // Generate, which uses that folder.
  void Layout(bool compact) {
    b->createTpk2 = compact;
    b->stageLocation = host::String(U16(stage.path()) + u"/");
    b->packagePath = host::FileSystemPath(U16(out / (compact ? "Square.tpkx" : "Square.tpk")));
    content = fs::path(kest::test::U8(kest::TileContentFolder(*b).u16()));
  }

  // Runs the generation with the fixture's object and content folder, and keeps the factory code
  // of the spatial reference it reports in usedCode.
  win::HRESULT Generate(host::IPropertySet* options, const fs::path& mapPath, host::ICacheInfo* cache,
                        host::IJSONObject* json = nullptr) {
    win::ComPtr<host::ISpatialReference> used;
    win::HRESULT hr = kest::GenerateTileCache(*b, options, B(mapPath).get(), B(content).get(), cache, json, nullptr,
                                              used.put());
    // Reset first, so that a run that hands back no spatial reference leaves 0 and not the code of
    // the run before.
    usedCode = 0;
    if (used) used->get_FactoryCode(&usedCode);
    return hr;
  }

  // Picks the recorded calls of one operation, in the order they were made.
  std::vector<host::CookerCall> Calls(const std::string& operation) {
    std::vector<host::CookerCall> out;
    for (const auto& c : host::RecordedCookerCalls())
      if (c.operation == operation) out.push_back(c);
    return out;
  }

  // Separate folders for the source map, the stage, the finished package and the sharing job, so a
  // check on one is not disturbed by files of another.
  TempDir in, stage, out, job;
  fs::path map, content;
  Object b;
  Tracker t;
  win::LONG usedCode = 0;
};

TEST_F(TileCache, LevelsFiveToTwelveGiveRealTilesOfThoseLevelsOnly) {
  Layout(false);
  for (const char16_t* format : {u"PNG", u"JPEG"}) {
    SCOPED_TRACE(kest::test::U8(format));
    // The PNG tiles of the first round have to go, or the second would find them among its JPEG
    // files.
    fs::remove_all(content);
    auto cache = CacheDescription(format, host::kCacheStorageExploded);
    // The levels are given as 12 and 5, the higher first, and the result must still be the folders
    // 5 to 12.
    ASSERT_EQ(Generate(TileOptions(cache.get(), 12, 5).get(), map, cache.get()), win::S_OK);
    const fs::path tiles = content / "Square" / "_alllayers";
    EXPECT_EQ(LevelFolders(tiles), LevelRange(5, 12));
    const bool jpeg = std::u16string(format) == u"JPEG";
    size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(tiles)) {
      if (!e.is_regular_file()) continue;
      ++count;
      EXPECT_EQ(e.path().extension(), jpeg ? ".jpg" : ".png");
      Image image;
      // Each tile is really decoded, since a right extension alone would not show that the format
      // was honoured. ASSERT stops before the size of an image that was not read is compared.
      ASSERT_TRUE(jpeg ? ReadJpeg(ReadFile(e.path()), &image) : ReadPng(ReadFile(e.path()), &image)) << e.path();
      EXPECT_EQ(image.width, 256u);
      EXPECT_EQ(image.height, 256u);
      // Every tile meets the square, so the square's colour is on it.
      EXPECT_GT(image.Drawn(jpeg), 0u) << e.path();
    }
    // Eight levels with at least one tile each. The exact number depends on how the square falls
    // on the tile grid, so only the lower bound is checked.
    EXPECT_GE(count, 8u);
    EXPECT_TRUE(fs::is_regular_file(content / "Square" / "conf.xml"));
    EXPECT_NE(ReadFile(content / "Square" / "conf.cdi").find("<Levels>5,6,7,8,9,10,11,12</Levels>"), std::string::npos);
  }
  // The map was cooked in the scheme's spatial reference.
  EXPECT_EQ(usedCode, 3857);
}

TEST_F(TileCache, OnlyTheTilesThatMeetTheAreaAreDrawn) {
  Layout(false);
  auto cache = CacheDescription(u"PNG", host::kCacheStorageExploded);
  // An area of one tile's width at level 12 near the square's corner.
  b->clippingGeometry = Envelope(946300, 5997800, 946310, 5997810, 3857).As<host::IGeometry>();
  // Both ends of the range are 12, so one level is cooked. The clip area is only 10 units wide and
  // high, from 946300 to 946310 and 5997800 to 5997810, and falls within a single tile.
  ASSERT_EQ(Generate(TileOptions(cache.get(), 12, 12).get(), map, cache.get()), win::S_OK);
  size_t files = 0;
  // is_regular_file yields 0 or 1, so the sum counts the files and passes over the folders.
  for (const auto& e : fs::recursive_directory_iterator(content / "Square" / "_alllayers")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(TileCache, TheTemporaryMapServiceDocumentGoesUnlessTheStageIsKept) {
  // "KeepStageFolder" keeps it when it is any non-zero DWORD.
  const struct {
    const char* name;
    // No value means that the setting is not written at all, which is different from writing 0
    // even though both give the same result.
    std::optional<win::DWORD> keep;
    bool kept;
  } cases[] = {{"missing", std::nullopt, false}, {"0", 0, false}, {"1", 1, true}, {"2", 2, true}};
  Layout(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty registry; otherwise a value set by one case would still be
    // there for the next.
    kest::test::UseFreshRegistry();
    if (c.keep) SetUserDword(kest::kPackagerSettingsKey, u"KeepStageFolder", *c.keep);
    // Removes a Square.msd that an earlier case may have kept, which would make the check below
    // meaningless.
    fs::remove_all(content);
    auto cache = CacheDescription();
    ASSERT_EQ(Generate(TileOptions(cache.get(), 5, 6).get(), map, cache.get()), win::S_OK);
    EXPECT_EQ(fs::exists(content / "Square.msd"), c.kept);
    // The service description belongs to the package, so it is written whether or not the
    // temporary document is kept.
    EXPECT_TRUE(fs::is_regular_file(stage / "servicedescriptions" / "mapserver" / "mapserver.json"));
  }
}

TEST_F(TileCache, ACancelDuringTheCookingStopsItAtTheNextTile) {
  Layout(false);
  auto cache = CacheDescription(u"PNG", host::kCacheStorageExploded);
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  // The generation asks nothing before the cooker, which asks once per tile.
  t.tracker->StopAtQuestion(3);
  EXPECT_EQ(Generate(TileOptions(cache.get(), 5, 12).get(), map, cache.get()), win::E_ABORT);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(content / "Square" / "_alllayers")) files += e.is_regular_file();
  // The questions come before the tiles: the first two let a tile through and the third stops the
  // run, which leaves 2 files.
  EXPECT_EQ(files, 2u);
  // The failure is raised to the tool, the document is left for the stage's cleanup, and no
  // service description is written.
  auto raised = host::RaisedGPMessages();
  ASSERT_EQ(raised.size(), 1u);
  // The abort is raised to the tool once, under the tool's own message code and not as the
  // HRESULT.
  EXPECT_EQ(raised[0].code, 1461);
  EXPECT_TRUE(fs::exists(content / "Square.msd"));
  EXPECT_FALSE(fs::exists(stage / "servicedescriptions" / "mapserver" / "mapserver.json"));
}

TEST_F(TileCache, NothingToCookIsRefused) {
  Layout(false);
  auto cache = CacheDescription();
  // Sets up a sharing job, because the refusal below is checked in the log that the sharing
  // context writes to the job's folder.
  WriteText(job / "SharingInfo.json", R"({"jobId": "job-1"})");
  win::ComPtr<host::IPropertySet> sharing = NewOptions();
  SetText(sharing.get(), u"CallingModule", u"SharingService");
  SetText(sharing.get(), u"SharingFolder", U16(job.path()));
  b->InitializeSharingContext(sharing.get(), B(out / "Square.tpk").get());
  ASSERT_TRUE(b->sharingContextOn);

  // A map without an extent, and no extent or clip geometry of the caller's: no area.
  const fs::path noExtent = WriteSquareMap(in / "none", "Square", " ");
  EXPECT_EQ(Generate(TileOptions(cache.get(), 5, 6).get(), noExtent, cache.get()), win::E_INVALIDARG);
  const std::string log = ReadFile(job / "SharingLog.txt");
  const size_t entry = log.find("\"code\":10099");
  ASSERT_NE(entry, std::string::npos) << log;
  // rfind steps back from the code to the brace that opens its entry, so the search for the type
  // starts there and not at an earlier entry.
  EXPECT_NE(log.find("\"type\":4", log.rfind('{', entry)), std::string::npos);

  // A range that names no level of the scheme, and a map that does not open.
  EXPECT_EQ(Generate(TileOptions(cache.get(), 30, 40).get(), map, cache.get()), win::E_INVALIDARG);
  EXPECT_FAILED_CALL(Generate(TileOptions(cache.get(), 5, 6).get(), in / "missing.mapx", cache.get()));
  // None of the three refusals may leave a tile folder behind.
  EXPECT_FALSE(fs::exists(content / "Square" / "_alllayers"));
}

// The part size limit of multi-part packages, from the registry, and what is written back.
TEST_F(TileCache, ThePartSizeLimitComesFromTheRegistry) {
  // The text in the registry counts units of 1048576 bytes: "2048" gives 2048 * 1048576 =
  // 2147483648. Text that is missing, not a number, infinite, zero or negative falls back to 1000
  // units, 1048576000 bytes.
  const struct {
    const char* name;
    std::optional<std::u16string> text;  // REG_SZ
    bool dword = false;
    double limit;
    // The text found in the registry afterwards. A usable value stays exactly as typed, blanks and
    // tail included. A fallback writes "1000.000000". At 102400 units and above the limit is
    // 107374182400 bytes, while the text written back is "100000.000000", so the two are not the
    // same number.
    std::u16string after;
  } cases[] = {
      {"missing", std::nullopt, false, 1048576000.0, u"1000.000000"},
      {"empty", u"", false, 1048576000.0, u"1000.000000"},
      {"2048", u"2048", false, 2147483648.0, u"2048"},
      {"250 with blanks and a tail", u"  250MB", false, 262144000.0, u"  250MB"},
      {"over 100 GiB", u"500000", false, 107374182400.0, u"100000.000000"},
      {"exactly 100 GiB", u"102400", false, 107374182400.0, u"100000.000000"},
      {"abc", u"abc", false, 1048576000.0, u"1000.000000"},
      {"0", u"0", false, 1048576000.0, u"1000.000000"},
      {"-5", u"-5", false, 1048576000.0, u"1000.000000"},
      {"infinite", u"1e999", false, 1048576000.0, u"1000.000000"},
      {"a REG_DWORD", std::nullopt, true, 1048576000.0, u"1000.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::UseFreshRegistry();
    win::HKEY key = nullptr;
    // The key is opened through the redirecting function, so the test writes to the place that the
    // code under test reads.
    ASSERT_EQ(kest::RegCreateKeyRedirected(win::HKEY_CURRENT_USER, kest::kPackageGenerationKey, 0, nullptr, 0,
                                           win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              win::ERROR_SUCCESS);
    // The size is in bytes and includes the closing null: one more than the characters, times 2
    // for UTF-16.
    if (c.text)
      win::RegSetValueExW(key, kest::kMultiPartMaximumSizeValue, 0, win::REG_SZ,
                          reinterpret_cast<const win::BYTE*>(c.text->c_str()),
                          static_cast<win::DWORD>((c.text->size() + 1) * 2));
    if (c.dword) {
      // The number 2048 would be a good limit as text. Stored as a DWORD it is ignored, and the
      // default applies.
      win::DWORD v = 2048;
      win::RegSetValueExW(key, kest::kMultiPartMaximumSizeValue, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&v),
                          sizeof v);
    }
    EXPECT_EQ(kest::MultiPartSizeLimit(), c.limit);
    char16_t text[64] = {};
    // Two bytes are held back so that the zeroed buffer still ends the string if the stored text
    // has no null of its own.
    win::DWORD type = 0, bytes = sizeof text - 2;
    ASSERT_EQ(win::RegQueryValueExW(key, kest::kMultiPartMaximumSizeValue, nullptr, &type,
                                    reinterpret_cast<win::BYTE*>(text), &bytes),
              win::ERROR_SUCCESS);
    // Also holds for the REG_DWORD case, whose value is replaced by one of type REG_SZ.
    EXPECT_EQ(type, win::REG_SZ);
    EXPECT_EQ(std::u16string(text), c.after);
    win::RegCloseKey(key);
  }
}

TEST_F(TileCache, ThePartSizeKeyIsRedirectedForTheInstallation) {
  ::setenv("KEST_INSTALL_NAME", "R7", 1);
  ::setenv("KEST_INSTALL_VERSIONED_KEYS", "1", 1);
  // This call does more than return the default: it also writes it back, which creates the key
  // that is looked for next.
  EXPECT_EQ(kest::MultiPartSizeLimit(), 1048576000.0);
  win::HKEY key = nullptr;
  EXPECT_EQ(win::RegOpenKeyExW(win::HKEY_CURRENT_USER, u"Software\\KEST\\R7\\Settings\\PackageGeneration", 0,
                               win::KEY_READ, &key),
            win::ERROR_SUCCESS);
  win::RegCloseKey(key);
  // The plain path must not exist, which shows that the value went only to the redirected key.
  EXPECT_NE(win::RegOpenKeyExW(win::HKEY_CURRENT_USER, u"Software\\KEST\\Settings\\PackageGeneration", 0, win::KEY_READ,
                               &key),
            win::ERROR_SUCCESS);
  ::unsetenv("KEST_INSTALL_NAME");
  ::unsetenv("KEST_INSTALL_VERSIONED_KEYS");
}

// Reads the recorded Prepare call to see what the options and the packaging object turned into on
// their way to the cooker.
TEST_F(TileCache, TheMultithreadedCookerIsHandedTheRunsValues) {
  const struct {
    const char* name;
    bool compact, multiPart;
    bool partsFlag;
    // -1 stands for no limit and is passed whenever the package is not split. Split packages get
    // the registry's default, as SetUp leaves the registry empty.
    double limit;
  } cases[] = {
      {"classic", false, false, false, -1.0},
      {"compact", true, false, false, -1.0},
      {"compact in parts", true, true, true, 1048576000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::ClearRecordedCookerCalls();
    // The stage is emptied before Layout, as each case has to build its content from nothing.
    fs::remove_all(stage.path());
    fs::create_directories(stage.path());
    Layout(c.compact);
    b->multiPartTpkx = c.multiPart;
    auto cache = CacheDescription();
    auto options = TileOptions(cache.get(), 6, 5, c.compact);
    // Asking for more than one instance is what this test relies on to get the multithreaded
    // cooker, checked below by one Run and no Cook.
    SetInt(options.get(), u"NumberOfInstances", 3);
    SetText(options.get(), u"vrkAntialiasingMode", u"best");
    SetText(options.get(), u"vrkTextAAMode", u"Force");
    win::ComPtr<host::IJSONObject> json;
    win::CoCreate(host::CLSID_JSONObject, &json);
    ASSERT_EQ(Generate(options.get(), map, cache.get(), json.get()), win::S_OK);
    auto prepared = Calls("Prepare");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].instances, 3);
    // The range was given as 6 and 5; the cooker gets the levels in ascending order.
    EXPECT_EQ(prepared[0].levels, (std::vector<win::LONG>{5, 6}));
    EXPECT_EQ(prepared[0].updateMode, 1);
    EXPECT_EQ(prepared[0].antialiasingMode, host::kAntialiasBest);
    EXPECT_EQ(prepared[0].textAntialiasingMode, host::kTextAntialiasForce);
    // Only the compact format is written by the cooker itself, so the classic case is handed an
    // empty package path.
    EXPECT_EQ(prepared[0].packagePath, c.compact ? U16(out / "Square.tpkx") : u"");
    EXPECT_EQ(prepared[0].multiPart, c.partsFlag);
    EXPECT_EQ(prepared[0].partSizeLimit, c.limit);
    EXPECT_TRUE(prepared[0].hasJson);
    EXPECT_EQ(Calls("Cook").size(), 0u);
    EXPECT_EQ(Calls("Run").size(), 1u);
    // The cooker wrote the compact package itself, and this run owns it now.
    EXPECT_EQ(fs::is_regular_file(out / "Square.tpkx"), c.compact);
    // The flag must follow the file: set when the cooker has made the package, clear when no
    // package exists yet.
    EXPECT_EQ(b->packageFileCreated, c.compact);
  }
}

TEST_F(TileCache, AMapDocumentGivesTheExtentOfItsMaps) {
  const fs::path own = WriteSquareMap(in / "own");
  // Without an extent in the document the result has to come from the layers, and the same numbers
  // are expected as for the map that states its own.
  const fs::path fromLayers = WriteSquareMap(in / "layers", "Square", " ");
  const struct {
    const char* name;
    std::u16string path;
    win::HRESULT hr;
    // Kept apart from the result code, because the ".MSD" path succeeds without giving an extent.
    bool extent;
  } cases[] = {
      {"the map's own extent", U16(own), win::S_OK, true},
      {"what its layers cover", U16(fromLayers), win::S_OK, true},
      {"a path that begins with .msd", u".MSD/x.msd", win::S_OK, false},
      {"an empty path", u"", win::E_INVALIDARG, false},
      {"no document", U16(in / "missing.mapx"), win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::BString path(c.path);
    win::ComPtr<host::IEnvelope> extent;
    EXPECT_EQ(kest::GetMapDocumentExtent(path.get(), extent.put()), c.hr);
    ASSERT_EQ(static_cast<bool>(extent), c.extent);
    // The cases without an extent have nothing to measure, and their pointer must not be used.
    if (!extent) continue;
    double e[4];
    extent->QueryCoords(&e[0], &e[1], &e[2], &e[3]);
    // QueryCoords fills xmin, ymin, xmax and ymax in that order, so index 0 is the left edge and
    // index 3 the top.
    EXPECT_DOUBLE_EQ(e[0], 8.50);
    EXPECT_DOUBLE_EQ(e[3], 47.40);
  }
  EXPECT_EQ(kest::GetMapDocumentExtent(host::BString(U16(own)).get(), nullptr), win::E_POINTER);
}

TEST_F(TileCache, EnvelopesAreCopiedThroughTheirCloneInterface) {
  win::ComPtr<host::IEnvelope> copy;
  // Copying nothing is a success that gives nothing, so a caller can pass on an optional extent
  // without testing it first.
  EXPECT_EQ(kest::CloneEnvelope(nullptr, copy.put()), win::S_OK);
  EXPECT_FALSE(copy);
  win::ComPtr<host::IPropertySet> notAGeometry = NewOptions();
  // A property set has no clone interface to copy an envelope through, and the call reports that
  // instead of returning an empty copy.
  EXPECT_EQ(kest::CloneEnvelope(notAGeometry.get(), copy.put()), win::E_NOINTERFACE);
  auto original = Envelope(1, 2, 3, 4, 3857);
  ASSERT_EQ(kest::CloneEnvelope(original.get(), copy.put()), win::S_OK);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), original.get());
  // Moving the copy is the real test. Two different pointers could still share their coordinates,
  // but then the original's xmin would now read 5 and not 1.
  copy->PutCoords(5, 6, 7, 8);
  double xmin = 0;
  original->get_XMin(&xmin);
  EXPECT_EQ(xmin, 1);
}

}  // namespace
