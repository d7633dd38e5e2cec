// The locator package from end to end: the sample's locator and small locators written at run
// time, the item texts of the options, the runtime preparation, and that every way to fail leaves
// neither a staging folder nor a package.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/documents/Documents.h"
#include "host/locators/Locators.h"
#include "host/objects/Hooks.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/portal/TestPortal.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// Builds locator packages through PackageLocator and judges them from outside: by the HRESULT, by
// the entries and item files of the unpacked archive, and by what is left on disk. The fixture
// gives a test its own folders and one target path, and notes the temp folder's entries up front
// so that ExpectNothingLeft can compare them after a build. Failures, free space and the clock are
// set through hooks, and the host records its locator preparations. Both outlast a single build,
// so tests that count preparations clear the records first, and armed failures are reset between
// cases.
constexpr win::HRESULT kMediumFull = static_cast<win::HRESULT>(0x80030070);

// Finds the first opening tag that carries no attributes, since the search text includes the ">"
// right after the name. Without such a tag the result is "", the same as for an empty element.
// Entities are not decoded.
std::string Element(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "";
  // Skips the name and its two brackets: for "type" that is 4 + 2 = 6, the length of "<type>".
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

// A locator folder: one ".loc" per name, each with its index (the first also names a missing
// index when brokenFirst), written for the release.
fs::path WriteLocatorFolder(const fs::path& folder, int release, std::vector<std::string> names,
                            bool brokenFirst = false) {
  // The names go into the JSON unescaped, so they must hold no quotes or backslashes. The list
  // must not be empty, because the result is the path of its first locator.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    std::string files = "[{\"path\": \"" + n + ".lox\"}";
    // "gone.lox" is only named and never written, so the locator itself is readable but one of its
    // indexes is not there.
    if (i == 0 && brokenFirst) files += ", {\"path\": \"gone.lox\"}";
    files += "]";
    WriteText(folder / (n + ".loc"), "{\"type\": \"KestLocator\", \"release\": " + std::to_string(release) +
                                         ", \"name\": \"" + n + "\", \"role\": \"Address\", \"files\": " + files + "}");
    // The two entries are deliberately out of order: a runtime index that was merely copied from
    // this one would differ from the sorted form the tests expect.
    WriteText(folder / (n + ".lox"), "main street\t8.5\t47.4\nalder lane\t8.6\t47.3\n");
  }
  return folder / (names[0] + ".loc");
}

// Splits at '\n' and drops the terminator, so "a\nb\n" gives two lines, not a third empty one.
// Empty text gives no lines, while a blank line in the middle is kept as "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Uses EXPECT because ASSERT needs a function returning void. Callers pass NameOf(...).get()
// straight into a call; the temporary lives until that full expression ends, so the name outlasts
// the build.
win::ComPtr<host::ILocatorName> NameOf(const fs::path& loc) {
  win::ComPtr<host::ILocatorName> name;
  EXPECT_EQ(win::CoCreate(host::CLSID_LocatorName, &name), win::S_OK);
  EXPECT_EQ(name->put_Path(U16(loc).c_str()), win::S_OK);
  return name;
}

// GoogleTest constructs the fixture anew for each test, so the folders, the object and the temp
// snapshot are never carried from one test to the next.
class LocatorPackage : public testing::Test {
 protected:
  void SetUp() override { kest::test::UseFreshRegistry(); }
  // Runs after a failed ASSERT too, so a failure, clock or free space set by one test does not
  // reach the next.
  void TearDown() override { win::hooks::ResetAll(); }

  // The target is the fixture's one package path, so a test that builds repeatedly removes the
  // package between builds. Tests that need another target call the interface directly.
  win::HRESULT Package(Object& o, host::ILocatorName* locator, host::IPropertySet* options,
                       host::ITrackCancel* tracker = nullptr) {
    return o.Interface()->PackageLocator(locator, B(package).get(), options, tracker);
  }

  // The output folder must be empty, which also rules out a finished package: a test that made one
  // has to remove it before calling this. The temp folder may hold foreign entries, so it is
  // compared with the snapshot rather than expected to be empty.
  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(fs::path(kest::test::U8(win::TempFolder()))), tempBefore);
  }

  TempDir out, x, fixtures;
  // Members are initialized in the order of their declaration, so this has to stay below out.
  fs::path package = out / "Streets.gcpk";
  fs::path sampleLocator = SamplesDir() / "City" / "locators" / "Streets" / "Streets.loc";
  Object b;
  Tracker t;
  // Stands after the TempDir members so that anything they create in the temp folder is already
  // part of the snapshot and does not look like a leftover.
  std::set<std::string> tempBefore = EntriesOf(fs::path(kest::test::U8(win::TempFolder())));
};

TEST_F(LocatorPackage, TheSampleLocatorWithItsFilesAndItemFiles) {
  auto options = NewOptions();
  // The target release of the object has no say: locator packages are of the current release.
  b.Interface()->put_PackageVersion(301);
  ASSERT_EQ(Package(b, NameOf(sampleLocator).get(), options.get(), t.tracker.get()), win::S_OK);
  ASSERT_TRUE(SevenZipAccepts(package));
  // The exact set shows two things at once: the package is there, and no staging folder stands
  // beside it.
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"Streets.gcpk"}));
  // roads.geojson lies in the samples' data folder, not in the locator's own, yet ends up beside
  // the locator under v101.
  EXPECT_EQ(ArchiveFileNames(package),
            (std::set<std::string>{"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml", "kestinfo/thumbnail/thumbnail.png",
                                   "v101/Streets.loc", "v101/Streets.lox", "v101/roads.geojson"}));
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  EXPECT_EQ(ReadFile(x / "v101" / "roads.geojson"), ReadFile(SamplesDir() / "data" / "roads.geojson"));

  const std::string pkinfo = ReadFile(x / "kestinfo" / "item.pkinfo");
  EXPECT_EQ(Element(pkinfo, "ID"), b->packageId.ToUtf8());
  EXPECT_EQ(Element(pkinfo, "type"), "Locator Package");
  EXPECT_EQ(Element(pkinfo, "name"), "Streets");
  EXPECT_EQ(Element(pkinfo, "version"), "13.7");  // 370's, not 301's "13.0"
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  std::string keywords;
  // The elements are joined with their line ends and searched for as one text, so the check covers
  // their order and that nothing stands between them.
  for (const char* k : {"Tool", "Dovlin", "Terrix Desktop", "Locator Package", "Geocoding", "gcpk"})
    keywords += std::string("<typekeyword>") + k + "</typekeyword>\n";
  EXPECT_NE(info.find(keywords), std::string::npos) << info;

  std::vector<std::u16string> phases;
  // Only neighbouring repeats are folded: A, A, B, A becomes A, B, A, so a phase that came back
  // later would still show up as an error.
  for (const std::u16string& m : t.progressor->Messages())
    if (phases.empty() || phases.back() != m) phases.push_back(m);
  EXPECT_EQ(phases, (std::vector<std::u16string>{u"Preparing to package", u"Preparing data", u"Making package info files",
                                                  u"Compressing package", u"Finishing package"}));
}

TEST_F(LocatorPackage, ItemTextsComeFromTheOptionsOverTheAccessors) {
  struct Case {
    const char* name;
    std::function<void(host::IPropertySet*)> set;
    std::string summary;
  };
  // An empty text counts as absent: the accessor's value stands, never an earlier build's.
  const Case cases[] = {
      {"no option", [](host::IPropertySet*) {}, "From the accessor"},
      {"the option", [](host::IPropertySet* o) { SetText(o, u"PackageSummary", u"From the option"); }, "From the option"},
      {"an empty option", [](host::IPropertySet* o) { SetText(o, u"PackageSummary", u""); }, "From the accessor"},
  };
  host::BString summary(u"From the accessor");
  b.Interface()->put_Summary(summary.get());
  // All cases use the same object, and the empty option comes right after the one with a text. A
  // summary kept from the previous build would therefore show in the third case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    c.set(options.get());
    SetText(options.get(), u"PackageCredits", u"Credits text");
    SetText(options.get(), u"PackageAccess", u"Use freely");
    ASSERT_EQ(Package(b, NameOf(sampleLocator).get(), options.get()), win::S_OK);
    TempDir unpacked;
    ASSERT_TRUE(ExtractArchive(package, unpacked.path()));
    const std::string info = ReadFile(unpacked / "kestinfo" / "iteminfo.xml");
    EXPECT_EQ(Element(info, "summary"), c.summary);
    EXPECT_EQ(Element(info, "accessinformation"), "Credits text");
    EXPECT_EQ(Element(info, "licenseinfo"), "Use freely");
    EXPECT_EQ(Element(info, "title"), "Streets");
    // Removed so that the next case cannot pass by reading this case's package.
    fs::remove(package);
  }
}

TEST_F(LocatorPackage, RuntimeSupportPreparesEveryAddressLocatorOfTheRuntimeFolder) {
  struct Case {
    const char* name;
    fs::path loc;
    // The first entry also serves to find the plain index to compare with, so the list must not be
    // empty.
    std::vector<std::string> prepared;  // runtime indexes in the package
  };
  const Case cases[] = {
      {"the sample's locator", sampleLocator, {"v101/Streets.locr"}},
      // Two locators of another release in one folder: both come in the runtime's form.
      {"two locators of one folder", WriteLocatorFolder(fixtures / "Roads", 104, {"Roads", "Lanes"}),
       {"v101/Roads.locr", "v101/Lanes.locr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    SetBool(options.get(), u"SupportTerrixRuntime", win::VARIANT_TRUE);
    // The records add up over builds, and the count below must be this build's alone.
    host::ClearRecordedLocatorPreparations();
    Object fresh;
    ASSERT_EQ(Package(fresh, NameOf(c.loc).get(), options.get()), win::S_OK);
    ASSERT_TRUE(SevenZipAccepts(package));
    // In the second case only Roads is passed to the build, yet 2 preparations are expected: the
    // other locator in its folder is prepared as well.
    EXPECT_EQ(host::RecordedLocatorPreparations().size(), c.prepared.size());
    std::set<std::string> names = ArchiveFileNames(package);
    for (const std::string& name : c.prepared) EXPECT_TRUE(names.count(name)) << name << " " << testing::PrintToString(names);
    // rfind with position 0 can match only at the start, so this says that no entry lies under
    // "p30/".
    for (const std::string& name : names) EXPECT_NE(name.rfind("p30/", 0), 0u) << name;
    TempDir unpacked;
    ASSERT_TRUE(ExtractArchive(package, unpacked.path()));
    // The runtime index holds the index's entries, sorted.
    std::vector<std::string> entries = Lines(ReadFile(unpacked / fs::path(c.prepared[0]).replace_extension(".lox")));
    // Only the expected side is sorted. The runtime index is compared as it was read, which proves
    // its order and not just its content.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(Lines(ReadFile(unpacked / c.prepared[0])), entries);
    fs::remove(package);
  }

  // Without the option the runtime folder is not even opened.
  host::ClearRecordedLocatorPreparations();
  // The builds above have already opened runtime folders, so the count is compared with this value
  // and not with zero.
  const int opens = win::hooks::CallCount("LocatorWorkspaceFactory.OpenFromFile");
  ASSERT_EQ(Package(b, NameOf(sampleLocator).get(), NewOptions().get()), win::S_OK);
  EXPECT_TRUE(host::RecordedLocatorPreparations().empty());
  EXPECT_EQ(win::hooks::CallCount("LocatorWorkspaceFactory.OpenFromFile"), opens);
  EXPECT_FALSE(ArchiveFileNames(package).count("v101/Streets.locr"));
}

TEST_F(LocatorPackage, ALocatorThatCannotBePreparedFailsTheBuild) {
  struct Case {
    const char* name;
    fs::path loc;
    std::function<void()> arm;
    win::HRESULT expected;
    // Preparations the host recorded, failed ones included: 2 when the first of two fails, 0 when
    // the folder never opened.
    size_t tried;
  };
  const Case cases[] = {
      // The first preparation fails, the second succeeds: both are tried, and the package is not
      // made with a locator the runtime cannot use.
      {"the first of two", WriteLocatorFolder(fixtures / "A", 5, {"Roads", "Lanes"}),
       [] { host::hooks::FailNthCall("LocatorWorkspaceFactory.PrepareLocator", 1, win::E_ACCESSDENIED); },
       win::E_ACCESSDENIED, 2},
      {"a missing index", WriteLocatorFolder(fixtures / "B", 5, {"Roads"}, true), [] {},
       win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND), 1},
      {"the runtime folder does not open", sampleLocator,
       [] { host::hooks::FailNthCall("LocatorWorkspaceFactory.OpenFromFile", 1, win::E_ACCESSDENIED); },
       win::E_ACCESSDENIED, 0},
  };
  // The locator folders of all cases were already written when the array was built, so an armed
  // failure meets only the build.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    SetBool(options.get(), u"SupportTerrixRuntime", win::VARIANT_TRUE);
    host::ClearRecordedLocatorPreparations();
    c.arm();
    Object fresh;
    EXPECT_EQ(Package(fresh, NameOf(c.loc).get(), options.get()), c.expected);
    EXPECT_EQ(host::RecordedLocatorPreparations().size(), c.tried);
    ExpectNothingLeft();
    // Clears a failure that the build may not have used up, before it can hit the next case.
    win::hooks::ResetAll();
  }
}

// The target is once the locator itself and once the index it names. Both must be refused with
// E_INVALIDARG before anything is written, as the unchanged bytes and the unchanged folder listing
// show.
TEST_F(LocatorPackage, APackageNeverReplacesWhatItIsMadeFrom) {
  const fs::path loc = WriteLocatorFolder(fixtures / "Roads", 370, {"Roads"});
  for (const fs::path& target : {loc, fixtures / "Roads" / "Roads.lox"}) {
    SCOPED_TRACE(target.string());
    const std::string before = ReadFile(target);
    Object fresh;
    EXPECT_EQ(fresh.Interface()->PackageLocator(NameOf(loc).get(), B(target).get(), NewOptions().get(), nullptr),
              win::E_INVALIDARG);
    EXPECT_EQ(ReadFile(target), before);
    EXPECT_EQ(EntriesOf(fixtures / "Roads"), (std::set<std::string>{"Roads.loc", "Roads.lox"}));
  }
}

TEST_F(LocatorPackage, FailuresBeforeTheStageLeaveNothing) {
  auto name = NameOf(sampleLocator);
  EXPECT_EQ(b.Interface()->PackageLocator(nullptr, B(package).get(), NewOptions().get(), nullptr), win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->PackageLocator(name.get(), B(package).get(), nullptr, nullptr), win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->PackageLocator(name.get(), B("").get(), NewOptions().get(), nullptr), win::E_INVALIDARG);
  auto obsolete = NewOptions();
  // Setting this option to VARIANT_TRUE is enough to have the build refused as an invalid
  // argument.
  SetBool(obsolete.get(), u"ConvertComplexLayers", win::VARIANT_TRUE);
  EXPECT_EQ(Package(b, name.get(), obsolete.get()), win::E_INVALIDARG);
  // SHCreateDirectoryExW returns a Win32 code, not an HRESULT. The caller sees the packager's own
  // stage error instead of the access error.
  win::hooks::FailNthCall("SHCreateDirectoryExW", 1, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Package(b, name.get(), NewOptions().get()), kest::E_STAGE_LOCATION_FAILED);
  // One check at the end covers all five calls, since a leftover of any of them would still be
  // there.
  ExpectNothingLeft();
}

TEST_F(LocatorPackage, AFailedConsolidationLogsTheHostsTextAndCleansUp) {
  // Turns the packager's log on for this test; the fixture's fresh registry keeps the setting from
  // meeting values of earlier tests.
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateLocator", 1, host::E_CONSOLIDATE_COPY_FAILED);
  EXPECT_EQ(Package(b, NameOf(sampleLocator).get(), NewOptions().get()), host::E_CONSOLIDATE_COPY_FAILED);
  ExpectNothingLeft();
  const std::string log = ReadFile(fs::path(kest::PackagerLogPath().ToUtf8()));
  EXPECT_NE(log.find("****Begin Locator Package****\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("A file could not be copied into the staging folder."), std::string::npos) << log;
  // The closing line of the consolidation must be missing, or the log would report success for a
  // step that failed.
  EXPECT_EQ(log.find("Finished data consolidation"), std::string::npos);
}

TEST_F(LocatorPackage, EveryStopOfTheTrackerAndLowFreeSpaceLeaveNothing) {
  int stops = 0;
  // Stops the build at its first question to the tracker, then at its second, and so on, until a
  // build asks fewer than k questions and succeeds. If the build asks 6 questions, k = 1 to 6
  // abort, k = 7 ends the loop, and stops is 6.
  for (int k = 1; k < 200; ++k) {
    Object fresh;
    Tracker stopping;
    stopping.tracker->StopAtQuestion(k);
    win::HRESULT hr = Package(fresh, NameOf(sampleLocator).get(), NewOptions().get(), stopping.tracker.get());
    if (hr == win::S_OK) break;
    SCOPED_TRACE(k);
    ASSERT_EQ(hr, win::E_ABORT);
    ExpectNothingLeft();
    ++stops;
  }
  // The lower bound demands at least four points where a build can be cancelled. The upper one
  // fails when no k up to 199 let a build finish, in which case the loop proved nothing about the
  // end.
  EXPECT_GE(stops, 4);
  EXPECT_LT(stops, 199);
  // The successful build that ended the loop left its package, which the check below would count
  // as a leftover.
  fs::remove(package);

  win::hooks::SetFreeSpace(4999999);
  EXPECT_EQ(Package(b, NameOf(sampleLocator).get(), NewOptions().get(), t.tracker.get()), kMediumFull);
  ExpectNothingLeft();
}

TEST_F(LocatorPackage, TheUploadGoesToTheActivePortalAsALocatorPackage) {
  kest::test::TestPortal portal;
  portal.SignInThroughEnvironment();
  win::hooks::UseTestClock(1700000000000);
  auto options = NewOptions();
  SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
  SetText(options.get(), u"PackageTags", u"streets, addresses");
  ASSERT_EQ(Package(b, NameOf(sampleLocator).get(), options.get(), t.tracker.get()), win::S_OK);
  // ASSERT, because the lines below index the first item.
  ASSERT_EQ(portal.Items().size(), 1u);
  const kest::test::PortalItem item = portal.Items()[0];
  EXPECT_EQ(item.type, 1);
  EXPECT_EQ(item.name, "Streets.gcpk");
  EXPECT_EQ(item.owner, portal.User());
  EXPECT_EQ(item.fields.at("tags"), "streets, addresses");
  host::Variant id;
  // The build writes the new item's id back into the caller's option set, which is how the caller
  // learns it.
  ASSERT_EQ(options->GetProperty(u"PackageItemID", id.put()), win::S_OK);
  EXPECT_EQ(host::String(id.get()->bstrVal).ToUtf8(), item.id);
  EXPECT_EQ(portal.Items()[0].shares, 1);
  // After the upload the package is gone from the output folder too, although the caller named a
  // path there.
  ExpectNothingLeft();
}

}  // namespace
