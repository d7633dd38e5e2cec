// A tile package uploaded to the uploader's default portal (the loopback portal): its item type,
// the values the tile package gives the upload, and what stays on disk.

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/baldrin/Variant.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/portal/TestPortal.h"
#include "tests/tiles/test_tile_fixtures.h"

namespace {

using namespace kest::tiles_test;
using kest::test::PortalItem;
using kest::test::TempDir;
using kest::test::TestPortal;

fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

class TileUpload : public testing::Test {
 protected:
  void SetUp() override {
    // The registry and the profile path are replaced before the sign-in, so that it works on this
    // test's state and not on the machine's.
    kest::test::UseFreshRegistry();
    ::setenv("KEST_GLOBAL_PROFILE", (profile / "GlobalProfile.ini").c_str(), 1);
    portal.SignInThroughEnvironment();
    win::hooks::UseTestClock(1700000000000);
    map = WriteSquareMap(in.path());
  }
  void TearDown() override { win::hooks::ResetAll(); }

  win::ComPtr<host::IPropertySet> Upload(bool compact) {
    auto o = TileOptions(CacheDescription().get(), 5, 6, compact);
    SetBool(o.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
    return o;
  }

  // The target is a local path even though the package is uploaded; its file name gives the portal
  // item its name.
  win::HRESULT Package(const fs::path& target, host::IPropertySet* options) {
    return b.Interface()->PackageMapTiles(B(map).get(), B(target).get(), options, t.tracker.get());
  }

  // The temporary folder is shared with other programs, so it is compared with its earlier listing
  // and not expected to be empty.
  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  }

  TestPortal portal;
  TempDir in, out, profile;
  fs::path map;
  Object b;
  Tracker t;
  // Declared last so that it is filled after the TempDir members; folders they create in the
  // temporary folder are then already part of the listing.
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

TEST_F(TileUpload, ATilePackageGoesUpAsSuchAndIsSharedWithTheSecondFlag) {
  // Both layouts run against one portal, which keeps the first item, so the count is compared with
  // the one taken before the call.
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact);
    b->put_Summary(host::BString(u"Tiles.").get());
    b->put_Tags(host::BString(u"tiles, square").get());
    b->put_SecondShareFlag(win::VARIANT_FALSE);
    const size_t before = portal.Items().size();
    auto options = Upload(compact);
    const std::string name = compact ? "Compact Town" : "Old Town";
    ASSERT_EQ(Package(out / (name + (compact ? ".tpkx" : ".tpk")), options.get()), win::S_OK);
    std::vector<PortalItem> items = portal.Items();
    ASSERT_EQ(items.size(), before + 1);
    const PortalItem& item = items.back();
    EXPECT_EQ(item.type, 7);
    // Assembled against a temporary path ending in ".tpk" in both layouts.
    EXPECT_EQ(item.name, name + ".tpk");
    EXPECT_EQ(item.folderId, "");
    EXPECT_EQ(item.fields.at("snippet"), "Tiles.");
    EXPECT_EQ(item.fields.at("tags"), "tiles, square");
    EXPECT_EQ(item.fields.at("extent"), "0,0,0,0");
    // "PK" opens a ZIP archive, so both layouts arrive as one.
    EXPECT_EQ(item.bytes.substr(0, 2), "PK");
    EXPECT_FALSE(item.hasThumbnail);  // a tile package goes up without its thumbnail
    EXPECT_EQ(item.shares, 1);
    // Comparing with an optional also fails when no organization value was sent at all.
    EXPECT_EQ(item.organization, std::optional<bool>(true));
    // The tile package writes no item id back into the options.
    host::Variant id;
    options->GetProperty(u"PackageItemID", id.put());
    EXPECT_FALSE(id.Is(win::VT_BSTR));
    ExpectNothingLeft();
  }
}

TEST_F(TileUpload, APackageInPartsCannotBeUploaded) {
  auto options = Upload(true);
  // Several instances and the multi-part option together ask for a package in parts. The refusal
  // has to come before the portal is contacted, hence the empty request list.
  SetInt(options.get(), u"NumberOfInstances", 2);
  SetBool(options.get(), u"EnableMultiPartTPKXGeneration", win::VARIANT_TRUE);
  EXPECT_EQ(Package(out / "Old Town.tpkx", options.get()), win::E_INVALIDARG);
  EXPECT_TRUE(portal.Requests().empty());
  ExpectNothingLeft();
}

TEST_F(TileUpload, AFailedUploadStillRemovesTheLocalPackage) {
  // The package is already built when the portal answers addItem with status 500, so the clean-up
  // has to run on the failure path as well.
  portal.FailNext("addItem", 500);
  EXPECT_EQ(Package(out / "Old Town.tpk", Upload(false).get()), kest::E_PACKAGE_UPLOAD_FAILED);
  ExpectNothingLeft();
}

}  // namespace
