// The geoprocessing package from end to end on the sample's toolbox: what the package holds, the
// sharing log of a sharing job, the release folders, the upload, and that every way to fail
// leaves neither a staging folder nor a package.

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/gptools/GPTools.h"
#include "host/objects/Hooks.h"
#include "host/objects/picture/Picture.h"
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

// Only a bare tag matches, so an element written with attributes counts as absent and gives "".
// The offset skips the name and its two brackets: for "type" the text begins 6 characters after
// the "<". The first match wins. With no closing tag, the rest of the document comes back.
std::string Element(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "";
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

// Reads width and height straight from the header. The signature takes 8 bytes and the length and
// type of the first chunk another 8, so the big-endian width stands at offset 16 and the height at
// 20. Anything shorter than 24 bytes or without "PNG" at offset 1 gives {0, 0}, which no drawn
// image can match.
std::pair<uint32_t, uint32_t> PngSize(const std::string& bytes) {
  auto at = [&](size_t i) {
    // Each byte goes through unsigned char first. Where char is signed, a width byte of 200 would
    // otherwise widen as -56 and fill the upper bits with ones.
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 3]));
  };
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  return {at(16), at(20)};
}

std::set<std::string> TopLevel(const fs::path& archive) {
  std::set<std::string> out;
  // "p30/CityTools.ttbx" becomes "p30". A name without a slash is kept whole, since find then
  // returns npos, and the set folds the many files of one folder into one entry.
  for (const std::string& name : ArchiveFileNames(archive)) out.insert(name.substr(0, name.find('/')));
  return out;
}

// The tests share one toolbox, one target path and one snapshot of the temp folder. A test that
// packages more than once removes the package between runs, so that a check cannot read the file
// of an earlier run.
class TaskPackage : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    ASSERT_EQ(win::CoCreate(host::CLSID_GPToolbox, &toolbox), win::S_OK);
    // The toolbox is opened in place among the samples, not copied. A test that aims a package at
    // the toolbox's own path has to point it at a copy first.
    ASSERT_EQ(toolbox->put_PathName(U16(SamplesDir() / "City" / "toolboxes" / "CityTools.ttbx").c_str()), win::S_OK);
  }
  // Tests here inject failing calls and set the clock through process-wide hooks. Teardown also
  // runs after a failed ASSERT, so nothing of that reaches the next test.
  void TearDown() override { win::hooks::ResetAll(); }

  // The target path is fixed here; tests that need another target or input call PackageTask
  // themselves. Without a tracker the call gets null.
  win::HRESULT Package(Object& o, host::IPropertySet* options, host::ITrackCancel* tracker = nullptr) {
    return o.Interface()->PackageTask(toolbox.get(), B(package).get(), options, tracker);
  }

  // Compares the temp folder with the snapshot taken at construction rather than expecting it to
  // be empty, because other entries may have been there before the test. The output folder has to
  // be empty altogether, so this check does not fit after a run that keeps its package.
  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(fs::path(kest::test::U8(win::TempFolder()))), tempBefore);
  }

  // The sharing log of a sharing job whose folder is job.
  void JoinSharingJob(host::IPropertySet* options) {
    // The info file has to be in the folder before PackageTask runs; the options only point to the
    // folder.
    WriteText(job / "SharingInfo.json", R"({"jobId": "job-7"})");
    SetText(options, u"CallingModule", u"SharingService");
    SetText(options, u"SharingFolder", U16(job.path()));
  }
  // The builder's own entries (the engine's routines write theirs under their own names).
  std::vector<nlohmann::json> SharingEntries() {
    // The log holds one JSON object to a line. The last line may lack its newline: end is then
    // npos, substr takes what is left, and start moves to the end of the log. An empty or absent
    // text gives no entries, while a blank line in the middle would make parse throw.
    std::vector<nlohmann::json> out;
    std::string log = ReadFile(job / "SharingLog.txt");
    for (size_t start = 0; start < log.size();) {
      size_t end = log.find('\n', start);
      nlohmann::json entry = nlohmann::json::parse(log.substr(start, end - start));
      // Indexing a non-const object adds a null for a missing key instead of failing, so an entry
      // without a source is simply left out.
      if (entry["source"] == "Bundlewright::PackageTask()") out.push_back(entry);
      start = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
  }

  win::ComPtr<host::IGPToolbox> toolbox;
  TempDir out, x, job;
  fs::path package = out / "CityTools.gpkx";
  Object b;
  Tracker t;
  // Members are initialized in the order they are declared. This one stands after the three
  // TempDirs so that their folders are part of the snapshot if they lie in the temp folder; moved
  // above them, it would make ExpectNothingLeft report them as leftovers.
  std::set<std::string> tempBefore = EntriesOf(fs::path(kest::test::U8(win::TempFolder())));
};

TEST_F(TaskPackage, TheToolboxWithItsScriptAndItemFiles) {
  auto options = NewOptions();
  SetBool(options.get(), u"ExpertMode", win::VARIANT_TRUE);
  SetText(options.get(), u"ConfigKeyword", u"DEFAULTS");
  // The record outlives a single test, so it is emptied just before the call. Otherwise the count
  // of one further down would include earlier runs.
  host::ClearRecordedConsolidations();
  ASSERT_EQ(Package(b, options.get(), t.tracker.get()), win::S_OK);
  ASSERT_TRUE(SevenZipAccepts(package));
  // The comparison is with the whole set of entries, so a staging folder or partial file beside
  // the package fails it too.
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"CityTools.gpkx"}));
  std::set<std::string> names = ArchiveFileNames(package);
  for (const char* name : {"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml", "kestinfo/thumbnail/thumbnail.png",
                           "p30/CityTools.ttbx", "commondata/buffer.py"})
    EXPECT_TRUE(names.count(name)) << name;
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  EXPECT_EQ(ReadFile(x / "commondata" / "buffer.py"),
            ReadFile(SamplesDir() / "City" / "toolboxes" / "scripts" / "buffer.py"));

  const std::string pkinfo = ReadFile(x / "kestinfo" / "item.pkinfo");
  EXPECT_EQ(Element(pkinfo, "type"), "Geoprocessing Package");
  // Ties the archive to the object: the ID written in the package is the one the builder still
  // holds after the call.
  EXPECT_EQ(Element(pkinfo, "ID"), b->packageId.ToUtf8());
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  // The keywords are joined into one block with a newline after each and searched for as a whole.
  // A missing, added, reordered or indented keyword inside the block therefore fails, not just an
  // absent one.
  std::string keywords;
  for (const char* k : {"Tool", "Terrix Desktop", "Dovlin", "Spindrel", "Pelvano", "Toolbox", "Geoprocessing Package",
                        "Model", "Script", "Sharing", "Result", "gpkx"})
    keywords += std::string("<typekeyword>") + k + "</typekeyword>\n";
  EXPECT_NE(info.find(keywords), std::string::npos) << info;
  EXPECT_EQ(Element(info, "title"), "CityTools");
  // Neither a thumbnail file nor a picture: the host draws one.
  EXPECT_EQ(PngSize(ReadFile(x / "kestinfo" / "thumbnail" / "thumbnail.png")), (std::pair<uint32_t, uint32_t>{200, 133}));

  // What the consolidation was given: the toolbox, the options in their places, the keyword.
  auto calls = host::RecordedConsolidations();
  // An ASSERT, because the checks below index calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, u"ConsolidateTask");
  EXPECT_EQ(calls[0].inputs, std::vector<std::u16string>{U16(SamplesDir() / "City" / "toolboxes" / "CityTools.ttbx")});
  // expertMode, includeAllData, includeQDX, applyExtentQDXOnly, selectRelatedTables, schemaOnly,
  // supportRuntime, fromGPTool, and the fixed true.
  EXPECT_EQ(calls[0].flags, (std::vector<bool>{true, true, true, false, false, false, false, false, true}));
  EXPECT_EQ(calls[0].keyword, u"DEFAULTS");
  EXPECT_EQ(calls[0].stage, b->stageLocation.u16());
}

TEST_F(TaskPackage, ASharingJobGetsTheRoadsEntriesInOrder) {
  auto options = NewOptions();
  JoinSharingJob(options.get());
  ASSERT_EQ(Package(b, options.get()), win::S_OK);
  std::vector<std::tuple<int, int, bool>> got;
  for (const nlohmann::json& e : SharingEntries()) {
    EXPECT_EQ(e["type"], 1);
    got.emplace_back(e["code"].get<int>(), e["status"].get<int>(), e["flag"].get<bool>());
  }
  // Comparing whole vectors pins the number and the order of the entries as well as their values.
  // With no upload, 10057 is followed directly by 10148; the upload test finds 10146 between them.
  EXPECT_EQ(got, (std::vector<std::tuple<int, int, bool>>{{10139, 3, false},
                                                          {10154, 3, false},
                                                          {10160, 3, true},
                                                          {10155, 3, false},
                                                          {10057, 3, true},
                                                          {10148, 3, true}}));
}

TEST_F(TaskPackage, AFailedConsolidationGoesToBothLogsAndCleansUp) {
  // Switched on in the registry that SetUp made fresh, before the call that should write the debug
  // log.
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  auto options = NewOptions();
  JoinSharingJob(options.get());
  // Armed for the first consolidation, so the run gets past its checks and its staging before it
  // fails. The exact code has to come back from PackageTask, not a general error.
  host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateTask", 1, host::E_CONSOLIDATE_DATA_NOT_FOUND);
  EXPECT_EQ(Package(b, options.get(), t.tracker.get()), host::E_CONSOLIDATE_DATA_NOT_FOUND);
  ExpectNothingLeft();
  const std::string text = "A data source that the document references was not found.";
  const std::string log = ReadFile(fs::path(kest::PackagerLogPath().ToUtf8()));
  EXPECT_NE(log.find("****Begin GPTask Package****\r\n"), std::string::npos) << log;
  // The error text must follow the "Ready" line directly, which shows that nothing else was logged
  // between the start of the consolidation and its failure.
  EXPECT_NE(log.find("Ready to consolidate data\r\n" + text + "\r\n"), std::string::npos) << log;
  std::vector<nlohmann::json> entries = SharingEntries();
  // A successful sharing job writes six entries. Here the run ends with the fourth, which carries
  // the message and status 6 where the entries of a good run have 3. The ASSERT protects the index
  // 3 below.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3]["message"], text);
  EXPECT_EQ(entries[3]["status"], 6);
  EXPECT_EQ(entries[3]["flag"], true);
}

// Each case gives the list of release codes and the complete set of top-level folders expected.
// With {200, 370} both p20 and p30 appear; with {200} alone p30 must be missing, so the current
// release is not added by itself when another folder has content.
TEST_F(TaskPackage, TheReleaseListDecidesTheReleaseFolders) {
  struct Case {
    const char* name;
    std::vector<win::LONG> releases;
    std::set<std::string> top;
  };
  const Case cases[] = {
      // Release 10 takes no toolbox: its folder stays empty, and the package keeps the
      // current release's content rather than lose it.
      {"only release 10", {4}, {"commondata", "kestinfo", "p30"}},
      {"only a release no folder is written for", {3}, {"commondata", "kestinfo", "p30"}},
      // The releases of the p-series from 102 on take toolboxes.
      {"only release 200", {200}, {"commondata", "kestinfo", "p20"}},
      {"200 and the current one", {200, 370}, {"commondata", "kestinfo", "p20", "p30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    win::ComPtr<host::IIntegerArray> list = Releases({});
    for (win::LONG code : c.releases) list->Add(code);
    SetObject(options.get(), u"Versions", list.get());
    Object fresh;
    ASSERT_EQ(Package(fresh, options.get()), win::S_OK);
    EXPECT_EQ(TopLevel(package), c.top);
    // Removed so that the next case cannot pass on the package of this one.
    fs::remove(package);
  }
  // The older release gets the toolbox saved for it.
  auto options = NewOptions();
  SetObject(options.get(), u"Versions", Releases({200}).get());
  ASSERT_EQ(Package(b, options.get()), win::S_OK);
  std::set<std::string> names = ArchiveFileNames(package);
  // The extension changes with the release: p20 holds a .tbx, while the current release's folder
  // holds the .ttbx.
  EXPECT_TRUE(names.count("p20/CityTools.tbx")) << testing::PrintToString(names);
  // Its script is shared by every release folder.
  EXPECT_TRUE(names.count("commondata/buffer.py")) << testing::PrintToString(names);
  EXPECT_FALSE(names.count("p20/data/buffer.py")) << testing::PrintToString(names);
}

TEST_F(TaskPackage, TheThumbnailOptionAndTheCallersPictureComeFirst) {
  win::ComPtr<host::IHostPicture> picture;
  ASSERT_EQ(win::CoCreate(host::CLSID_HostPicture, &picture), win::S_OK);
  ASSERT_EQ(picture->Create(10, 12, 0xFF336699u), win::S_OK);
  TempDir image;
  ASSERT_EQ(picture->SaveToFile(U16(image / "mine.png").c_str()), win::S_OK);

  // The image the accessor names stays unless the options name another.
  b.Interface()->put_ThumbnailPath(B(image / "mine.png").get());
  ASSERT_EQ(Package(b, NewOptions().get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  // Compared byte for byte: the caller's file goes in as it is, neither scaled nor encoded anew.
  EXPECT_EQ(ReadFile(x / "kestinfo" / "thumbnail" / "thumbnail.png"), ReadFile(image / "mine.png"));
  fs::remove(package);

  // A size unlike the 10 by 12 of the first image, so that the dimensions alone tell which of the
  // two was packed.
  ASSERT_EQ(picture->Create(30, 20, 0xFF112233u), win::S_OK);
  ASSERT_EQ(picture->SaveToFile(U16(image / "other.png").c_str()), win::S_OK);
  auto options = NewOptions();
  SetText(options.get(), u"PackageThumbnailPath", U16(image / "other.png"));
  // Each package is extracted into a folder of its own; a thumbnail left from an earlier
  // extraction could otherwise satisfy the check.
  TempDir second;
  ASSERT_EQ(Package(b, options.get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, second.path()));
  EXPECT_EQ(PngSize(ReadFile(second / "kestinfo" / "thumbnail" / "thumbnail.png")), (std::pair<uint32_t, uint32_t>{30, 20}));

  // The options' image served that call only: the accessor's stands again.
  fs::remove(package);
  EXPECT_EQ(b->thumbnailPath.GetPathString().u16(), U16(image / "mine.png"));
  TempDir third;
  ASSERT_EQ(Package(b, NewOptions().get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, third.path()));
  EXPECT_EQ(ReadFile(third / "kestinfo" / "thumbnail" / "thumbnail.png"), ReadFile(image / "mine.png"));
}

TEST_F(TaskPackage, APackageNeverReplacesWhatItIsMadeFrom) {
  // Works on a copy, since a builder that broke this rule would overwrite the toolbox, and the
  // sample serves the other tests as well.
  const fs::path city = CopySample(x.path()).parent_path();
  ASSERT_EQ(toolbox->put_PathName(U16(city / "toolboxes" / "CityTools.ttbx").c_str()), win::S_OK);
  WriteText(out / "readme.txt", "read me");
  // Two kinds of source are aimed at: the toolbox itself and a file handed over as user data. Both
  // runs pass readme.txt in UserData, so the second target really is an input.
  for (const fs::path& target : {city / "toolboxes" / "CityTools.ttbx", out / "readme.txt"}) {
    SCOPED_TRACE(target.string());
    const std::string before = ReadFile(target);
    auto options = NewOptions();
    win::ComPtr<host::IStringArray> userData;
    ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &userData), win::S_OK);
    userData->Add(U16(out / "readme.txt").c_str());
    SetObject(options.get(), u"UserData", userData.get());
    Object fresh;
    EXPECT_EQ(fresh.Interface()->PackageTask(toolbox.get(), B(target).get(), options.get(), nullptr), win::E_INVALIDARG);
    EXPECT_EQ(ReadFile(target), before);
  }
  // Only the file the test wrote may be there, so the refusal came without a package or partial
  // file in the output folder.
  EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"readme.txt"});
}

TEST_F(TaskPackage, FailuresBeforeTheStageLeaveNothing) {
  struct Case {
    const char* name;
    // Borrowed pointers: toolbox and strings hold the references and outlive the table.
    win::IUnknown* input;
    bool options;
    fs::path path;
  };
  auto strings = Releases({});  // an object that is no toolbox
  const Case cases[] = {
      {"no toolbox", nullptr, true, package},
      {"no options", toolbox.get(), false, package},
      {"no toolbox interface", strings.get(), true, package},
      {"no package path", toolbox.get(), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary options live until the end of the whole expression, so the raw pointer taken
    // from them is valid during the call.
    EXPECT_EQ(b.Interface()->PackageTask(c.input, B(c.path).get(), c.options ? NewOptions().get() : nullptr, nullptr),
              win::E_INVALIDARG);
  }
  // The first folder creation fails, and the caller sees the builder's own stage error instead of
  // the access-denied code. The check after it covers the four refused calls above too, since all
  // are measured against the same snapshot.
  win::hooks::FailNthCall("SHCreateDirectoryExW", 1, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Package(b, NewOptions().get()), kest::E_STAGE_LOCATION_FAILED);
  ExpectNothingLeft();
}

// Stops the run at its first question, then at its second, and so on, until a run asks fewer than
// k questions and succeeds. If a run asked 7, k = 1 to 7 would abort and k = 8 would end the loop
// with stops at 7.
TEST_F(TaskPackage, EveryStopOfTheTrackerCancelsAndLeavesNothing) {
  int stops = 0;
  for (int k = 1; k < 300; ++k) {
    Object fresh;
    Tracker stopping;
    stopping.tracker->StopAtQuestion(k);
    win::HRESULT hr = Package(fresh, NewOptions().get(), stopping.tracker.get());
    if (hr == win::S_OK) break;
    SCOPED_TRACE(k);
    ASSERT_EQ(hr, win::E_ABORT);
    ExpectNothingLeft();
    ++stops;
  }
  // The lower bound catches a builder that hardly asks the tracker. The upper one shows that the
  // loop ended with a success: k runs to 299 at most, so stops reaches 299 only if every run was
  // cancelled.
  EXPECT_GE(stops, 5);
  EXPECT_LT(stops, 299);
}

TEST_F(TaskPackage, TheUploadSharesOnlyWhenAskedAndReturnsTheItemId) {
  kest::test::TestPortal portal;
  portal.SignInThroughEnvironment();
  win::hooks::UseTestClock(1700000000000);
  auto upload = [&](Object& o) {
    auto options = NewOptions();
    SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
    SetText(options.get(), u"TargetURL", kest::test::U16(portal.BaseUrl()));
    SetText(options.get(), u"UserName", kest::test::U16(portal.User()));
    JoinSharingJob(options.get());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // string.
    EXPECT_EQ(Package(o, options.get(), t.tracker.get()), win::S_OK);
    host::Variant id;
    // The options also carry the result back: the builder writes the item id into the same
    // property set it was given.
    EXPECT_EQ(options->GetProperty(u"PackageItemID", id.put()), win::S_OK);
    return host::String(id.get()->bstrVal).ToUtf8();
  };
  const std::string first = upload(b);
  ASSERT_EQ(portal.Items().size(), 1u);
  EXPECT_EQ(portal.Items()[0].id, first);
  EXPECT_EQ(portal.Items()[0].type, 8);
  EXPECT_EQ(portal.Items()[0].shares, 0);
  // After an upload the package is not kept at the target path either, so the check for leftovers
  // holds here although the call succeeded.
  ExpectNothingLeft();

  Object shared;
  host::BString groups(u"g1,g2");
  // The groups are what asks for sharing. The first upload named none and had 0 shares; this one
  // has 1, with the list passed on as given.
  shared.Interface()->put_GroupIDs(groups.get());
  const std::string second = upload(shared);
  std::optional<kest::test::PortalItem> item = portal.Item(second);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->shares, 1);
  EXPECT_EQ(item->groups, "g1,g2");

  // The sharing log tells of the upload between compression and the end.
  std::vector<int> codes;
  for (const nlohmann::json& e : SharingEntries())
    if (e.contains("code")) codes.push_back(e["code"].get<int>());
  // std::search looks for the three codes as an unbroken run, so another coded entry between them
  // would fail the test.
  const std::vector<int> road = {10057, 10146, 10148};
  EXPECT_NE(std::search(codes.begin(), codes.end(), road.begin(), road.end()), codes.end())
      << testing::PrintToString(codes);
}

}  // namespace
