// The locator, geoprocessing and deep-learning packages of the sample, made as a user makes them
// for the runtime platform and uploaded to the loopback portal: what each holds, says and is
// called there.

#include <gtest/gtest.h>

#include <functional>

#include "host/baldrin/BString.h"
#include "host/documents/Documents.h"
#include "host/gptools/GPTools.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/portal/TestPortal.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// One loop serves three builders: each case builds its package with the upload switched on, then
// the checks run on the bytes the portal received, not on the file in the output folder.
TEST(SamplePackages, EachKindOfTheSampleHoldsItsContentAndGoesUpAsItself) {
  kest::test::UseFreshRegistry();
  kest::test::TestPortal portal;
  portal.SignInThroughEnvironment();
  win::hooks::UseTestClock(1700000000000);
  const fs::path city = SamplesDir() / "City";

  // The three builders take different inputs: a locator name, a toolbox object and a list of model
  // files. They are made once here and the lambdas below capture them by reference, so they have
  // to outlive the loop.
  win::ComPtr<host::ILocatorName> locator;
  ASSERT_EQ(win::CoCreate(host::CLSID_LocatorName, &locator), win::S_OK);
  ASSERT_EQ(locator->put_Path(U16(city / "locators" / "Streets" / "Streets.loc").c_str()), win::S_OK);
  win::ComPtr<host::IGPToolbox> toolbox;
  ASSERT_EQ(win::CoCreate(host::CLSID_GPToolbox, &toolbox), win::S_OK);
  ASSERT_EQ(toolbox->put_PathName(U16(city / "toolboxes" / "CityTools.ttbx").c_str()), win::S_OK);
  win::ComPtr<host::IStringArray> model;
  ASSERT_EQ(host::ModelDefinition::ListModelFiles(U16(city / "toolboxes" / "TreeCanopy.emd").c_str(), model.put()),
            win::S_OK);

  struct Case {
    const char* name;
    const char* file;
    // Hides the differing input types behind one signature; the loop hands over the object, the
    // output path and the options.
    std::function<win::HRESULT(Object&, win::BSTR, host::IPropertySet*)> build;
    const char* itemType;
    std::vector<std::string> keywords;  // the kind's own, after the content's
    int portalType;
    std::vector<std::string> holds;
    const char* mainFile = nullptr;  // what the package reader lists, when it has a rule for the kind
  };
  // portalType is the number the portal receives for the kind, and itemType the text inside the
  // package; both are checked, since they are written in different places.
  const Case cases[] = {
      {"locator", "Streets.gcpk",
       [&](Object& o, win::BSTR p, host::IPropertySet* s) { return o.Interface()->PackageLocator(locator.get(), p, s, nullptr); },
       "Locator Package", {"Tool", "Dovlin", "Terrix Desktop", "Locator Package", "Geocoding", "gcpk"}, 1,
       {"v101/Streets.loc", "v101/Streets.lox", "v101/Streets.locr", "v101/roads.geojson"}, "Streets.loc"},
      {"geoprocessing", "CityTools.gpkx",
       [&](Object& o, win::BSTR p, host::IPropertySet* s) { return o.Interface()->PackageTask(toolbox.get(), p, s, nullptr); },
       "Geoprocessing Package",
       {"Tool", "Terrix Desktop", "Dovlin", "Spindrel", "Pelvano", "Toolbox", "Geoprocessing Package", "Model",
        "Script", "Sharing", "Result", "gpkx"},
       8, {"p30/CityTools.ttbx", "commondata/buffer.py"}},
      {"deep learning", "TreeCanopy.dlpk",
       [&](Object& o, win::BSTR p, host::IPropertySet* s) { return o.Interface()->PackageDeepLearning(model.get(), p, s, nullptr); },
       "Deep Learning Package",
       {"Deep Learning", "Terrix Desktop", "Dovlin", "Spindrel", "Pelvano", "Toolbox", "Deep Learning Package", "Model",
        "Sharing", "dlpkx"},
       38, {"TreeCanopy.emd", "TreeCanopy.weights"}},
  };
  RegisterSystemLibrary();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out, received;
    // The options are made anew for each case, so nothing a builder may do to them reaches the
    // next one. The address and the user come from the running portal, not from constants.
    auto options = NewOptions();
    SetBool(options.get(), u"SupportTerrixRuntime", win::VARIANT_TRUE);
    SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
    SetText(options.get(), u"TargetURL", kest::test::U16(portal.BaseUrl()));
    SetText(options.get(), u"UserName", kest::test::U16(portal.User()));
    // The portal is shared by all cases and keeps the earlier items, so the check is for one more
    // than before, and the new item is taken from the end of the list.
    const size_t before = portal.Items().size();
    Object o;
    ASSERT_EQ(c.build(o, B(out / c.file).get(), options.get()), win::S_OK);
    std::vector<kest::test::PortalItem> items = portal.Items();
    ASSERT_EQ(items.size(), before + 1);
    const kest::test::PortalItem& item = items.back();
    EXPECT_EQ(item.type, c.portalType);
    EXPECT_EQ(item.name, c.file);

    // Writes out what was uploaded. The checks below therefore also cover the transfer: a package
    // cut short on its way would not open.
    const fs::path package = received / c.file;
    kest::test::WriteFile(package, item.bytes);
    ASSERT_TRUE(SevenZipAccepts(package));
    const std::set<std::string> names = ArchiveFileNames(package);
    // Looks for the listed names and allows others beside them; a failure prints the whole content
    // of the package.
    for (const std::string& name : c.holds) EXPECT_TRUE(names.count(name)) << name << " " << testing::PrintToString(names);
    // Unpacked into a subfolder, so that the content doesn't mix with the package file lying in
    // the same folder.
    ASSERT_TRUE(ExtractArchive(package, received / "x"));
    EXPECT_EQ(Element(ReadFile(received / "x" / "kestinfo" / "item.pkinfo"), "type"), c.itemType);
    const std::vector<std::string> keywords = TypeKeywords(ReadFile(received / "x" / "kestinfo" / "iteminfo.xml"));
    // Guards the iterator arithmetic below: with fewer keywords than expected, end() minus the
    // count would point before the beginning.
    ASSERT_GE(keywords.size(), c.keywords.size());
    // Compares the tail of the list, because the keywords of the content come first and aren't
    // fixed here. For the locator that means the last six, from "Tool" to "gcpk", in this order.
    EXPECT_EQ(std::vector<std::string>(keywords.end() - static_cast<long>(c.keywords.size()), keywords.end()),
              c.keywords);
    // Of the three cases the locator alone names a main file. The reader gives a path in its
    // unpacking folder, which changes from run to run, so the file name is compared.
    if (c.mainFile) {
      const std::vector<std::u16string> mains = UnpackedMainFiles(package, received / "read");
      ASSERT_EQ(mains.size(), 1u);
      EXPECT_EQ(fs::path(kest::test::U8(mains[0])).filename(), c.mainFile);
    }
  }
  // The test clock holds for the whole process, so it is given back for the tests that follow.
  win::hooks::ResetAll();
}

}  // namespace
