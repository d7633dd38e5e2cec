// A map package uploaded to the uploader's default portal (the loopback portal): the kind's
// item type, the content's extent, no target-user check, and what stays on disk.

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/baldrin/Variant.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/portal/TestPortal.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::PortalItem;
using kest::test::TempDir;
using kest::test::TestPortal;

// Packages the sample map with the upload option set and compares the item the test portal
// received with what the package kind calls for. SetUp prepares the registry, sign-in and clock.
// The fixture's members fix the target path and record the temporary folder's entries before a
// build runs. The tests then call PackageMap, read the result through portal.Items(), and finish
// with ExpectNothingLeft, which holds for successful and refused uploads alike.
fs::path SampleMap() { return SamplesDir() / "City" / "Downtown.mapx"; }
fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

// Splits at commas and converts the pieces: "8.5,47.3" is cut at 3 and then at its end, 8, giving
// two numbers. An empty string or a trailing comma leaves an empty piece, on which std::stod
// throws.
std::vector<double> Numbers(const std::string& commaList) {
  std::vector<double> out;
  size_t start = 0;
  while (start <= commaList.size()) {
    size_t end = commaList.find(',', start);
    if (end == std::string::npos) end = commaList.size();
    out.push_back(std::stod(commaList.substr(start, end - start)));
    // After the last piece this is size + 1, which is what ends the loop, since its condition
    // still admits start == size.
    start = end + 1;
  }
  return out;
}

class MapUpload : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    ::setenv("KEST_GLOBAL_PROFILE", (profile / "GlobalProfile.ini").c_str(), 1);
    portal.SignInThroughEnvironment();
    win::hooks::UseTestClock(1700000000000);
  }
  void TearDown() override { win::hooks::ResetAll(); }

  // A scene needs both mobile flags; PackageForMobile alone gives the mobile map package, as the
  // table of kinds below shows.
  win::ComPtr<host::IPropertySet> SceneUpload() {
    auto o = NewOptions();
    SetBool(o.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
    SetBool(o.get(), u"PackageForMobile", win::VARIANT_TRUE);
    SetBool(o.get(), u"IsMobileScenePackage", win::VARIANT_TRUE);
    return o;
  }

  win::HRESULT Package(host::IPropertySet* options) {
    return b.Interface()->PackageMap(B(SampleMap()).get(), B(package).get(), options, t.tracker.get());
  }

  // The output folder must be empty even after a successful build, because the package went to the
  // portal. The temporary folder is compared with its earlier entries, as it may hold files of
  // other programs.
  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  }

  TestPortal portal;
  TempDir out, profile;
  // Built from out, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path package = out / "Old Town.mspk";
  Object b;
  Tracker t;
  // Declared last so that whatever the members above create in the temporary folder is already
  // part of the snapshot.
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

TEST_F(MapUpload, AMobileScenePackageGoesUpAsSuchWithTheExtentOfItsContent) {
  auto options = SceneUpload();
  SetText(options.get(), u"ServerFolderItemID", u"folder 3");
  // Named but not checked: the map packages go to the uploader's default portal.
  SetText(options.get(), u"TargetURL", u"https://elsewhere.invalid/");
  SetText(options.get(), u"UserName", u"somebody.else");
  ASSERT_EQ(Package(options.get()), win::S_OK);

  std::vector<PortalItem> items = portal.Items();
  ASSERT_EQ(items.size(), 1u);
  const PortalItem& item = items[0];
  EXPECT_EQ(item.type, 37);
  // Assembled against a temporary path with the kind's extension.
  EXPECT_EQ(item.name, "Old Town.mspk");
  EXPECT_EQ(item.folderId, "folder 3");
  EXPECT_EQ(item.owner, "portal.user");
  EXPECT_TRUE(item.hasThumbnail);
  const std::vector<double> extent = Numbers(item.fields.at("extent"));
  // Stops the test here if the count is off, since the checks below index four elements.
  ASSERT_EQ(extent.size(), 4u);
  EXPECT_NEAR(extent[0], 8.525, 1e-9);
  EXPECT_NEAR(extent[1], 47.355, 1e-9);
  EXPECT_NEAR(extent[2], 8.565, 1e-9);
  EXPECT_NEAR(extent[3], 47.385, 1e-9);
  EXPECT_EQ(item.fields.at("description"), "A small sample map of a fictional old town.");

  // The received bytes are unpacked again to show that the type written inside the package agrees
  // with the portal's type code 37.
  TempDir received;
  kest::test::WriteFile(received / "p.mmpk", item.bytes);
  ASSERT_TRUE(ExtractArchive(received / "p.mmpk", received / "x"));
  EXPECT_EQ(Element(kest::test::ReadFile(received / "x" / "kestinfo" / "item.pkinfo"), "type"), "Mobile Scene Package");

  // The build hands the new item's id back through the caller's own option set, as a string.
  host::Variant id;
  ASSERT_EQ(options->GetProperty(u"PackageItemID", id.put()), win::S_OK);
  ASSERT_TRUE(id.Is(win::VT_BSTR));
  EXPECT_EQ(kest::test::U8(id.get()->bstrVal), item.id);
  ExpectNothingLeft();
}

TEST_F(MapUpload, EachKindGoesUpWithItsTypeCodeFromATemporaryPathOfItsExtension) {
  struct Case {
    const char* name;
    std::function<void(host::IPropertySet*)> set;
    int type;
    const char* uploaded;
  };
  const Case cases[] = {
      {"map package", [](host::IPropertySet*) {}, 3, "Old Town.mpkx"},
      {"basemap package", [](host::IPropertySet* o) { SetBool(o, u"PackageBasemap", win::VARIANT_TRUE); }, 22,
       "Old Town.bpk"},
      {"mobile map package", [](host::IPropertySet* o) { SetBool(o, u"PackageForMobile", win::VARIANT_TRUE); }, 25,
       "Old Town.mmpk"},
      {"mobile scene package",
       [](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", win::VARIANT_TRUE);
         SetBool(o, u"IsMobileScenePackage", win::VARIANT_TRUE);
       },
       37, "Old Town.mspk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
    c.set(options.get());
    const size_t before = portal.Items().size();
    Object fresh;
    // The target ends in ".pkg" for all four kinds, so the extension of the uploaded name can come
    // only from the options. The build also has to work without a tracker.
    ASSERT_EQ(fresh.Interface()->PackageMap(B(SampleMap()).get(), B(out / "Old Town.pkg").get(), options.get(), nullptr),
              win::S_OK);
    std::vector<PortalItem> items = portal.Items();
    // The cases share one portal, so its items pile up: the count is compared with the one before
    // the build, and the newest item is the last.
    ASSERT_EQ(items.size(), before + 1);
    EXPECT_EQ(items.back().type, c.type);
    EXPECT_EQ(items.back().name, c.uploaded);
    ExpectNothingLeft();
  }
}

TEST_F(MapUpload, APortalThatRefusesTheUploadFailsTheBuildWithItsCleanup) {
  portal.FailNext("addItem", 500);
  EXPECT_EQ(Package(SceneUpload().get()), kest::E_PACKAGE_UPLOAD_FAILED);
  ExpectNothingLeft();
  // Here the failure comes from the reported status instead of an HTTP error on addItem; both end
  // in the same result code and the same cleanup.
  portal.SetStatusSequence({"failed"});
  Object fresh;
  EXPECT_EQ(fresh.Interface()->PackageMap(B(SampleMap()).get(), B(package).get(), SceneUpload().get(), nullptr),
            kest::E_PACKAGE_UPLOAD_FAILED);
  ExpectNothingLeft();
}

}  // namespace
