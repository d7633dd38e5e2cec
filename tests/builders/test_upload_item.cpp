// UploadPackageItem against the loopback portal: an existing package goes up as a copy named
// after the item, into the folder found by its title, gets its data URL, is shared and
// categorised; every way it fails; and the copy never outlives the call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/baldrin/BString.h"
#include "host/objects/json/JSON.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/portal/TestPortal.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::PortalItem;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::TestPortal;

std::u16string W(const std::string& text) { return kest::test::U16(text); }
fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

// Operation names in the order the portal recorded the requests. Comparing the whole list
// therefore checks the sequence, the number of repeats and that no other request was made.
std::vector<std::string> Operations(const TestPortal& portal) {
  std::vector<std::string> out;
  for (const auto& r : portal.Requests()) out.push_back(r.operation);
  return out;
}

// The arguments of one call; texts are BSTRs, a NULL text stays NULL.
struct Call {
  // Empty unless a test fills it, and the upload then goes to the portal signed in through the
  // environment.
  std::u16string portalUrl;
  std::u16string packagePath;
  // The texts are pointers so that a case can tell a NULL text from an empty one: the failure
  // cases pass nullptr as the item name and u"" as the summary.
  const char16_t* itemName = u"Survey";
  // NULL means the root folder: no folder listing is requested and the item's folderId stays
  // empty.
  const char16_t* folderName = nullptr;
  const char16_t* summary = u"Field survey";
  const char16_t* description = u"Counted in spring.";
  const char16_t* tags = u"survey, 2024";
  win::VARIANT_BOOL secondShareFlag = win::VARIANT_FALSE;
  win::VARIANT_BOOL isPublic = win::VARIANT_FALSE;
  const char16_t* groupIds = nullptr;
};

// Fixture for one Builders object and one loopback portal. SetUp writes the package and signs in,
// a test adjusts its Call and runs Upload, and TearDown compares the disk with the state before.
// The cleanup check thus also covers the uploads that fail.
class UploadItem : public testing::Test {
 protected:
  void SetUp() override {
    // The file is 20000 + 3 = 20003 bytes long, just over the 20000 that the "over the limit" case
    // gives the portal as its limit.
    kest::test::WriteFile(source, std::string(20000, 'p') + "end");
    portal.SignInThroughEnvironment();
    // With the test clock the polling waits are counted instead of slept, which makes SleptMs an
    // exact value to compare.
    win::hooks::UseTestClock(1700000000000);
    call.packagePath = U16(source);
  }
  void TearDown() override {
    win::hooks::ResetAll();
    // The copy and its private folder are gone, whatever the outcome; the package stays.
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
    // The upload works on a copy, so the caller's package must still hold the very bytes SetUp
    // wrote.
    EXPECT_EQ(ReadFile(source), std::string(20000, 'p') + "end");
  }

  win::HRESULT Upload(const Call& c, std::u16string* itemId = nullptr, bool withOut = true) {
    // These strings own the BSTRs and live until the method returns, so the raw pointers handed
    // over below stay valid during the whole call.
    host::BString portalUrl(c.portalUrl), packagePath(c.packagePath), itemName(c.itemName),
        folderName(c.folderName), summary(c.summary), description(c.description), tags(c.tags),
        groupIds(c.groupIds);
    win::BSTR id = nullptr;
    win::HRESULT hr = b.Interface()->UploadPackageItem(portalUrl.get(), packagePath.get(), itemName.get(),
                                                       folderName.get(), summary.get(), description.get(), tags.get(),
                                                       c.secondShareFlag, c.isPublic, groupIds.get(),
                                                       withOut ? &id : nullptr);
    // A NULL id is turned into an empty text, so a test that expects u"" accepts both.
    if (itemId) *itemId = id ? std::u16string(id) : u"";
    // The id belongs to the caller, so it is freed here, after its text has been copied.
    win::SysFreeString(id);
    return hr;
  }

  TempDir folder;
  // Built from folder, so it has to be declared after it.
  fs::path source = folder / "Survey.ppkx";
  TestPortal portal;
  // One object serves all uploads of a test, so categories put on it also apply to the uploads
  // that follow.
  Object b;
  Call call;
  // Declared last: whatever the members above leave in the temporary folder while they are built
  // already counts as present, and only the upload's own leftovers make TearDown fail.
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

TEST_F(UploadItem, AnExistingPackageBecomesASharedItemWithItsDataUrl) {
  // Added first and beginning with "Work", so a search by prefix would pick this folder and the
  // folderId check would fail.
  portal.AddFolder("fid-0", "Workshop");
  // The slash and the space in the id show whether it is encoded as a single path segment.
  portal.AddFolder("f/1 x", "work");
  portal.SetStatusSequence({"processing", "completed"});
  win::ComPtr<host::IJSONArray> categories;
  ASSERT_EQ(win::CoCreate(host::CLSID_JSONArray, &categories), win::S_OK);
  categories->AddString(u"/Categories/Survey");
  b->put_Categories(categories.get());
  call.itemName = u"Old town: survey/2024";
  call.folderName = u"Work";
  // Only this flag is set; the second one stays false, hence everyone is true and organization
  // false in the share below.
  call.isPublic = win::VARIANT_TRUE;
  call.groupIds = u"g1,g2";

  std::u16string id;
  ASSERT_EQ(Upload(call, &id), win::S_OK);
  std::vector<PortalItem> items = portal.Items();
  ASSERT_EQ(items.size(), 1u);
  const PortalItem& item = items[0];
  EXPECT_EQ(W(item.id), id);
  // The copy's file name names the item: the item name made a plain file name, the package's
  // extension. Its bytes are the package's.
  EXPECT_EQ(item.name, "Old town_ survey_2024.ppkx");
  EXPECT_EQ(item.sha256, kest::test::Sha256Hex(ReadFile(source)));
  EXPECT_EQ(item.type, 21);
  EXPECT_EQ(item.folderId, "f/1 x");  // "Work" found as "work", not as "Workshop"
  EXPECT_EQ(item.fields.at("snippet"), "Field survey");
  EXPECT_EQ(item.fields.at("description"), "Counted in spring.");
  EXPECT_EQ(item.fields.at("tags"), "survey, 2024");
  EXPECT_EQ(item.fields.at("accessInformation"), "");
  EXPECT_EQ(item.fields.at("extent"), "0,0,0,0");
  EXPECT_EQ(item.fields.at("overwrite"), "false");
  EXPECT_FALSE(item.hasThumbnail);

  // Polled every tenth of a second until completed, on the test clock.
  EXPECT_EQ(item.statusQueries, 2u);
  // Two queries cost two waits of 100 ms, so a wait goes with each query and not just between
  // them.
  EXPECT_EQ(win::hooks::SleptMs(), 200);

  // Its URL is its data, set by an update in its folder.
  EXPECT_EQ(item.updateCount, 1);
  EXPECT_EQ(item.updates.at("url"), portal.DataUrl(item.id));
  const auto updates = portal.Requests("update");
  ASSERT_EQ(updates.size(), 1u);
  // The segments are the decoded form, where "f/1 x" is still one element; the raw path below
  // shows the encoding that keeps it so.
  EXPECT_EQ(updates[0].segments, (std::vector<std::string>{"sharing", "rest", "content", "users", "portal.user",
                                                           "f/1 x", "items", item.id, "update"}));
  EXPECT_EQ(updates[0].path, "/portal/sharing/rest/content/users/portal.user/f%2F1%20x/items/" + item.id + "/update");
  EXPECT_EQ(updates[0].form.at("f"), "json");
  EXPECT_TRUE(updates[0].query.empty());

  EXPECT_EQ(item.everyone, std::optional<bool>(true));
  EXPECT_EQ(item.organization, std::optional<bool>(false));
  EXPECT_EQ(item.groups, "g1,g2");
  ASSERT_TRUE(item.categories.has_value());
  // Both sides are parsed, so spacing in the JSON text does not matter.
  EXPECT_EQ(nlohmann::json::parse(*item.categories), nlohmann::json::parse(R"(["/Categories/Survey"])"));

  // The limit and the folder are settled before any bytes go up, and the item is updated and
  // shared only after its status is completed.
  EXPECT_EQ(Operations(portal), (std::vector<std::string>{"limits", "userContent", "addItem", "status", "status",
                                                          "update", "share", "categories"}));
  for (const auto& r : portal.Requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_TRUE(r.tokenValid);
    EXPECT_EQ(r.tokenPlace, "header");
  }
}

TEST_F(UploadItem, ItemNamesBecomePlainFileNamesInsideTheCopysFolder) {
  struct Case {
    const char16_t* itemName;
    const char* fileName;
  };
  // Separators and reserved characters each become an underscore while dots inside a longer name
  // stay: "../../escape" gives ".._.._escape". A name of dots alone, "..", becomes "_".
  const Case cases[] = {
      {u"../../escape", ".._.._escape.ppkx"},
      {u"..", "_.ppkx"},
      {u"a\\b|c?", "a_b_c_.ppkx"},
      {u"Plain name", "Plain name.ppkx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    call.itemName = c.itemName;
    std::u16string id;
    ASSERT_EQ(Upload(call, &id), win::S_OK);
    // The same portal collects the items of all cases, so each one is looked up by the id just
    // returned.
    std::optional<PortalItem> item = portal.Item(kest::test::U8(id));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->name, c.fileName);
    EXPECT_EQ(item->folderId, "");
  }
  // Nothing was written beside the temporary folder either.
  EXPECT_FALSE(fs::exists(TempFolder().parent_path() / "escape.ppkx"));
  // From a folder directly inside the temporary folder, one step up ends here and two steps up in
  // its parent, so both places are checked.
  EXPECT_FALSE(fs::exists(TempFolder() / "escape.ppkx"));
}

TEST_F(UploadItem, TheGivenPortalAndTheRootFolder) {
  call.portalUrl = W(portal.BaseUrl());
  ASSERT_EQ(Upload(call), win::S_OK);
  const auto updates = portal.Requests("update");
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(portal.Items().size(), 1u);
  EXPECT_EQ(updates[0].path, "/portal/sharing/rest/content/users/portal.user/items/" + portal.Items()[0].id + "/update");
  // No "userContent" because no folder was named, and no "categories" because none were put on the
  // object.
  EXPECT_EQ(Operations(portal), (std::vector<std::string>{"limits", "addItem", "status", "update", "share"}));
}

TEST_F(UploadItem, AUserNameIsEncodedInTheUpdatePath) {
  TestPortal::Options options;
  // A space, a non-ASCII letter and a plus sign, which must arrive as %20, %C3%AD (the UTF-8 bytes
  // of í) and %2B. A bare plus could be read as a space.
  options.user = "ana maría+1";
  TestPortal named(options);
  // Replaces the sign-in made by SetUp, so the upload goes to this portal and not to the
  // fixture's.
  named.SignInThroughEnvironment();
  ASSERT_EQ(Upload(call), win::S_OK);
  const auto updates = named.Requests("update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].status, 200);
  EXPECT_EQ(updates[0].segments.at(4), "ana maría+1");
  EXPECT_NE(updates[0].path.find("/users/ana%20mar%C3%ADa%2B1/items/"), std::string::npos) << updates[0].path;
  ASSERT_EQ(named.Items().size(), 1u);
  EXPECT_EQ(named.Items()[0].updates.at("url"), named.DataUrl(named.Items()[0].id));
}

TEST_F(UploadItem, FailuresTellWhatFailed) {
  // A directory with the package extension: the path exists and looks right, so only its being no
  // file can cause the failure.
  fs::create_directory(folder / "a folder.ppkx");
  struct Case {
    const char* name;
    std::function<void(Call&, TestPortal&)> script;
    win::HRESULT expected;
    std::vector<std::string> operations;
    // True once "addItem" has succeeded: from then on the caller gets the id even though the call
    // reports a failure.
    bool idReturned;
  };
  // Bad arguments and a missing sign-in end the call before any request. A portal answer of 403
  // becomes E_ACCESSDENIED, while a 500 becomes E_FAIL. A failed limit query also stops this
  // upload, unlike that of a project package, which goes on without a limit.
  const std::vector<Case> cases = {
      {"an empty package path", [](Call& c, TestPortal&) { c.packagePath.clear(); }, win::E_INVALIDARG, {}, false},
      {"no item name", [](Call& c, TestPortal&) { c.itemName = nullptr; }, win::E_INVALIDARG, {}, false},
      {"an empty summary", [](Call& c, TestPortal&) { c.summary = u""; }, win::E_INVALIDARG, {}, false},
      {"no tags", [](Call& c, TestPortal&) { c.tags = nullptr; }, win::E_INVALIDARG, {}, false},
      {"no package file", [](Call& c, TestPortal&) { c.packagePath += u".missing"; }, win::E_FAIL, {}, false},
      {"a folder for a package", [&](Call& c, TestPortal&) { c.packagePath = U16(folder / "a folder.ppkx"); },
       win::E_FAIL, {}, false},
      {"a portal text that is no base URL",
       [](Call& c, TestPortal& p) { c.portalUrl = W(p.Origin() + "/portal"); }, win::E_INVALIDARG, {}, false},
      {"nobody signed in", [](Call&, TestPortal&) { ::unsetenv("KEST_PORTAL_TOKEN"); }, win::E_ACCESSDENIED, {},
       false},
      {"no portal known", [](Call&, TestPortal&) { ::unsetenv("KEST_PORTAL_URL"); }, win::E_FAIL, {}, false},
      {"the limit query is refused", [](Call&, TestPortal& p) { p.FailNext("limits", 403); }, win::E_ACCESSDENIED,
       {"limits"}, false},
      {"the limit query fails", [](Call&, TestPortal& p) { p.FailNext("limits", 500); }, win::E_FAIL, {"limits"},
       false},
      {"over the limit", [](Call&, TestPortal& p) { p.SetUploadLimit(1, 20000); }, win::E_FAIL, {"limits"}, false},
      {"no such folder",
       [](Call& c, TestPortal& p) {
         p.AddFolder("fid-2", "Workshop");
         c.folderName = u"Work";
       },
       win::E_FAIL, {"limits", "userContent"}, false},
      {"the folders cannot be listed",
       [](Call& c, TestPortal& p) {
         p.FailNext("userContent", 500);
         c.folderName = u"Work";
       },
       win::E_FAIL, {"limits", "userContent"}, false},
      {"the upload is refused", [](Call&, TestPortal& p) { p.FailNext("addItem", 500); }, win::E_FAIL,
       {"limits", "addItem"}, false},
      {"processing fails", [](Call&, TestPortal& p) { p.SetStatusSequence({"processing", "Failed"}); }, win::E_FAIL,
       {"limits", "addItem", "status", "status"}, true},
      {"no status", [](Call&, TestPortal& p) { p.SetStatusSequence({""}); }, win::E_FAIL,
       {"limits", "addItem", "status"}, true},
      {"the status query is refused", [](Call&, TestPortal& p) { p.FailNext("status", 403); }, win::E_ACCESSDENIED,
       {"limits", "addItem", "status"}, true},
      {"the update fails", [](Call&, TestPortal& p) { p.FailNext("update", 500); }, win::E_FAIL,
       {"limits", "addItem", "status", "update"}, true},
      {"the share is refused", [](Call&, TestPortal& p) { p.FailNext("share", 403); }, win::E_ACCESSDENIED,
       {"limits", "addItem", "status", "update", "share"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new portal for each case, so requests, items and scripted failures of one case cannot
    // reach the next.
    TestPortal p;
    // Also restores the environment variables that an earlier case may have unset; the script has
    // to run after it.
    p.SignInThroughEnvironment();
    Call args = call;
    c.script(args, p);
    std::u16string id = u"untouched";
    EXPECT_EQ(Upload(args, &id), c.expected);
    EXPECT_EQ(Operations(p), c.operations);
    if (c.idReturned) {
      // A failure after the upload does not take the item back: it stays on the portal under the
      // returned id.
      ASSERT_EQ(p.Items().size(), 1u);
      EXPECT_EQ(id, W(p.Items()[0].id));
    } else {
      EXPECT_EQ(id, u"");
    }
  }
  // A portal of another origin than the signed-in one: nothing is sent there, or anywhere.
  TestPortal other(TestPortal::Options{portal.User(), portal.Token()});
  // The last case left its own portal signed in, so the fixture's has to be signed in again.
  portal.SignInThroughEnvironment();
  Call elsewhere = call;
  elsewhere.portalUrl = W(other.BaseUrl());
  EXPECT_EQ(Upload(elsewhere), win::E_ACCESSDENIED);
  EXPECT_EQ(other.RequestCount(), 0u);
  // Zero holds because every case above talked to its own portal.
  EXPECT_EQ(portal.RequestCount(), 0u);

  // No out-argument for the id.
  portal.SignInThroughEnvironment();
  EXPECT_EQ(Upload(call, nullptr, false), win::E_POINTER);
  EXPECT_EQ(portal.RequestCount(), 0u);

  // The categories are extras: their failure leaves the result alone.
  win::ComPtr<host::IJSONArray> categories;
  ASSERT_EQ(win::CoCreate(host::CLSID_JSONArray, &categories), win::S_OK);
  b->put_Categories(categories.get());
  portal.FailNext("categories", 500);
  EXPECT_EQ(Upload(call), win::S_OK);
  // Exactly one request: the categories were attempted and the failure was not retried.
  EXPECT_EQ(portal.Requests("categories").size(), 1u);
}

}  // namespace
