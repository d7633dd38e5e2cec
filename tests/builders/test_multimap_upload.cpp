// A several-maps package uploaded to the portal the options name, as the user signed in there:
// each kind's item type from a temporary path of its extension, the item id handed back, the
// sharing log around the upload call, and what stays on disk when the user or the portal says no.

#include "tests/builders/test_multimap_fixtures.h"

#include <cstdlib>
#include <functional>

#include "host/baldrin/Variant.h"
#include "tests/portal/TestPortal.h"

namespace {

using namespace kest::builders_test;
using kest::test::PortalItem;
using kest::test::TempDir;
using kest::test::TestPortal;

constexpr win::VARIANT_BOOL T = win::VARIANT_TRUE;

class MultiMapUpload : public MultiMapTest {
 protected:
  void SetUp() override {
    MultiMapTest::SetUp();
    ::setenv("KEST_GLOBAL_PROFILE", (profile / "GlobalProfile.ini").c_str(), 1);
    portal.SignInThroughEnvironment();
    win::hooks::UseTestClock(1700000000000);
  }

  win::ComPtr<host::IPropertySet> UploadOptions(const std::string& user) {
    auto o = NewOptions();
    SetBool(o.get(), u"SaveToTerrixOnline", T);
    SetText(o.get(), u"TargetURL", kest::test::U16(portal.BaseUrl()));
    SetText(o.get(), u"UserName", kest::test::U16(user));
    SetText(o.get(), u"ServerFolderItemID", u"folder 5");
    JoinSharingJob(o.get());
    return o;
  }

  std::vector<std::string> Codes() {
    std::vector<std::string> out;
    for (const auto& [code, status, flag] : SharingEntries()) out.push_back(code);
    return out;
  }

  TestPortal portal;
  TempDir profile;
};

TEST_F(MultiMapUpload, EachKindGoesUpWithItsTypeAsTheSignedInUser) {
  struct Case {
    const char* name;
    std::function<void(host::IPropertySet*)> set;
    int type;
    const char* uploaded;
  };
  const Case cases[] = {
      {"map package", [](host::IPropertySet*) {}, 3, "Town.mpkx"},
      {"basemap package", [](host::IPropertySet* o) { SetBool(o, u"PackageBasemap", T); }, 22, "Town.bpk"},
      {"mobile map package", [](host::IPropertySet* o) { SetBool(o, u"PackageForMobile", T); }, 25, "Town.mmpk"},
      {"mobile scene package",
       [](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", T);
         SetBool(o, u"IsMobileScenePackage", T);
       },
       37, "Town.mspk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user's letter case does not matter.
    auto options = UploadOptions("PORTAL.user");
    c.set(options.get());
    const size_t before = portal.Items().size();
    Object fresh;
    ASSERT_EQ(Package(fresh, {downtown, parks}, out / "Town.pkg", options.get(), t.tracker.get()), win::S_OK);
    std::vector<PortalItem> items = portal.Items();
    ASSERT_EQ(items.size(), before + 1);
    const PortalItem& item = items.back();
    EXPECT_EQ(item.type, c.type);
    EXPECT_EQ(item.name, c.uploaded);
    EXPECT_EQ(item.owner, portal.User());
    EXPECT_EQ(item.folderId, "folder 5");
    EXPECT_EQ(item.fields.at("snippet"), "Green spaces of the old town.");
    EXPECT_NE(item.fields.at("extent"), "0,0,0,0");
    host::Variant id;
    ASSERT_EQ(options->GetProperty(u"PackageItemID", id.put()), win::S_OK);
    EXPECT_EQ(kest::test::U8(id.get()->bstrVal), item.id);
    ExpectNothingLeft();
    const std::vector<std::string> codes = Codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(codes.end() - 3, codes.end()),
              (std::vector<std::string>{"10144", "10146", "10148"}));
    std::filesystem::remove(job / "SharingLog.txt");
  }
}

TEST_F(MultiMapUpload, WhenTheUserOrThePortalSaysNo) {
  // Somebody else is signed in: the build ends before the upload call and leaves its files (the
  // package assembled for the upload, in the temporary folder, beside its staging folder).
  auto other = UploadOptions("somebody.else");
  EXPECT_EQ(Package(other.get()), win::E_FAIL);
  EXPECT_TRUE(portal.Items().empty());
  EXPECT_EQ(Codes().back(), "10144");
  EXPECT_NE(EntriesOf(TempFolder()), tempBefore);
  tempBefore = EntriesOf(TempFolder());
  for (const auto& [code, status, flag] : SharingEntries()) EXPECT_NE(code, "10146");

  // The portal refuses the upload: the failure is logged after the call, and cleaned up.
  std::filesystem::remove(job / "SharingLog.txt");
  TempDir place;
  portal.FailNext("addItem", 500);
  Object fresh;
  EXPECT_EQ(Package(fresh, {downtown, parks}, place / "Town.mpkx", UploadOptions(portal.User()).get()),
            kest::E_PACKAGE_UPLOAD_FAILED);
  EXPECT_TRUE(EntriesOf(place.path()).empty());
  EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  const auto entries = SharingEntries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], (std::tuple<std::string, int, bool>{"10146", 3, true}));
  EXPECT_EQ(entries.back(), (std::tuple<std::string, int, bool>{"10147", 6, true}));
}

}  // namespace
