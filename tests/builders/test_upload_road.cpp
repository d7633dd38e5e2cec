// A project package uploaded to the loopback portal: what the portal receives and in which order,
// what the caller gets back, what stays on disk, every way the upload fails, and that the token
// goes nowhere but to the portal's own origin.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "builders/Upload.h"
#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/baldrin/Variant.h"
#include "host/objects/json/JSON.h"
#include "host/portal/PortalSignIn.h"
#include "host/portal/PortalUploader.h"
#include "kestGeoprocessing.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/portal/TestPortal.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::E_PACKAGE_TOO_LARGE;
using kest::E_PACKAGE_UPLOAD_FAILED;
using kest::test::PortalItem;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::TestPortal;

std::u16string W(const std::string& text) { return kest::test::U16(text); }
fs::path SampleProject() { return SamplesDir() / "City" / "City.tprx"; }
fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

// Every regular file below root whose bytes hold text (links are not followed).
std::vector<fs::path> FilesHolding(const fs::path& root, const std::string& text) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    if (ReadFile(it->path()).find(text) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

std::string OptionText(host::IPropertySet* options, const char16_t* name) {
  host::Variant value;
  if (win::FAILED(options->GetProperty(name, value.put())) || !value.Is(win::VT_BSTR)) return "";
  return kest::test::U8(value.get()->bstrVal);
}

std::vector<std::string> Operations(const TestPortal& portal) {
  std::vector<std::string> out;
  for (const auto& r : portal.Requests()) out.push_back(r.operation);
  return out;
}

// The private folders in which packages that are to be uploaded are assembled.
std::vector<fs::path> TemporaryPackageFolders() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(TempFolder()))
    if (e.is_directory() && e.path().filename().string().rfind("kest-package-", 0) == 0) out.push_back(e.path());
  return out;
}

// The package files in those folders.
std::vector<fs::path> TemporaryPackages() {
  std::vector<fs::path> out;
  for (const fs::path& folder : TemporaryPackageFolders())
    for (const auto& f : fs::directory_iterator(folder))
      if (f.is_regular_file()) out.push_back(f.path());
  return out;
}

class UploadRoad : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
    ::setenv("KEST_GLOBAL_PROFILE", (profile / "GlobalProfile.ini").c_str(), 1);
    portal.SignInThroughEnvironment();
    win::hooks::UseTestClock(1700000000000);
  }
  void TearDown() override {
    win::hooks::ResetAll();
    // Whatever happened, the token is in no file the run wrote.
    EXPECT_TRUE(FilesHolding(kest::test::ScratchRoot(), portal.Token()).empty())
        << testing::PrintToString(FilesHolding(kest::test::ScratchRoot(), portal.Token()));
  }

  // The options of an upload to the signed-in user (named in another letter case).
  win::ComPtr<host::IPropertySet> UploadOptions() {
    auto options = NewOptions();
    SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
    SetText(options.get(), u"TargetURL", W(portal.BaseUrl()));
    SetText(options.get(), u"UserName", u"Portal.USER");
    return options;
  }

  win::HRESULT Package(host::IPropertySet* options) {
    return b.Interface()->PackageProject(B(SampleProject()).get(), B(package).get(), options, t.tracker.get());
  }

  void KeepUploadedPackages() { kest::test::WriteFile(profile / "GlobalProfile.ini", "[Sharing]\nDeleteSDFileAfterUploading = false\n"); }

  // Nothing local is left: no staging folder, no package, nothing new in the temporary folder.
  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  }

  std::string PackagerLog() { return ReadFile(fs::path(kest::PackagerLogPath().ToUtf8())); }

  TestPortal portal;
  TempDir out, profile;
  fs::path package = out / "City.ppkx";
  Object b;
  Tracker t;
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

TEST_F(UploadRoad, TheSampleIsUploadedPolledSharedCategorisedAndItsIdReturned) {
  portal.SetStatusSequence({"processing", "Partial", "Completed"});
  auto options = UploadOptions();
  SetText(options.get(), u"ServerFolderItemID", u"folder 7");
  host::BString groups(u"g1,g2"), summary(u"Old town"), tags(u"city, sample");
  b->put_GroupIDs(groups.get());
  b->put_Summary(summary.get());
  b->put_Tags(tags.get());
  b->put_SecondShareFlag(win::VARIANT_TRUE);
  win::ComPtr<host::IJSONArray> categories;
  ASSERT_EQ(win::CoCreate(host::CLSID_JSONArray, &categories), win::S_OK);
  categories->AddString(u"/Categories/Water");
  b->put_Categories(categories.get());

  ASSERT_EQ(Package(options.get()), win::S_OK);

  // One item, of the project package kind, in the folder, described by the caller's texts and
  // the project's metadata, with the thumbnail.
  std::vector<PortalItem> items = portal.Items();
  ASSERT_EQ(items.size(), 1u);
  const PortalItem& item = items[0];
  EXPECT_EQ(item.type, 23);
  EXPECT_EQ(item.name, "City.ppkx");
  EXPECT_EQ(item.folderId, "folder 7");
  EXPECT_EQ(item.owner, "portal.user");
  EXPECT_EQ(item.fields.at("snippet"), "Old town");
  EXPECT_EQ(item.fields.at("tags"), "city, sample");
  EXPECT_EQ(item.fields.at("description"), "A small sample map of a fictional old town.");
  EXPECT_EQ(item.fields.at("accessInformation"), "Sample data made by the sample script.");
  EXPECT_EQ(item.fields.at("extent"), "0,0,0,0");
  EXPECT_EQ(item.fields.at("overwrite"), "true");
  EXPECT_TRUE(item.hasThumbnail);

  // What the portal received is the package: an archive with this build's item files.
  TempDir received;
  kest::test::WriteFile(received / "City.ppkx", item.bytes);
  ASSERT_TRUE(ExtractArchive(received / "City.ppkx", received / "x"));
  EXPECT_NE(ReadFile(received / "x" / "kestinfo" / "item.pkinfo").find(b->packageId.ToUtf8()), std::string::npos);

  // Polled until "Completed" (letter case ignored), three seconds apart, on the test clock.
  EXPECT_EQ(item.statusQueries, 3u);
  EXPECT_EQ(win::hooks::SleptMs(), 9000);
  EXPECT_EQ(win::hooks::TestClockNowMs(), 1700000000000 + 9000);

  // Shared with the organisation (the second flag) and the groups, not publicly; categorised.
  EXPECT_EQ(item.shares, 1);
  EXPECT_EQ(item.everyone, std::optional<bool>(false));
  EXPECT_EQ(item.organization, std::optional<bool>(true));
  EXPECT_EQ(item.groups, "g1,g2");
  ASSERT_TRUE(item.categories.has_value());
  EXPECT_EQ(nlohmann::json::parse(*item.categories), nlohmann::json::parse(R"(["/Categories/Water"])"));

  // The order of the requests, each with the token in its header and nowhere else.
  EXPECT_EQ(Operations(portal), (std::vector<std::string>{"limits", "addItem", "status", "status", "status", "share",
                                                          "categories"}));
  for (const auto& r : portal.Requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_TRUE(r.tokenValid);
    EXPECT_EQ(r.tokenPlace, "header");
    EXPECT_EQ(r.target.find("<redacted>"), std::string::npos);
  }

  // The caller learns the item id and the portal's answer.
  EXPECT_EQ(OptionText(options.get(), u"PackageItemID"), item.id);
  host::BString result;
  ASSERT_EQ(b.Interface()->get_UploadResult(result.put()), win::S_OK);
  EXPECT_EQ(nlohmann::json::parse(kest::test::U8(result.c_str()))["id"], item.id);

  // By default no local package stays, neither in the output folder nor in a temporary one.
  ExpectNothingLeft();

  std::vector<std::u16string> phases;
  for (const std::u16string& m : t.progressor->Messages())
    if (phases.empty() || phases.back() != m) phases.push_back(m);
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.back(), u"Finishing package");
  EXPECT_NE(std::find(phases.begin(), phases.end(), u"Uploading package"), phases.end());
  EXPECT_LT(std::find(phases.begin(), phases.end(), u"Compressing package"),
            std::find(phases.begin(), phases.end(), u"Uploading package"));

  const std::string log = PackagerLog();
  for (const char* line : {"Starting upload to Terrix Online\r\n", "Finished upload, deleted local package\r\n",
                           "****Finished Project Package****\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("Upload failed"), std::string::npos);
}

TEST_F(UploadRoad, WithDeleteSDFileAfterUploadingFalseThePackageStaysAsThePortalReceivedIt) {
  KeepUploadedPackages();
  auto options = UploadOptions();
  ASSERT_EQ(Package(options.get()), win::S_OK);
  ASSERT_EQ(portal.Items().size(), 1u);
  const PortalItem item = portal.Items()[0];

  // Assembled in a temporary place, and kept there.
  std::vector<fs::path> kept = TemporaryPackages();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename(), "City.ppkx");
  EXPECT_EQ(U16(kept[0]), b->packagePath.GetPathString().u16());
  EXPECT_EQ(kest::test::Sha256Hex(ReadFile(kept[0])), item.sha256);
  EXPECT_TRUE(SevenZipAccepts(kept[0]));
  EXPECT_TRUE(EntriesOf(out.path()).empty());  // the staging folder is gone
  EXPECT_EQ(OptionText(options.get(), u"PackageItemID"), item.id);

  // With the output folder given as the place to work in, the package stays where it was asked.
  Object other;
  auto provided = UploadOptions();
  SetBool(provided.get(), u"UseProvidedStagingFolder", win::VARIANT_TRUE);
  ASSERT_EQ(other.Interface()->PackageProject(B(SampleProject()).get(), B(package).get(), provided.get(), nullptr),
            win::S_OK);
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"City.ppkx"}));
  std::optional<PortalItem> second = portal.Item(OptionText(provided.get(), u"PackageItemID"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(kest::test::Sha256Hex(ReadFile(package)), second->sha256);
  fs::remove_all(kept[0].parent_path());
}

TEST_F(UploadRoad, ATemplateGoesUpWithItsOwnTypeCode) {
  auto options = UploadOptions();
  SetBool(options.get(), u"TemplateOutput", win::VARIANT_TRUE);
  package = out / "City.tptx";
  ASSERT_EQ(Package(options.get()), win::S_OK);
  ASSERT_EQ(portal.Items().size(), 1u);
  EXPECT_EQ(portal.Items()[0].type, 24);
  EXPECT_EQ(portal.Items()[0].name, "City.tptx");
}

TEST_F(UploadRoad, FailuresOfTheUploadCleanUpAndTellWhatFailed) {
  struct Case {
    const char* name;
    std::function<void(TestPortal&)> script;
    win::HRESULT expected;
    std::vector<std::string> operations;
    const char* logLine;  // "" for none
  };
  const Case cases[] = {
      {"over the portal's limit", [](TestPortal& p) { p.SetUploadLimit(1, 1000); }, E_PACKAGE_TOO_LARGE, {"limits"}, ""},
      {"the portal refuses the upload", [](TestPortal& p) { p.FailNext("addItem", 500); }, E_PACKAGE_UPLOAD_FAILED,
       {"limits", "addItem"}, "Upload failed\r\n"},
      {"the connection drops during the answer", [](TestPortal& p) { p.DropNext("addItem"); }, E_PACKAGE_UPLOAD_FAILED,
       {"limits", "addItem"}, "Upload failed\r\n"},
      {"the portal refuses the user", [](TestPortal& p) { p.FailNext("addItem", 403); }, win::E_ACCESSDENIED,
       {"limits", "addItem"}, "Upload failed\r\n"},
      {"processing fails", [](TestPortal& p) { p.SetStatusSequence({"processing", "FAILED"}); },
       E_PACKAGE_UPLOAD_FAILED, {"limits", "addItem", "status", "status"},
       "Upload failed while server processed package\r\n"},
      {"no status", [](TestPortal& p) { p.SetStatusSequence({""}); }, E_PACKAGE_UPLOAD_FAILED,
       {"limits", "addItem", "status"}, "Upload failed while server processed package\r\n"},
      {"the status query fails", [](TestPortal& p) { p.FailNext("status", 500); }, E_PACKAGE_UPLOAD_FAILED,
       {"limits", "addItem", "status"}, "Upload failed while server processed package\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPortal p;
    p.SignInThroughEnvironment();
    c.script(p);
    auto options = NewOptions();
    SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
    SetText(options.get(), u"TargetURL", W(p.BaseUrl()));
    SetText(options.get(), u"UserName", W(p.User()));
    Object fresh;
    EXPECT_EQ(fresh.Interface()->PackageProject(B(SampleProject()).get(), B(package).get(), options.get(), nullptr),
              c.expected);
    EXPECT_EQ(Operations(p), c.operations);
    // The package is gone, also after a failed upload, and so is the staging folder.
    ExpectNothingLeft();
    host::Variant id;
    EXPECT_NE(options->GetProperty(u"PackageItemID", id.put()), win::S_OK);
    if (*c.logLine) {
      EXPECT_NE(PackagerLog().find(c.logLine), std::string::npos);
    }
  }
  // A limit the portal does not tell is no reason to stop.
  portal.SignInThroughEnvironment();
  portal.FailNext("limits", 500);
  ASSERT_EQ(Package(UploadOptions().get()), win::S_OK);
  EXPECT_EQ(portal.Items().size(), 1u);
}

TEST_F(UploadRoad, AKeptPackageSurvivesAFailedUploadToo) {
  KeepUploadedPackages();
  portal.SetStatusSequence({"failed"});
  EXPECT_EQ(Package(UploadOptions().get()), E_PACKAGE_UPLOAD_FAILED);
  ASSERT_EQ(TemporaryPackages().size(), 1u);
  EXPECT_EQ(kest::test::Sha256Hex(ReadFile(TemporaryPackages()[0])), portal.Items()[0].sha256);
  EXPECT_TRUE(EntriesOf(out.path()).empty());
  fs::remove_all(TemporaryPackages()[0].parent_path());
}

TEST_F(UploadRoad, ATargetUserThatDoesNotMatchStopsBeforeThePortalAndLeavesStageAndPackage) {
  // A sharing job, so that the refusal is logged there.
  TempDir job;
  kest::test::WriteFile(job / "SharingInfo.json", R"({"jobId": "job-1"})");
  TestPortal elsewhere;
  struct Case {
    const char* name;
    std::u16string portalUrl, user;
  };
  const Case cases[] = {
      {"another user", W(portal.BaseUrl()), u"someone.else"},
      {"another portal", W(elsewhere.BaseUrl()), W(portal.User())},
  };
  int entries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
    SetText(options.get(), u"TargetURL", c.portalUrl);
    SetText(options.get(), u"UserName", c.user);
    SetText(options.get(), u"CallingModule", u"SharingService");
    SetText(options.get(), u"SharingFolder", U16(job.path()));
    Object fresh;
    EXPECT_EQ(fresh.Interface()->PackageProject(B(SampleProject()).get(), B(package).get(), options.get(), nullptr),
              win::E_FAIL);
    EXPECT_EQ(portal.RequestCount(), 0u);
    EXPECT_EQ(elsewhere.RequestCount(), 0u);
    // The package and its staging folder (both in the temporary place) stay.
    EXPECT_TRUE(EntriesOf(out.path()).empty());
    std::vector<fs::path> folders = TemporaryPackageFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(EntriesOf(folders[0]), (std::set<std::string>{"City", "City.ppkx"}));
    EXPECT_TRUE(SevenZipAccepts(folders[0] / "City.ppkx"));
    EXPECT_TRUE(fs::is_regular_file(folders[0] / "City" / "kestinfo" / "item.pkinfo"));
    fs::remove_all(folders[0]);

    std::istringstream log(ReadFile(job / "SharingLog.txt"));
    std::vector<nlohmann::json> refusals;
    for (std::string line; std::getline(log, line);) {
      nlohmann::json entry = nlohmann::json::parse(line);
      if (entry.value("code", 0) == 10149) refusals.push_back(entry);
    }
    ASSERT_EQ(refusals.size(), static_cast<size_t>(++entries));
    EXPECT_EQ(refusals.back()["status"], 6);
    EXPECT_EQ(refusals.back()["type"], 1);
    EXPECT_EQ(refusals.back()["flag"], true);
    EXPECT_EQ(refusals.back()["source"], "Bundlewright::PackageLayers()");
  }
  EXPECT_FALSE(elsewhere.TokenEverArrived());
}

TEST_F(UploadRoad, WithoutAPropertySetTheUserKeyAsksForAnUploadThatCannotBeChecked) {
  SetUserDword(kest::kProjectPackageSettingsKey, u"SaveToTerrixOnline", 1);
  EXPECT_EQ(Package(nullptr), win::E_FAIL);
  EXPECT_EQ(portal.RequestCount(), 0u);
  std::vector<fs::path> folders = TemporaryPackageFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(EntriesOf(folders[0]), (std::set<std::string>{"City", "City.ppkx"}));
  fs::remove_all(folders[0]);
}

TEST_F(UploadRoad, WithoutATargetUserTheUploadGoesToTheActivePortal) {
  auto options = NewOptions();
  SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
  SetText(options.get(), u"TargetURL", W(portal.BaseUrl()));  // no "UserName"
  ASSERT_EQ(Package(options.get()), win::S_OK);
  ASSERT_EQ(portal.Items().size(), 1u);
  EXPECT_EQ(portal.Items()[0].owner, portal.User());
  EXPECT_EQ(OptionText(options.get(), u"PackageItemID"), portal.Items()[0].id);
  ExpectNothingLeft();
}

TEST_F(UploadRoad, NoRequestWithTheTokenReachesAnotherOrigin) {
  TestPortal other(TestPortal::Options{portal.User(), portal.Token()});
  // The limit query is sent on to the other origin: the client refuses to follow, and the
  // upload goes on without a limit.
  portal.Redirect("sharing/rest/portals/self/limits", other.BaseUrl() + "sharing/rest/portals/self/limits");
  ASSERT_EQ(Package(UploadOptions().get()), win::S_OK);
  ASSERT_EQ(portal.Items().size(), 1u);

  // The status query of a known item is sent on too: then the processing cannot be confirmed.
  // (An upload of the same file name replaces the item and keeps its id.)
  const std::string id = "0123456789abcdef0123456789abcdef";
  portal.AddItem(id, "old bytes", "City.ppkx");
  portal.Redirect("sharing/rest/content/users/portal.user/items/" + id + "/status",
                  other.BaseUrl() + "sharing/rest/content/users/portal.user/items/" + id + "/status", 307);
  Object second;
  EXPECT_EQ(second.Interface()->PackageProject(B(SampleProject()).get(), B(package).get(), UploadOptions().get(),
                                               nullptr),
            E_PACKAGE_UPLOAD_FAILED);
  ASSERT_TRUE(portal.Item(id).has_value());
  EXPECT_NE(portal.Item(id)->bytes, "old bytes");

  EXPECT_EQ(other.RequestCount(), 0u);
  EXPECT_FALSE(other.TokenEverArrived());
  for (const auto& r : portal.Requests()) EXPECT_TRUE(r.tokenValid) << r.target;
  // Nor is it in the packager log.
  EXPECT_EQ(PackagerLog().find(portal.Token()), std::string::npos);
}

TEST_F(UploadRoad, TheTargetUserIsTheSignedInOneOrNone) {
  struct Case {
    const char* name;
    std::function<void(host::IPropertySet*)> fill;
    win::HRESULT expected;
    std::u16string portalUrl, user;
  };
  const std::u16string base = W(portal.BaseUrl());
  const Case cases[] = {
      {"the signed-in user, in other letters",
       [&](host::IPropertySet* o) {
         SetText(o, u"TargetURL", base);
         SetText(o, u"UserName", u"PORTAL.User");
       },
       win::S_OK, base, u"portal.user"},
      {"no user named", [&](host::IPropertySet* o) { SetText(o, u"TargetURL", base); }, win::S_FALSE, u"", u""},
      {"no portal named", [&](host::IPropertySet* o) { SetText(o, u"UserName", u"portal.user"); }, win::S_FALSE, u"",
       u""},
      {"an empty user",
       [&](host::IPropertySet* o) {
         SetText(o, u"TargetURL", base);
         SetText(o, u"UserName", u"");
       },
       win::S_FALSE, u"", u""},
      {"a portal that is no text",
       [&](host::IPropertySet* o) {
         SetInt(o, u"TargetURL", 7);
         SetText(o, u"UserName", u"portal.user");
       },
       win::S_FALSE, u"", u""},
      {"another user",
       [&](host::IPropertySet* o) {
         SetText(o, u"TargetURL", base);
         SetText(o, u"UserName", u"portal.user2");
       },
       win::E_FAIL, u"", u""},
      {"a portal text that is no base URL",
       [&](host::IPropertySet* o) {
         SetText(o, u"TargetURL", W(portal.Origin()));
         SetText(o, u"UserName", u"portal.user");
       },
       win::E_FAIL, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    c.fill(options.get());
    host::BString portalUrl, user;
    EXPECT_EQ(kest::GetTargetPortalUser(*b, options.get(), portalUrl.put(), user.put()), c.expected);
    if (c.expected == win::E_FAIL) continue;
    ASSERT_NE(portalUrl.get(), nullptr);  // new texts, also when empty
    ASSERT_NE(user.get(), nullptr);
    EXPECT_EQ(std::u16string(portalUrl.view()), c.portalUrl);
    EXPECT_EQ(std::u16string(user.view()), c.user);
  }

  auto options = NewOptions();
  SetText(options.get(), u"TargetURL", base);
  SetText(options.get(), u"UserName", u"portal.user");
  host::BString portalUrl, user;
  EXPECT_EQ(kest::GetTargetPortalUser(*b, nullptr, portalUrl.put(), user.put()), win::E_FAIL);
  EXPECT_EQ(kest::GetTargetPortalUser(*b, options.get(), nullptr, user.put()), win::E_FAIL);
  EXPECT_EQ(kest::GetTargetPortalUser(*b, options.get(), portalUrl.put(), nullptr), win::E_FAIL);
  // Nobody signed in.
  ::unsetenv("KEST_PORTAL_TOKEN");
  EXPECT_EQ(kest::GetTargetPortalUser(*b, options.get(), portalUrl.put(), user.put()), win::E_FAIL);
  portal.SignInThroughEnvironment();
  win::hooks::FailClassCreation(host::CLSID_PortalSignIn, win::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(kest::GetTargetPortalUser(*b, options.get(), portalUrl.put(), user.put()), win::E_FAIL);
  EXPECT_EQ(portal.RequestCount(), 0u);
}

TEST_F(UploadRoad, WithoutAPortalUploaderTheBuildFailsAndCleansUp) {
  win::hooks::FailClassCreation(host::CLSID_PortalUploader, win::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(Package(UploadOptions().get()), win::E_FAIL);
  EXPECT_EQ(portal.RequestCount(), 0u);
  ExpectNothingLeft();
}

TEST_F(UploadRoad, ACancelDuringTheTransferStopsTheBuild) {
  // The questions a build asks before its upload: those of a build that does not upload.
  Tracker plain;
  ASSERT_EQ(b.Interface()->PackageProject(B(SampleProject()).get(), B(package).get(), NewOptions().get(),
                                          plain.tracker.get()),
            win::S_OK);
  fs::remove(package);
  const int questionsBefore = plain.tracker->QuestionCount();

  // The next question is the transfer's first progress report.
  Object fresh;
  t.tracker->StopAtQuestion(questionsBefore + 1);
  EXPECT_EQ(fresh.Interface()->PackageProject(B(SampleProject()).get(), B(package).get(), UploadOptions().get(),
                                              t.tracker.get()),
            win::E_ABORT);
  EXPECT_GT(t.tracker->QuestionCount(), questionsBefore);
  // Cancelling was switched off on the display when the transfer began, as the host asks.
  EXPECT_EQ(t.tracker->CancelEnabledCalls(), std::vector<win::BOOL>{win::FALSE});
  EXPECT_TRUE(portal.Requests("status").empty());
  ExpectNothingLeft();
}

}  // namespace
