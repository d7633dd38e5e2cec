// The project package from end to end on the sample project: what the package holds, what the
// options change, and that every way to fail leaves neither a staging folder nor a package.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/baldrin/BString.h"
#include "host/com/Object.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Hooks.h"
#include "host/objects/picture/Picture.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// The result expected when free space runs short, both at the start of a build and once the
// archive is written. The literal does not fit a signed 32-bit int, hence the cast.
constexpr win::HRESULT kMediumFull = static_cast<win::HRESULT>(0x80030070);

fs::path SampleProject() { return SamplesDir() / "City" / "City.tprx"; }

// The path strings are temporaries that live until PackageProject returns. options may be null,
// which makes the build take its choices from the per-user settings; without a tracker the build
// runs with no progress and no cancelling.
win::HRESULT Package(Object& b, const fs::path& project, const fs::path& package, host::IPropertySet* options,
                     host::ITrackCancel* tracker = nullptr) {
  return b.Interface()->PackageProject(B(project).get(), B(package).get(), options, tracker);
}

// The text of the first element of that name in an item file ("" when it has none).
std::string Element(const std::string& xml, const std::string& name) {
  // Matches a bare opening tag only, so an element written with attributes is not found. If the
  // closing tag is missing, substr clamps the length and the rest of the text is returned.
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "";
  // Steps over the name and its two angle brackets: for "ID" found at 10, the text begins at 10 +
  // 2 + 2 = 14.
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

// The width and height of a PNG file.
std::pair<uint32_t, uint32_t> PngSize(const std::string& bytes) {
  auto at = [&](size_t i) {
    // PNG stores its numbers with the highest byte first. The step through unsigned char matters
    // where char is signed: a width of 200 ends in the byte C8, which would otherwise widen to
    // FFFFFFC8 and spoil the three higher bytes.
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 3]));
  };
  // The signature takes 8 bytes, the first chunk's length and type 4 each, so the width starts at
  // 16 and the height at 20, and 24 bytes must be there. Anything else gives 0 by 0, which matches
  // no size the tests expect.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  return {at(16), at(20)};
}

// The first-level folders and files of an archive.
std::set<std::string> TopLevel(const fs::path& archive) {
  std::set<std::string> out;
  // "p30/City.tprx" gives "p30". A file at the top has no slash, so find returns npos and the
  // whole name is kept; a stray file there would therefore show up beside the folders.
  for (const std::string& name : ArchiveFileNames(archive)) out.insert(name.substr(0, name.find('/')));
  return out;
}

// Gives each test its own output folder, object and tracker. Tests that loop over cases make a
// fresh Object per case, so that nothing an earlier build left on the object can influence the
// next one.
class ProjectPackage : public testing::Test {
 protected:
  // Settings of one test never reach the next, also when the tests share a process.
  void SetUp() override { kest::test::UseFreshRegistry(); }
  void TearDown() override { win::hooks::ResetAll(); }

  // Packages the sample into out/City.ppkx and unpacks it into out/x.
  void PackageAndExtract(host::IPropertySet* options) {
    // These ASSERTs leave only this helper, not the calling test, which goes on with its own
    // checks after a failure here.
    ASSERT_EQ(Package(b, SampleProject(), package, options, t.tracker.get()), win::S_OK);
    ASSERT_TRUE(SevenZipAccepts(package));
    ASSERT_TRUE(ExtractArchive(package, x.path()));
  }

  // Nothing of a failed run is left: no staging folder, no package, nothing in the temporary folder.
  void ExpectNothingLeft() {
    // The output folder must be completely empty, so a test that put a package there itself has to
    // remove it before calling this. The temporary folder is compared with its state at the start,
    // since it may hold entries that have nothing to do with the build.
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(fs::path(kest::test::U8(win::TempFolder()))), tempBefore);
  }

  TempDir out, x;
  // Built from out, which must therefore be declared before it.
  fs::path package = out / "City.ppkx";
  Object b;
  Tracker t;
  // Initialised last, so whatever the construction of the members above puts into the temporary
  // folder belongs to the baseline and is not reported as a leftover.
  std::set<std::string> tempBefore = EntriesOf(fs::path(kest::test::U8(win::TempFolder())));
};

TEST_F(ProjectPackage, TheSampleHoldsItsProjectItsDataAndItsItemFiles) {
  PackageAndExtract(NewOptions().get());
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"City.ppkx"}));
  EXPECT_EQ(TopLevel(package), (std::set<std::string>{"commondata", "kestinfo", "p30"}));
  std::set<std::string> names = ArchiveFileNames(package);
  for (const char* name : {"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml", "kestinfo/thumbnail/thumbnail.png",
                           "p30/City.tprx"})
    EXPECT_TRUE(names.count(name)) << name;

  // Every data file of the sample, byte for byte (two of them share a file name).
  std::map<std::string, std::string> expected = {
      {"roads.geojson", "roads.geojson"}, {"parks.csv", "parks.csv"},        {"city.geodatabase", "city.geodatabase"},
      {"elevation.png", "elevation.png"}, {"bus/stops.csv", "stops.csv"},     {"tram/stops.csv", "stops_1.csv"}};
  // Files are matched by content and not by name, because the two stops.csv cannot both keep their
  // name in one folder. The set drops equal contents, so a size of six together with six hits
  // means that each source arrived and that no other content did.
  std::set<std::string> staged;
  for (const auto& e : fs::directory_iterator(x / "commondata")) staged.insert(ReadFile(e.path()));
  EXPECT_EQ(staged.size(), expected.size());
  for (const auto& [source, copy] : expected) {
    SCOPED_TRACE(source);
    EXPECT_TRUE(staged.count(ReadFile(SamplesDir() / "data" / source)));
  }

  // The item files: the package's id and type, the project's metadata texts.
  const std::string pkinfo = ReadFile(x / "kestinfo" / "item.pkinfo");
  // The object keeps the id of its last build, which is what ties this item file to this run.
  EXPECT_EQ(Element(pkinfo, "ID"), b->packageId.ToUtf8());
  EXPECT_EQ(Element(pkinfo, "type"), "Project Package");
  EXPECT_EQ(Element(pkinfo, "name"), "City");
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "title"), "City");
  EXPECT_EQ(Element(info, "description"), "A small sample map of a fictional old town.");
  EXPECT_EQ(Element(info, "accessinformation"), "Sample data made by the sample script.");
  EXPECT_EQ(Element(info, "licenseinfo"), "Free to use for tests.");
  EXPECT_NE(info.find("<typekeyword>ppkx</typekeyword>"), std::string::npos);
  // Drawn from the project's first item.
  EXPECT_EQ(PngSize(ReadFile(x / "kestinfo" / "thumbnail" / "thumbnail.png")), (std::pair<uint32_t, uint32_t>{200, 133}));

  // Repeats in a row are folded, so A, A, B becomes A, B. A phase that came back later would be
  // listed a second time and fail the comparison, which makes this a check of the order as well.
  std::vector<std::u16string> phases;
  for (const std::u16string& m : t.progressor->Messages())
    if (phases.empty() || phases.back() != m) phases.push_back(m);
  EXPECT_EQ(phases, (std::vector<std::u16string>{u"Preparing to package", u"Preparing data", u"Making package info files",
                                                  u"Compressing package", u"Finishing package"}));
  EXPECT_EQ(b->itemType.u16(), u"Project Package");
}

TEST_F(ProjectPackage, TheReleaseListDecidesWhichReleaseFoldersThePackageHolds) {
  struct Case {
    const char* name;
    std::vector<win::LONG> releases;
    std::set<std::string> top;
  };
  // Code 4 alone brings v10 and drops p30. A list that yields no folder of its own, whether it is
  // empty or holds just 3, falls back to p30, and 300 is served by p30 too.
  const Case cases[] = {
      {"only release 10", {4}, {"commondata", "kestinfo", "v10"}},
      {"only a release no folder is written for", {3}, {"commondata", "kestinfo", "p30"}},
      {"none", {}, {"commondata", "kestinfo", "p30"}},
      {"10 and the current one", {4, 370}, {"commondata", "kestinfo", "p30", "v10"}},
      {"the current generation", {300}, {"commondata", "kestinfo", "p30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    // Starts from an empty list object, so the case "none" passes a list without entries, which is
    // not the same as leaving the option out.
    win::ComPtr<host::IIntegerArray> list = Releases({});
    for (win::LONG code : c.releases) list->Add(code);
    SetObject(options.get(), u"Versions", list.get());
    Object fresh;
    ASSERT_EQ(Package(fresh, SampleProject(), package, options.get()), win::S_OK);
    EXPECT_EQ(TopLevel(package), c.top);
    EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"City.ppkx"}));
    // The next case writes to the same path, and its check of the output folder should see its own
    // package and not this one.
    fs::remove(package);
  }
  // Release 10 gets the project re-saved for it; the data stays in the shared folder.
  auto options = NewOptions();
  SetObject(options.get(), u"Versions", Releases({4}).get());
  ASSERT_EQ(Package(b, SampleProject(), package, options.get()), win::S_OK);
  std::set<std::string> names = ArchiveFileNames(package);
  EXPECT_TRUE(names.count("v10/City.tprx"));
  EXPECT_TRUE(names.count("commondata/roads.geojson"));
  // rfind with position 0 can match only at the very start, so this is a prefix test: 0 would mean
  // that the name lies in v10/data.
  for (const std::string& name : names) EXPECT_NE(name.rfind("v10/data/", 0), 0u) << name;
}

TEST_F(ProjectPackage, FailingOlderReleaseFoldersFailTheBuild) {
  // Release 10's folder cannot be made (the only folder the geoprocessing utilities make here).
  auto options = NewOptions();
  SetObject(options.get(), u"Versions", Releases({4}).get());
  // The hook names the function and the call to fail. The error must come back from PackageProject
  // unchanged, not turned into a general failure code.
  host::hooks::FailNthCall("GeoprocessingUtil.CreateDirectoryW", 1, win::E_ACCESSDENIED);
  EXPECT_EQ(Package(b, SampleProject(), package, options.get()), win::E_ACCESSDENIED);
  ExpectNothingLeft();
  // Drops the first half's hook, so that the builds below run without it and the copies counted
  // are those of an undisturbed build.
  win::hooks::ResetAll();

  // Release 300 shares the current folder: the first copy of its move aside fails. The copies
  // before it are the consolidation's, as many as in a build without releases.
  Object plain;
  ASSERT_EQ(Package(plain, SampleProject(), package, NewOptions().get()), win::S_OK);
  // Read before ResetAll clears the hooks. If the plain build makes 7 copies, the 8th is made to
  // fail below, which is the first one that release 300 adds. Both builds use the same project, or
  // the count would not carry over.
  const int consolidationCopies = win::hooks::CallCount("CopyFileW");
  fs::remove(package);
  win::hooks::ResetAll();
  auto shared = NewOptions();
  SetObject(shared.get(), u"Versions", Releases({300}).get());
  win::hooks::FailNthCall("CopyFileW", consolidationCopies + 1, win::ERROR_DISK_FULL);
  Object other;
  // A Win32 error code from the copy reaches the caller wrapped as an HRESULT.
  EXPECT_EQ(Package(other, SampleProject(), package, shared.get()), win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
  ExpectNothingLeft();
}

TEST_F(ProjectPackage, TemplateOutputMakesATemplateOnlyForVariantTrue) {
  struct Case {
    win::VARIANT_BOOL value;
    const char* itemType;
    const char* keyword;
  };
  // VARIANT_TRUE is -1, so 1 is a value that is not false and yet not VARIANT_TRUE. It separates
  // code that compares with VARIANT_TRUE from code that tests for non-zero.
  for (const Case& c : {Case{1, "Project Package", "ppkx"}, Case{win::VARIANT_TRUE, "Project Template", "tptx"}}) {
    SCOPED_TRACE(c.value);
    auto options = NewOptions();
    SetBool(options.get(), u"TemplateOutput", c.value);
    // The recorded calls outlast a build. Without clearing them the second round would find two
    // and fail the check for exactly one.
    host::ClearRecordedConsolidations();
    Object fresh;
    TempDir unpacked;
    ASSERT_EQ(Package(fresh, SampleProject(), package, options.get()), win::S_OK);
    ASSERT_TRUE(ExtractArchive(package, unpacked.path()));
    EXPECT_EQ(Element(ReadFile(unpacked / "kestinfo" / "item.pkinfo"), "type"), c.itemType);
    std::string info = ReadFile(unpacked / "kestinfo" / "iteminfo.xml");
    EXPECT_NE(info.find(std::string("<typekeyword>") + c.keyword + "</typekeyword>"), std::string::npos);
    auto calls = host::RecordedConsolidations();
    ASSERT_EQ(calls.size(), 1u);
    // The consolidation hears "not 0": a template for both.
    ASSERT_GE(calls[0].flags.size(), 12u);
    // Index 11 is the twelfth flag, which is why the size is checked first. For the value 1 it is
    // set although the item files say "Project Package".
    EXPECT_TRUE(calls[0].flags[11]);
    fs::remove(package);
  }
}

TEST_F(ProjectPackage, TheProjectOptionsReachTheConsolidation) {
  struct Case {
    const char* name;
    // A function and not a plain value, because the kind of value stored is what differs: text,
    // boolean, number or nothing at all.
    std::function<void(host::IPropertySet*)> set;
    std::u16string history;
  };
  // Text is passed on word for word and a boolean is translated. The number 1 does not count as
  // true: it gives the same result as a missing option.
  const Case cases[] = {
      {"none", [](host::IPropertySet*) {}, u"NO_HISTORY_ITEMS"},
      {"any text", [](host::IPropertySet* o) { SetText(o, u"IncludeHistoryItems", u"Some Text"); }, u"Some Text"},
      {"true", [](host::IPropertySet* o) { SetBool(o, u"IncludeHistoryItems", win::VARIANT_TRUE); }, u"HISTORY_ITEMS"},
      {"false", [](host::IPropertySet* o) { SetBool(o, u"IncludeHistoryItems", 0); }, u"NO_HISTORY_ITEMS"},
      {"a number", [](host::IPropertySet* o) { SetInt(o, u"IncludeHistoryItems", 1); }, u"NO_HISTORY_ITEMS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    c.set(options.get());
    host::ClearRecordedConsolidations();
    Object fresh;
    ASSERT_EQ(Package(fresh, SampleProject(), package, options.get()), win::S_OK);
    auto calls = host::RecordedConsolidations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, c.history);
    EXPECT_EQ(calls[0].release, 370);
    // The consolidation gets the project as its single input and finds the data from there, so no
    // data file appears in the list.
    EXPECT_EQ(calls[0].inputs, std::vector<std::u16string>{U16(SampleProject())});
    fs::remove(package);
  }
}

// Runs the build again and again, stopping it one question later each time: k = 1 stops at the
// first question, k = 2 at the second, until a build has fewer than k questions and succeeds. That
// way each point where the build asks is tried without the test knowing where they are.
TEST_F(ProjectPackage, EveryStopOfTheTrackerCancelsAndLeavesNothing) {
  int stops = 0;
  std::set<std::u16string> phases;  // the phase each stop came in
  // Without a package at the path, and with an earlier one, which stays byte for byte.
  const std::string earlier = "an earlier package";
  for (bool withEarlier : {false, true}) {
    // The limit only keeps a build that never succeeds from looping for ever; the check after the
    // loops makes sure it was not what ended them.
    for (int k = 1; k < 1000; ++k) {
      // Written anew each round, because the round before removed it.
      if (withEarlier) WriteText(package, earlier);
      Object fresh;
      Tracker stopping;
      stopping.tracker->StopAtQuestion(k);
      win::HRESULT hr = Package(fresh, SampleProject(), package, NewOptions().get(), stopping.tracker.get());
      // The build finished before question k came up, so all its questions have been tried. The
      // finished package is removed to leave the folder empty for the second pass.
      if (hr == win::S_OK) {
        fs::remove(package);
        break;
      }
      SCOPED_TRACE(std::to_string(k) + (withEarlier ? " with an earlier package" : ""));
      ASSERT_EQ(hr, win::E_ABORT);
      if (withEarlier) {
        EXPECT_EQ(ReadFile(package), earlier);
        // The earlier package has been checked by now and must go, as ExpectNothingLeft wants an
        // empty output folder.
        fs::remove(package);
      }
      ExpectNothingLeft();
      ++stops;
      // The last message tells which phase the stop fell in. A stop before the first message has
      // none and is counted in stops only.
      if (!stopping.progressor->Messages().empty()) phases.insert(stopping.progressor->Messages().back());
    }
  }
  // The run asks at the guards, in the consolidation and while compressing.
  EXPECT_GE(stops, 10);
  // A pass that ran to its limit would count 999 stops by itself, so a total below that proves
  // that both passes ended with a successful build.
  EXPECT_LT(stops, 999);
  // "Preparing to package" and "Finishing package" are missing on purpose: no stop may come while
  // one of them is the latest message. A new question in those phases changes this set.
  EXPECT_EQ(phases, (std::set<std::u16string>{u"Preparing data", u"Making package info files", u"Compressing package"}));
}

TEST_F(ProjectPackage, LowFreeSpaceOnTheStagingDriveStopsTheBuild) {
  // The two values sit on either side of the limit: 4999999 is refused and 5000000 is enough. The
  // second build uses the same object, so a failed build must not spoil it for later use.
  win::hooks::SetFreeSpace(4999999);
  EXPECT_EQ(Package(b, SampleProject(), package, NewOptions().get(), t.tracker.get()), kMediumFull);
  ExpectNothingLeft();
  win::hooks::SetFreeSpace(5000000);
  EXPECT_EQ(Package(b, SampleProject(), package, NewOptions().get(), t.tracker.get()), win::S_OK);
}

TEST_F(ProjectPackage, AFailedConsolidationLogsTheHostsTextAndCleansUp) {
  // Has to come before the build, and after the fresh registry of SetUp, which would not hold it.
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateProject", 1, host::E_CONSOLIDATE_DATA_NOT_FOUND);
  EXPECT_EQ(Package(b, SampleProject(), package, NewOptions().get(), t.tracker.get()),
            host::E_CONSOLIDATE_DATA_NOT_FOUND);
  ExpectNothingLeft();
  const std::u16string text = host::LookUpErrorText(host::E_CONSOLIDATE_DATA_NOT_FOUND);
  // With an empty text the search below would look for a blank line and prove nothing about the
  // host's message.
  ASSERT_FALSE(text.empty());
  const std::string log = ReadFile(fs::path(kest::PackagerLogPath().ToUtf8()));
  // The two lines are searched for as one string, so the host's text must follow directly after
  // the line that announces the consolidation.
  EXPECT_NE(log.find("Ready to consolidate data\r\n" + kest::test::U8(text) + "\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Finished data consolidation"), std::string::npos);
}

TEST_F(ProjectPackage, KeepStageFolderOnErrorKeepsTheStagingFolder) {
  SetUserDword(kest::kPackagerSettingsKey, u"KeepStageFolderOnError", 1);
  // The stop must come after the staging folder is made, or there would be nothing to keep; the
  // third question is late enough.
  t.tracker->StopAtQuestion(3);
  EXPECT_EQ(Package(b, SampleProject(), package, NewOptions().get(), t.tracker.get()), win::E_ABORT);
  // The folder takes the package's name without its extension. It is the only entry, so the
  // setting keeps the staging folder but no package.
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"City"}));
  EXPECT_EQ(b->stageLocation.u16(), U16(out / "City") + u"/");
}

TEST_F(ProjectPackage, AnUploadWithNobodySignedInFailsWithItsCleanup) {
  auto options = NewOptions();
  SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
  // The caller gets the access error itself, and the cleanup covers the temporary folder too,
  // where ExpectNothingLeft also looks.
  EXPECT_EQ(Package(b, SampleProject(), package, options.get(), t.tracker.get()), win::E_ACCESSDENIED);
  ExpectNothingLeft();
  // The package was assembled in a temporary place, never in the output folder.
  EXPECT_NE(b->packagePath.GetPathString().u16(), U16(package));
}

TEST_F(ProjectPackage, WithoutOptionsThePerUserKeyDecides) {
  host::ClearRecordedConsolidations();
  // A null property set is allowed. SetUp has emptied the registry, so this first build shows the
  // defaults that apply when the per-user key holds no values: includeQDX is on and includeAllData
  // is off.
  ASSERT_EQ(Package(b, SampleProject(), package, nullptr), win::S_OK);
  auto calls = host::RecordedConsolidations();
  ASSERT_EQ(calls.size(), 1u);
  // includeAllData, includeQDX, then applyExtentQDXOnly (which follows includeQDX).
  EXPECT_FALSE(calls[0].flags[0]);
  EXPECT_TRUE(calls[0].flags[1]);
  EXPECT_TRUE(calls[0].flags[2]);
  EXPECT_TRUE(calls[0].extent);  // the new empty geometry
  fs::remove(package);

  // One value changes two flags: turning IncludeQDX off clears flags 1 and 2, as
  // applyExtentQDXOnly has no value of its own here.
  SetUserDword(kest::kProjectPackageSettingsKey, u"IncludeQDX", 0);
  host::ClearRecordedConsolidations();
  ASSERT_EQ(Package(b, SampleProject(), package, nullptr), win::S_OK);
  calls = host::RecordedConsolidations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].flags[1]);
  EXPECT_FALSE(calls[0].flags[2]);
  fs::remove(package);

  // Asked for an upload without a property set, the target user cannot be checked: E_FAIL, and
  // the staging folder and package stay (the upload tests look at what is left).
  SetUserDword(kest::kProjectPackageSettingsKey, u"SaveToTerrixOnline", 1);
  // Kept as the last step, because what it leaves in the output folder would disturb any build or
  // check after it.
  EXPECT_EQ(Package(b, SampleProject(), package, nullptr), win::E_FAIL);
}

TEST_F(ProjectPackage, AccessorTextsWinAndTheProjectsTextsServeOneCallOnly) {
  host::BString summary(u"Set by the caller"), credits(u"Caller's credits");
  b.Interface()->put_Summary(summary.get());
  b.Interface()->put_Credits(credits.get());
  // The project has credits of its own, as the sample test shows, so this proves that the caller's
  // text wins. The description was not set by the caller and still comes from the project.
  PackageAndExtract(NewOptions().get());
  std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "summary"), "Set by the caller");
  EXPECT_EQ(Element(info, "accessinformation"), "Caller's credits");
  EXPECT_EQ(Element(info, "description"), "A small sample map of a fictional old town.");

  // A second project without metadata on the same object: the caller's texts stay, the first
  // project's do not come along, nor its thumbnail.
  TempDir second;
  fs::path project = CopySample(second.path());
  std::string text = ReadFile(project);
  // The keys are renamed and not removed, so the file stays valid JSON. 18 is the length of the
  // key with both quotes, and the new text does not contain the old, so the loop ends.
  for (size_t at; (at = text.find("\"dataIdInfo/idAbs\"")) != std::string::npos;) text.replace(at, 18, "\"plain\"");
  // The same for the second key, which is 37 characters long with its quotes.
  for (size_t at; (at = text.find("\"dataIdInfo/resConst/Consts/useLimit\"")) != std::string::npos;)
    text.replace(at, 37, "\"other\"");
  WriteText(project, text);
  fs::remove(package);
  TempDir again;
  ASSERT_EQ(Package(b, project, package, NewOptions().get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, again.path()));
  info = ReadFile(again / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "summary"), "Set by the caller");
  EXPECT_EQ(Element(info, "accessinformation"), "Caller's credits");
  // Empty and not the first project's text: a value taken from a project must not stay on the
  // object, where it would pass for one set by the caller.
  EXPECT_EQ(Element(info, "description"), "");
  EXPECT_EQ(Element(info, "licenseinfo"), "");
  // The override fields hold the caller's texts. They are still empty after two builds, so the
  // project's texts were not stored in them.
  EXPECT_TRUE(b->descriptionOverride.IsEmpty());
  EXPECT_TRUE(b->useLimitationsOverride.IsEmpty());
  EXPECT_FALSE(b->thumbnailPicture);
}

TEST_F(ProjectPackage, TheCallersThumbnailComesFirst) {
  // A picture given as an option becomes the thumbnail and stays on the object.
  win::ComPtr<host::IHostPicture> picture;
  ASSERT_EQ(win::CoCreate(host::CLSID_HostPicture, &picture), win::S_OK);
  // 10 by 12 cannot be confused with the 200 by 133 that is drawn from the project, so the size
  // alone tells which picture was used.
  ASSERT_EQ(picture->Create(10, 12, 0xFF336699u), win::S_OK);
  auto options = NewOptions();
  SetObject(options.get(), u"PackageThumbnail", picture.get());
  PackageAndExtract(options.get());
  EXPECT_EQ(PngSize(ReadFile(x / "kestinfo" / "thumbnail" / "thumbnail.png")), (std::pair<uint32_t, uint32_t>{10, 12}));
  // Compares the pointers: the object holds on to the very picture it was given, not to a copy of
  // it.
  EXPECT_EQ(b->thumbnailPicture.get(), picture.get());

  // A NULL object clears it: the project's first item draws one again.
  fs::remove(package);
  auto clearing = NewOptions();
  // The option is present and holds null. The object still has the picture from the build before,
  // so this shows that null removes it.
  SetObject(clearing.get(), u"PackageThumbnail", nullptr);
  TempDir second;
  ASSERT_EQ(Package(b, SampleProject(), package, clearing.get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, second.path()));
  EXPECT_FALSE(b->thumbnailPicture);
  EXPECT_EQ(PngSize(ReadFile(second / "kestinfo" / "thumbnail" / "thumbnail.png")),
            (std::pair<uint32_t, uint32_t>{200, 133}));

  // An image file set through slot 13 is copied as it is.
  TempDir third, image;
  ASSERT_EQ(picture->SaveToFile(U16(image / "mine.png").c_str()), win::S_OK);
  b.Interface()->put_ThumbnailPath(B(image / "mine.png").get());
  fs::remove(package);
  ASSERT_EQ(Package(b, SampleProject(), package, NewOptions().get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, third.path()));
  // Compares bytes where the earlier checks compare sizes, because an image that was read and
  // encoded again could have the right size and still differ.
  EXPECT_EQ(ReadFile(third / "kestinfo" / "thumbnail" / "thumbnail.png"), ReadFile(image / "mine.png"));
}

TEST_F(ProjectPackage, APackageOnAShareIsAssembledLocallyAndWrittenToTheShare) {
  // On this system a path beginning with two separators reaches the same folder as with one.
  const fs::path share = "/" + package.string();
  ASSERT_EQ(Package(b, SampleProject(), share, NewOptions().get(), t.tracker.get()), win::S_OK);
  // The package is reached through the plain path as well, so the folder can be listed to show
  // that no staging folder was made beside it.
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"City.ppkx"}));
  EXPECT_TRUE(SevenZipAccepts(package));
  // The staging folder lay in the temporary folder and is gone again.
  EXPECT_EQ(b->stageLocation.Find(host::String(win::TempFolder())), 0) << b->stageLocation.ToUtf8();
  EXPECT_EQ(EntriesOf(fs::path(kest::test::U8(win::TempFolder()))), tempBefore);
  // Although the package was assembled elsewhere, the object ends up naming the place the caller
  // asked for.
  EXPECT_EQ(b->packagePath.GetPathString().u16(), U16(share));
}

TEST_F(ProjectPackage, ASharingJobGetsTheBuildsEntryNamedAfterTheService) {
  TempDir job;
  // Written before the build, so that the sharing folder already describes a job when the build
  // adds its entry to the log there.
  WriteText(job / "SharingInfo.json", R"({"jobId": "job-3"})");
  auto options = NewOptions();
  SetText(options.get(), u"CallingModule", u"SharingService");
  SetText(options.get(), u"SharingFolder", U16(job.path()));
  SetBool(options.get(), u"IsSubService", win::VARIANT_TRUE);
  SetText(options.get(), u"ServiceName", u"CityService");
  ASSERT_EQ(Package(b, SampleProject(), package, options.get()), win::S_OK);
  const std::string log = ReadFile(job / "SharingLog.txt");
  // The log holds one JSON object per line, and several of them together are not one JSON
  // document, so just the first line is parsed. With a single line that has no line break, find
  // gives npos and the whole text is taken.
  const nlohmann::json entry = nlohmann::json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(entry["source"], "Bundlewright::PackageProject()");
  EXPECT_EQ(entry["code"], 10137);
  EXPECT_EQ(entry["status"], 3);
  EXPECT_EQ(entry["type"], 1);
  // The name comes from ServiceName; the package's own name would have been "City".
  EXPECT_EQ(entry["name"], "CityService");
  EXPECT_EQ(entry["flag"], false);
}

TEST_F(ProjectPackage, FailuresBeforeAndAroundTheStage) {
  // An empty project path, an empty package path and an obsolete option are refused alike. One
  // check after all three is enough, since leftovers of any of them would still be there.
  EXPECT_EQ(Package(b, "", package, NewOptions().get()), win::E_INVALIDARG);
  EXPECT_EQ(Package(b, SampleProject(), "", NewOptions().get()), win::E_INVALIDARG);
  auto obsolete = NewOptions();
  SetBool(obsolete.get(), u"ConvertComplexLayers", win::VARIANT_TRUE);
  EXPECT_EQ(Package(b, SampleProject(), package, obsolete.get()), win::E_INVALIDARG);
  ExpectNothingLeft();

  win::hooks::FailNthCall("SHCreateDirectoryExW", 1, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Package(b, SampleProject(), package, NewOptions().get()), kest::E_STAGE_LOCATION_FAILED);
  host::BString failed;
  EXPECT_EQ(b.Interface()->get_FailedStageLocation(failed.put()), win::S_OK);
  // The failed location is reported without a separator at its end, unlike stageLocation after a
  // successful start.
  EXPECT_EQ(failed.ToString().u16(), U16(out / "City"));
  // Takes the failure away before the next build, which has to get past the stage to reach the
  // compression.
  win::hooks::ResetAll();
  ExpectNothingLeft();

  // A package path that is a folder cannot be written: a compression failure, and the folder stays.
  fs::create_directories(package);
  EXPECT_EQ(Package(b, SampleProject(), package, NewOptions().get()), kest::E_PACKAGE_COMPRESS_FAILED);
  // The entry is the folder made above. The staging folder City would be listed beside it if the
  // failed compression had not cleaned up.
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"City.ppkx"}));
  EXPECT_TRUE(fs::is_directory(package));
}

// Every file below root with its bytes (folders as "name/" without bytes).
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).generic_string();
    // Comes first because the tests for a folder and the reading of a file follow a link.
    // link.ppkx would otherwise look like a copy of the project, and replacing the link with a
    // real file of the same bytes would go unnoticed.
    if (e.is_symlink())
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[name + "/"] = "";
    else
      out[name] = ReadFile(e.path());
  }
  return out;
}

// The refusal has to see through spellings and links and to follow what the project refers to, one
// document deeper as well. The snapshot proves that nothing was written, and the silent progressor
// that the check comes before the first phase.
TEST_F(ProjectPackage, APackagePathNamingAFileTheBuildReadsIsRefusedBeforeAnythingIsWritten) {
  TempDir copy;
  const fs::path project = CopySample(copy.path());
  const fs::path city = project.parent_path(), data = copy / "data";
  // The project also names a layer file, which brings data of its own.
  WriteLayerFile(city / "Extra.lyrx", {"kest:layer/extra"},
                 "[" + FeatureDefinition("kest:layer/extra", "Extra", "../data/extra.csv") + "]");
  WriteText(data / "extra.csv", "id\n1\n");
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(ReadFile(project));
  json["items"].push_back({{"type", "Layer"}, {"name", "Extra"}, {"path", "Extra.lyrx"}});
  WriteText(project, json.dump(2));
  WriteText(copy / "notes.txt", "the user's notes");
  // A hard link is an equal second name of the file: no path comparison can connect the two, so
  // the files themselves have to be compared.
  fs::create_hard_link(project, copy / "hard.ppkx");
  fs::create_symlink(project, copy / "link.ppkx");
  auto options = NewOptions();
  win::ComPtr<host::IStringArray> userData;
  ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &userData), win::S_OK);
  userData->Add(U16(copy / "notes.txt").c_str());
  SetObject(options.get(), u"UserData", userData.get());

  const fs::path cases[] = {
      project,
      city / "." / ".." / "City" / "City.tprx",  // another spelling
      copy / "hard.ppkx",                        // another name of the same file
      copy / "link.ppkx",
      city / "Extra.lyrx",        // a document the project names
      data / "extra.csv",         // data only that document refers to
      data / "parks.csv",         // a data source of the project
      city / "toolboxes" / "CityTools.ttbx",
      copy / "notes.txt",         // user data of the options
  };
  // Taken after the links, the layer file and the notes are in place, as each of them would
  // otherwise count as a change.
  const auto before = Snapshot(copy.path());
  for (const fs::path& path : cases) {
    SCOPED_TRACE(path.string());
    Object fresh;
    // The tracker is shared by all cases, so a message from any of them would stay visible in the
    // check below.
    EXPECT_EQ(Package(fresh, project, path, options.get(), t.tracker.get()), win::E_INVALIDARG);
    EXPECT_EQ(Snapshot(copy.path()), before);
    EXPECT_TRUE(t.progressor->Messages().empty());  // refused before the build began
  }
  // Beside them the same project packages as ever.
  EXPECT_EQ(Package(b, project, copy / "City.ppkx", options.get(), t.tracker.get()), win::S_OK);
  // The counterpart to the refusals: the same project and options are accepted, so it was the
  // package path that was refused.
  EXPECT_TRUE(SevenZipAccepts(copy / "City.ppkx"));
}

// The faults have to strike in the middle of a build, so a progress listener sets them at a known
// event: the message "Compressing package", or the first Hide, which comes once the archive is
// written. The earlier package must survive each of them.
TEST_F(ProjectPackage, AFailedBuildLeavesAnEarlierPackageAsItWasAndNoTemporaryFile) {
  const std::string earlier = "an earlier package, byte for byte";
  struct Case {
    const char* name;
    // Runs at each progress event of the build; returns nothing.
    std::function<void(const host::ProgressEvent&, int& hides)> onEvent;
    win::HRESULT expected;
  };
  // Worked out before any build exists: the staging folder is named after the package, and the
  // current release keeps its project in p30.
  const fs::path staged = out / "City" / "p30" / "City.tprx";
  const Case cases[] = {
      {"a full disk while compressing",
       [](const host::ProgressEvent& e, int&) {
         // Each write fails from here on, so a second attempt at the compression cannot succeed
         // either. The caller sees a compression failure and not the disk error.
         if (e.kind == host::ProgressEvent::Kind::Message && e.text == u"Compressing package")
           win::hooks::FailEveryCall("WriteFile", win::ERROR_DISK_FULL);
       },
       kest::E_PACKAGE_COMPRESS_FAILED},
      {"a staged file that cannot be read, in the retry too",
       [&](const host::ProgressEvent& e, int&) {
         if (e.kind == host::ProgressEvent::Kind::Message && e.text == u"Compressing package")
           win::hooks::LockPath(U16(staged));
       },
       kest::E_PACKAGE_COMPRESS_FAILED},
      {"the staging drive full once the archive is written",
       [](const host::ProgressEvent& e, int& hides) {
         // The counter limits this to the first Hide; later ones leave the hook alone. 1000 is far
         // below the 5000000 a build needs, so the space must be checked again after the
         // compression, with the same result as at the start.
         if (e.kind == host::ProgressEvent::Kind::Hide && ++hides == 1) win::hooks::SetFreeSpace(1000);
       },
       kMediumFull},
      {"the rename into place",
       [](const host::ProgressEvent& e, int& hides) {
         // Set after the archive is written, so the archive is complete and only the move over the
         // earlier package fails. Since the move is the step that replaces it, the earlier one is
         // still whole.
         if (e.kind == host::ProgressEvent::Kind::Hide && ++hides == 1)
           win::hooks::FailNthCall("MoveFileExW", 1, win::ERROR_ACCESS_DENIED);
       },
       kest::E_PACKAGE_COMPRESS_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(package, earlier);
    Object fresh;
    Tracker tracker;
    int hides = 0;
    // The listener refers to hides and c, which end with this round, so it is taken off again
    // right after the build.
    tracker.progressor->SetListener([&](const host::ProgressEvent& e) { c.onEvent(e, hides); });
    EXPECT_EQ(Package(fresh, SampleProject(), package, NewOptions().get(), tracker.tracker.get()), c.expected);
    tracker.progressor->SetListener({});
    // Clears the injected fault, which would otherwise hit the next case's build as well.
    win::hooks::ResetAll();
    EXPECT_EQ(ReadFile(package), earlier);
    // Neither the staging folder nor a half-made archive may lie beside the earlier package.
    EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"City.ppkx"});
  }
}

TEST_F(ProjectPackage, APackagePathWithoutABaseNameIsRefusedAndOneWithoutAnExtensionIsWritten) {
  // The first path has an extension and nothing before it. The second is built from a string so
  // that it keeps its closing separator and names a folder without a file.
  for (const fs::path& path : {out / ".ppkx", fs::path(out.path().string() + "/")}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(Package(b, SampleProject(), path, NewOptions().get(), t.tracker.get()), win::E_INVALIDARG);
    EXPECT_TRUE(t.progressor->Messages().empty());
    ExpectNothingLeft();
  }
  // The staging folder takes another name than the package.
  ASSERT_EQ(Package(b, SampleProject(), out / "City", NewOptions().get(), t.tracker.get()), win::S_OK);
  // With City.ppkx the staging folder is called City. Here the package itself needs that name, so
  // the folder moves on to City_1 and the two do not collide.
  EXPECT_EQ(b->stageLocation.u16(), U16(out / "City_1") + u"/");
  EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"City"});
  EXPECT_TRUE(SevenZipAccepts(out / "City"));
}

}  // namespace
