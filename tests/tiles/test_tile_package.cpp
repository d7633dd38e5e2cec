// The tile package from end to end.

#include <gtest/gtest.h>

#include "engine/Settings.h"
#include "host/objects/Hooks.h"
#include "kestGeoprocessing.h"
#include "platform/testhooks.h"
#include "tests/tiles/test_tile_fixtures.h"

namespace {

using namespace kest::tiles_test;
using kest::test::ReadFile;
using kest::test::TempDir;

class TilePackage : public testing::Test {
 protected:
  void SetUp() override { kest::test::UseFreshRegistry(); }
  void TearDown() override { win::hooks::ResetAll(); }

  win::HRESULT Package(const fs::path& map, const fs::path& target, host::IPropertySet* options,
                       host::ITrackCancel* tracker = nullptr) {
    return b.Interface()->PackageMapTiles(B(map).get(), B(target).get(), options, tracker);
  }

  TempDir in, out, x;
  Object b;
  Tracker t;
};

TEST_F(TilePackage, Explore) {
  fs::path map = WriteSquareMap(in.path());
  auto cache = CacheDescription();
  ASSERT_EQ(Package(map, out / "Square.tpk", TileOptions(cache.get(), 5, 12).get(), t.tracker.get()), win::S_OK);
  for (auto& n : ArchiveFileNames(out / "Square.tpk")) std::cout << n << "\n";
  auto cache2 = CacheDescription();
  ASSERT_EQ(Package(map, out / "Square.tpkx", TileOptions(cache2.get(), 5, 12, true).get(), t.tracker.get()), win::S_OK);
  for (auto& n : ArchiveFileNames(out / "Square.tpkx")) std::cout << n << "\n";
  ExtractArchive(out / "Square.tpkx", x.path());
  std::cout << ReadFile(x / "tile" / "root.json") << "\n" << ReadFile(x / "tile" / "iteminfo.json");
  ExtractArchive(out / "Square.tpk", x / "c");
  std::cout << ReadFile(x / "c/servicedescriptions/mapserver/mapserver.json") << ReadFile(x/"c/v101/Square.lyr");
}

}  // namespace
