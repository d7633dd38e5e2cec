// The host's portal uploader, administration object, message connection and portal services
// against the loopback portal: what each request carries, what comes back, the failures a
// caller sees, and that the token reaches the portal's origin only and no file or record.

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/IPvnlInternetFileCallbackX.h"
#include "host/objects/PropertySet.h"
#include "host/objects/json/JSON.h"
#include "host/portal/MessageConnection.h"
#include "host/portal/PortalAdmin.h"
#include "host/portal/PortalCalls.h"
#include "host/portal/PortalServices.h"
#include "host/portal/PortalUploader.h"
#include "host/portal/Url.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/testhooks.h"
#include "tests/portal/TestPortal.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using host::IPortalUploader;
using kest::test::TempDir;
using kest::test::TestPortal;
using win::BSTR;
using win::ComPtr;
using win::HRESULT;

struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  Bstr(const std::u16string& s) : b(win::SysAllocString(s.c_str())) {}
  Bstr(const std::string& s) : Bstr(kest::test::U16(s)) {}
  Bstr(const char* s) : Bstr(std::string(s)) {}
  ~Bstr() { win::SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  std::u16string str() const { return b ? std::u16string(b) : std::u16string(); }
  std::string u8() const { return kest::test::U8(str()); }
};

// The host's transfer callback as a packaging run would implement it.
class Progress final : public host::ComObject<Progress, host::IPvnlInternetFileCallbackX> {
 public:
  std::atomic<int> starts{0}, finishes{0};
  std::atomic<win::VARIANT_BOOL> finishedOk{0};
  std::vector<int64_t> done;
  std::vector<std::thread::id> threads;
  int64_t stopAfter = -1;

  win::HRESULT OnStart() override {
    ++starts;
    return win::S_OK;
  }
  win::HRESULT OnFinish(win::VARIANT_BOOL ok) override {
    ++finishes;
    finishedOk = ok;
    return win::S_OK;
  }
  win::HRESULT OnProgress(win::LONGLONG doneBytes, win::LONGLONG, win::LONGLONG, win::VARIANT_BOOL* keepGoing) override {
    done.push_back(doneBytes);
    threads.push_back(std::this_thread::get_id());
    *keepGoing = stopAfter >= 0 && doneBytes > stopAfter ? win::VARIANT_FALSE : win::VARIANT_TRUE;
    return win::S_OK;
  }
};

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

class PortalUpload : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KEST_PORTAL_TOKEN_FILE");
    portal.SignInThroughEnvironment();
    host::portal::ClearRecordedPortalCalls();
    ASSERT_EQ(win::CoCreate(host::CLSID_PortalUploader, &uploader), win::S_OK);
    package = dir / "Roads & Rivers.ppkx";
    kest::test::WriteFile(package, Bytes(700000));
    thumbnail = dir / "thumbnail.png";
    kest::test::WriteFile(thumbnail, "\x89PNG\r\n\x1a\nthumb");
  }
  void TearDown() override { win::hooks::ResetAll(); }

  HRESULT Upload(const std::u16string& portalUrl, const std::u16string& folderId, host::IPvnlInternetFileCallbackX* cb,
                 std::u16string* itemId, std::u16string* result = nullptr, const fs::path& file = {}) {
    Bstr p(portalUrl), user(u""), summary(u"Summary & more"), description(u"<b>desc</b>"), credits(u"\u00A9 us"),
        tags(u"roads,rivers"), path(kest::test::U16(file.empty() ? package : file)), folder(folderId),
        thumb(kest::test::U16(thumbnail)), out, id;
    HRESULT hr = uploader->UploadItem(cb, p.b, user.b, nullptr, 23, summary.b, description.b, credits.b, tags.b, path.b,
                                      folder.b, thumb.b, -1.5, 2, 3.25, 4, win::VARIANT_TRUE, &out.b, &id.b);
    if (itemId) *itemId = id.str();
    if (result) *result = out.str();
    return hr;
  }

  TestPortal portal;
  TestPortal other;
  TempDir dir;
  fs::path package, thumbnail;
  ComPtr<IPortalUploader> uploader;
};

TEST_F(PortalUpload, TheLimitQueryTellsCountAndBytes) {
  win::LONG count = -1;
  win::LONGLONG limit = -1;
  EXPECT_EQ(uploader->GetUploadLimit(nullptr, nullptr, nullptr, &count, &limit), win::S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(limit, 0);
  portal.SetUploadLimit(1, 1234567);
  Bstr base(portal.BaseUrl()), user(portal.User());
  EXPECT_EQ(uploader->GetUploadLimit(base.b, user.b, nullptr, &count, &limit), win::S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(limit, 1234567);
  portal.FailNext("limits", 500);
  EXPECT_EQ(uploader->GetUploadLimit(base.b, user.b, nullptr, &count, &limit), win::E_FAIL);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(limit, 0);
  ASSERT_EQ(portal.Requests("limits").size(), 3u);
  for (const auto& r : portal.Requests("limits")) EXPECT_EQ(r.tokenPlace, "header");
}

TEST_F(PortalUpload, AnUploadSendsThePackageItsDescriptionAndThumbnail) {
  portal.AddFolder("f00d", "Work");
  auto progress = host::MakeObject<Progress>();
  std::u16string id, result;
  ASSERT_EQ(Upload(u"", u"f00d", progress.get(), &id, &result), win::S_OK);
  ASSERT_EQ(portal.Items().size(), 1u);
  kest::test::PortalItem item = portal.Items()[0];
  EXPECT_EQ(kest::test::U16(item.id), id);
  EXPECT_NE(result.find(id), std::u16string::npos);
  EXPECT_EQ(item.name, "Roads & Rivers.ppkx");
  EXPECT_EQ(item.sha256, kest::test::Sha256Hex(kest::test::ReadFile(package)));
  EXPECT_EQ(item.folderId, "f00d");
  EXPECT_EQ(item.type, 23);
  EXPECT_TRUE(item.hasThumbnail);
  EXPECT_EQ(item.fields["snippet"], "Summary & more");
  EXPECT_EQ(item.fields["description"], "<b>desc</b>");
  EXPECT_EQ(item.fields["accessInformation"], "\xC2\xA9 us");
  EXPECT_EQ(item.fields["tags"], "roads,rivers");
  EXPECT_EQ(item.fields["extent"], "-1.5,2,3.25,4");
  EXPECT_EQ(item.fields["overwrite"], "true");

  EXPECT_EQ(progress->starts, 1);
  EXPECT_EQ(progress->finishes, 1);
  EXPECT_EQ(progress->finishedOk, win::VARIANT_TRUE);
  // The package's bytes, never more: the thumbnail and the form's other parts do not count.
  ASSERT_FALSE(progress->done.empty());
  EXPECT_EQ(progress->done.back(), 700000);
  EXPECT_TRUE(std::is_sorted(progress->done.begin(), progress->done.end())) << testing::PrintToString(progress->done);
  for (std::thread::id t : progress->threads) EXPECT_NE(t, std::this_thread::get_id());

  auto requests = portal.Requests("addItem");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/portal/sharing/rest/content/users/portal.user/f00d/addItem");
  EXPECT_EQ(requests[0].tokenPlace, "header");
  EXPECT_TRUE(requests[0].query.empty() || requests[0].query.count("token") == 0);
}

TEST_F(PortalUpload, OverwriteReplacesAnItemOfTheSameNameAndKeepsItsId) {
  std::u16string first, second;
  ASSERT_EQ(Upload(u"", u"", nullptr, &first), win::S_OK);
  kest::test::WriteFile(package, "new bytes");
  ASSERT_EQ(Upload(u"", u"", nullptr, &second), win::S_OK);
  EXPECT_EQ(first, second);
  ASSERT_EQ(portal.Items().size(), 1u);
  EXPECT_EQ(portal.Items()[0].bytes, "new bytes");
}

TEST_F(PortalUpload, ACancelledUploadStoresNothing) {
  auto progress = host::MakeObject<Progress>();
  progress->stopAfter = 0;
  std::u16string id = u"unchanged";
  EXPECT_EQ(Upload(u"", u"", progress.get(), &id), win::E_ABORT);
  EXPECT_EQ(id, u"");
  EXPECT_EQ(progress->starts, 1);
  EXPECT_EQ(progress->finishes, 1);
  EXPECT_EQ(progress->finishedOk, win::VARIANT_FALSE);
  EXPECT_TRUE(portal.Items().empty());
}

TEST_F(PortalUpload, FailedUploadsAreToldAsCodes) {
  portal.SetUploadLimit(1, 1000);
  std::u16string id, result;
  EXPECT_EQ(Upload(u"", u"", nullptr, &id, &result), win::E_FAIL);  // the portal's limit: 413
  EXPECT_NE(result.find(u"413"), std::u16string::npos);
  portal.SetUploadLimit(0, 0);

  portal.FailNext("addItem", 500);
  EXPECT_EQ(Upload(u"", u"", nullptr, &id, &result), win::E_FAIL);
  EXPECT_NE(result.find(u"scripted failure"), std::u16string::npos);

  portal.DropNext("addItem");
  EXPECT_EQ(Upload(u"", u"", nullptr, &id), win::E_FAIL);

  portal.FailNext("addItem", 403);
  EXPECT_EQ(Upload(u"", u"", nullptr, &id), win::E_ACCESSDENIED);

  ::setenv("KEST_PORTAL_TOKEN", "not-the-token", 1);
  EXPECT_EQ(Upload(u"", u"", nullptr, &id), win::E_ACCESSDENIED);
  EXPECT_EQ(portal.Requests("addItem").back().status, 401);
  portal.SignInThroughEnvironment();

  size_t sent = portal.RequestCount();
  EXPECT_EQ(Upload(u"", u"", nullptr, &id, nullptr, dir / "missing.ppkx"),
            win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  ::unsetenv("KEST_PORTAL_TOKEN");  // nobody signed in
  EXPECT_EQ(Upload(u"", u"", nullptr, &id), win::E_ACCESSDENIED);
  EXPECT_EQ(portal.RequestCount(), sent);
  EXPECT_TRUE(portal.Items().empty());
}

TEST_F(PortalUpload, APortalOfAnotherOriginGetsNothing) {
  std::u16string id;
  EXPECT_EQ(Upload(kest::test::U16(other.BaseUrl()), u"", nullptr, &id), win::E_ACCESSDENIED);
  Bstr otherBase(other.BaseUrl()), item(u"x"), status;
  EXPECT_EQ(uploader->GetItemStatus(otherBase.b, nullptr, nullptr, item.b, &status.b), win::E_ACCESSDENIED);
  EXPECT_EQ(other.RequestCount(), 0u);
  EXPECT_EQ(portal.RequestCount(), 0u);
  // A portal text that is no base URL is refused as such.
  Bstr noSlash(portal.Origin() + "/portal");
  EXPECT_EQ(uploader->GetItemStatus(noSlash.b, nullptr, nullptr, item.b, &status.b), win::E_INVALIDARG);
}

TEST_F(PortalUpload, StatusAnswersComeInTurn) {
  portal.SetStatusSequence({"processing", "Processing", "Completed"});
  std::u16string id;
  ASSERT_EQ(Upload(u"", u"", nullptr, &id), win::S_OK);
  Bstr base(portal.BaseUrl()), user(portal.User()), item(id);
  std::vector<std::u16string> seen;
  for (int i = 0; i < 4; ++i) {
    Bstr status;
    ASSERT_EQ(uploader->GetItemStatus(base.b, user.b, nullptr, item.b, &status.b), win::S_OK);
    seen.push_back(status.str());
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"processing", u"Processing", u"Completed", u"Completed"}));

  Bstr missing(u"nope"), status;
  EXPECT_EQ(uploader->GetItemStatus(base.b, user.b, nullptr, missing.b, &status.b), win::E_FAIL);
  EXPECT_EQ(uploader->GetItemStatus(base.b, user.b, nullptr, nullptr, &status.b), win::E_INVALIDARG);
  portal.FailNext("status", 502);
  EXPECT_EQ(uploader->GetItemStatus(base.b, user.b, nullptr, item.b, &status.b), win::E_FAIL);
}

TEST_F(PortalUpload, UserNamesAndItemIdsArePercentEncodedInThePath) {
  TestPortal::Options options;
  options.user = "jo smith/x?y#z";
  TestPortal odd(options);
  odd.SignInThroughEnvironment();
  odd.AddItem("id/with space", "bytes");
  Bstr item(u"id/with space"), status;
  EXPECT_EQ(uploader->GetItemStatus(nullptr, nullptr, nullptr, item.b, &status.b), win::S_OK);
  EXPECT_EQ(status.str(), u"completed");
  Bstr groups(u"g1,g2");
  EXPECT_EQ(uploader->ShareItem(nullptr, nullptr, nullptr, item.b, nullptr, win::VARIANT_FALSE, win::VARIANT_TRUE,
                                groups.b),
            win::S_OK);
  auto requests = odd.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/portal/sharing/rest/content/users/jo%20smith%2Fx%3Fy%23z/items/id%2Fwith%20space/status");
  EXPECT_EQ(requests[0].segments[4], "jo smith/x?y#z");
  EXPECT_EQ(requests[0].segments[6], "id/with space");
  EXPECT_EQ(requests[0].query.at("f"), "json");
  EXPECT_EQ(requests[1].operation, "share");
  EXPECT_EQ(requests[1].segments[6], "id/with space");
}

TEST_F(PortalUpload, ShareUpdateAndCategoriesReachTheItem) {
  portal.AddFolder("f1", "Work");
  std::u16string id;
  ASSERT_EQ(Upload(u"", u"f1", nullptr, &id), win::S_OK);
  Bstr base(portal.BaseUrl()), user(portal.User()), item(id), folder(u"f1"), groups(u"g1,g2");
  EXPECT_EQ(uploader->ShareItem(base.b, user.b, nullptr, item.b, folder.b, win::VARIANT_TRUE, win::VARIANT_FALSE,
                                groups.b),
            win::S_OK);
  auto shared = portal.Item(kest::test::U8(id));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->everyone, true);
  EXPECT_EQ(shared->organization, false);
  EXPECT_EQ(shared->groups, "g1,g2");
  EXPECT_EQ(portal.Requests("share")[0].path,
            "/portal/sharing/rest/content/users/portal.user/f1/items/" + kest::test::U8(id) + "/share");

  ComPtr<host::IPropertySet> fields;
  ASSERT_EQ(win::CoCreate(host::CLSID_PropertySet, &fields), win::S_OK);
  win::VARIANT v;
  v.vt = win::VT_BSTR;
  v.bstrVal = win::SysAllocString(u"a=b&c");
  fields->SetProperty(u"title", v);
  win::VariantClear(&v);
  v.vt = win::VT_I4;
  v.lVal = 42;
  fields->SetProperty(u"size", v);
  EXPECT_EQ(uploader->UpdateItem(base.b, user.b, nullptr, item.b, folder.b, fields.get()), win::S_OK);
  EXPECT_EQ(portal.Item(kest::test::U8(id))->updates,
            (std::map<std::string, std::string>{{"title", "a=b&c"}, {"size", "42"}}));
  // An object as a value (not the set itself: a set holding itself would never be freed).
  ComPtr<host::IPropertySet> other;
  ASSERT_EQ(win::CoCreate(host::CLSID_PropertySet, &other), win::S_OK);
  v.vt = win::VT_UNKNOWN;
  v.punkVal = other.get();
  other->AddRef();
  fields->SetProperty(u"object", v);
  win::VariantClear(&v);
  EXPECT_EQ(uploader->UpdateItem(base.b, user.b, nullptr, item.b, folder.b, fields.get()), win::E_INVALIDARG);

  ComPtr<host::IJSONArray> categories;
  ASSERT_EQ(win::CoCreate(host::CLSID_JSONArray, &categories), win::S_OK);
  categories->AddString(u"/Categories/Water");
  categories->AddString(u"/Categories/Caf\u00E9");
  EXPECT_EQ(host::portal::UpdateCategories(base.b, item.b, categories.get()), win::S_OK);
  EXPECT_EQ(portal.Item(kest::test::U8(id))->categories, "[\"/Categories/Water\",\"/Categories/Caf\xC3\xA9\"]");
  size_t sent = portal.Requests("categories").size();
  EXPECT_EQ(host::portal::UpdateCategories(base.b, item.b, static_cast<host::IJSONArray*>(nullptr)), win::S_FALSE);
  EXPECT_EQ(host::portal::UpdateCategories(base.b, item.b, u"{\"not\":\"an array\"}"), win::E_INVALIDARG);
  EXPECT_EQ(host::portal::UpdateCategories(base.b, item.b, u"[]"), win::S_OK);
  EXPECT_EQ(portal.Item(kest::test::U8(id))->categories, "[]");
  EXPECT_EQ(portal.Requests("categories").size(), sent + 1);
}

TEST_F(PortalUpload, TheDataUrlUpdateGoesThroughTheMessageConnection) {
  std::u16string id;
  ASSERT_EQ(Upload(u"", u"", nullptr, &id), win::S_OK);
  std::u16string base = kest::test::U16(portal.BaseUrl()), user = kest::test::U16(portal.User());

  std::u16string dataUrl, itemUrl;
  ASSERT_TRUE(host::portal::CreateServiceDataURL(base.c_str(), id.c_str(), &dataUrl, &itemUrl));
  EXPECT_EQ(dataUrl, base + u"sharing/rest/content/items/" + id + u"/data");
  EXPECT_EQ(itemUrl, base + u"sharing/rest/content/items/" + id);

  ComPtr<host::IMessageConnection> connection;
  ASSERT_TRUE(host::portal::GetMessageConnection(base.c_str(), u"PORTAL.USER", connection.put()));
  ComPtr<host::IPropertySet> form;
  ASSERT_EQ(win::CoCreate(host::CLSID_PropertySet, &form), win::S_OK);
  win::VARIANT v;
  v.vt = win::VT_BSTR;
  v.bstrVal = win::SysAllocString(u"json");
  form->SetProperty(u"f", v);
  win::VariantClear(&v);
  v.vt = win::VT_BSTR;
  v.bstrVal = win::SysAllocString(dataUrl.c_str());
  form->SetProperty(u"url", v);
  win::VariantClear(&v);
  Bstr path(base + u"sharing/rest/content/users/" + host::portal::EncodeUrlComponent(user) + u"/items/" + id +
            u"/update");
  ComPtr<host::IMessageResponse> response;
  EXPECT_EQ(connection->SendRequest(path.b, nullptr, form.get(), response.put()), win::S_OK);
  ASSERT_TRUE(response);
  win::LONG status = 0;
  response->get_Status(&status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(portal.Item(kest::test::U8(id))->updates.at("url"), kest::test::U8(dataUrl));
  EXPECT_EQ(portal.Requests("update").back().tokenPlace, "header");

  // A connection speaks for its own portal only.
  Bstr elsewhere(other.BaseUrl() + "sharing/rest/content/users/x/items/y/update");
  EXPECT_EQ(connection->SendRequest(elsewhere.b, nullptr, form.get(), response.put()), win::E_ACCESSDENIED);
  EXPECT_FALSE(response);
  EXPECT_EQ(other.RequestCount(), 0u);
  portal.FailNext("update", 500);
  EXPECT_EQ(connection->SendRequest(path.b, nullptr, form.get(), response.put()), win::E_FAIL);
  ASSERT_TRUE(response);
  response->get_Status(&status);
  EXPECT_EQ(status, 500);

  // No connection for another user, another portal or nobody signed in.
  ComPtr<host::IMessageConnection> none;
  EXPECT_FALSE(host::portal::GetMessageConnection(base.c_str(), u"someone.else", none.put()));
  EXPECT_FALSE(host::portal::GetMessageConnection(kest::test::U16(other.BaseUrl()).c_str(), user.c_str(), none.put()));
  ::unsetenv("KEST_PORTAL_TOKEN");
  EXPECT_FALSE(host::portal::GetMessageConnection(base.c_str(), user.c_str(), none.put()));
  EXPECT_FALSE(none);
}

TEST_F(PortalUpload, ServiceDataUrlsNeedABaseUrlAndAnId) {
  struct Case {
    std::u16string portal, id;
    bool ok;
    std::u16string data;
  } cases[] = {
      {u"http://h:1/p/", u"ab12", true, u"http://h:1/p/sharing/rest/content/items/ab12/data"},
      {u"http://h:1/p/", u"a b/c", true, u"http://h:1/p/sharing/rest/content/items/a%20b%2Fc/data"},
      {u"http://h:1/p", u"ab12", false, u""},
      {u"ftp://h:1/p/", u"ab12", false, u""},
      {u"http://h:1/p/", u"", false, u""},
  };
  for (const Case& c : cases) {
    BSTR data = nullptr, item = nullptr;
    EXPECT_EQ(host::portal::CreateServiceDataURL(c.portal.c_str(), c.id.c_str(), &data, &item), c.ok);
    EXPECT_EQ(data ? std::u16string(data) : u"", c.data);
    win::SysFreeString(data);
    win::SysFreeString(item);
  }
}

TEST_F(PortalUpload, TheAdministrationObjectListsFoldersAndIds) {
  portal.AddFolder("f1", "Work", 1700000000000);
  portal.AddFolder("f2", "Maps & Data");
  portal.AddFolder("f3", "a<b>c");  // cannot be told apart in the list
  ComPtr<host::IPvnServerObjectAdmin> admin;
  ASSERT_EQ(host::portal::GetPvnServerObjectAdmin(nullptr, admin.put()), win::S_OK);
  ComPtr<host::IPortalAdministration> administration = admin.As<host::IPortalAdministration>();
  ASSERT_TRUE(administration);
  Bstr object(u"userContent"), property(u"foldersAndIDs");
  win::VARIANT value;
  win::VariantInit(&value);
  ASSERT_EQ(administration->GetProperty(object.b, property.b, &value), win::S_OK);
  ASSERT_EQ(value.vt, win::VT_BSTR);
  EXPECT_EQ(std::u16string(value.bstrVal), u"Work>f1>1700000000000<Maps & Data>f2>0");
  win::VariantClear(&value);
  Bstr otherCase(u"USERCONTENT"), otherProperty(u"folders");
  EXPECT_EQ(administration->GetProperty(otherCase.b, property.b, &value), win::S_OK);
  win::VariantClear(&value);
  EXPECT_EQ(administration->GetProperty(object.b, otherProperty.b, &value), win::E_INVALIDARG);
  EXPECT_EQ(value.vt, win::VT_EMPTY);
  EXPECT_EQ(portal.Requests("userContent").size(), 2u);

  win::hooks::FailClassCreation(host::CLSID_PortalAdmin, win::REGDB_E_CLASSNOTREG);
  ComPtr<host::IPvnServerObjectAdmin> none;
  EXPECT_EQ(host::portal::GetPvnServerObjectAdmin(nullptr, none.put()), win::REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(none);
}

// Every file under the scratch root (where the process's temporary, application data and
// settings folders lie) and every record, after a whole round of portal work.
TEST_F(PortalUpload, TheTokenIsInNoFileWrittenAndNoRecord) {
  portal.SetStatusSequence({"processing", "completed"});
  auto progress = host::MakeObject<Progress>();
  std::u16string id;
  ASSERT_EQ(Upload(u"", u"", progress.get(), &id), win::S_OK);
  Bstr item(id), status, groups(u"g"), data;
  ASSERT_EQ(uploader->GetItemStatus(nullptr, nullptr, nullptr, item.b, &status.b), win::S_OK);
  ASSERT_EQ(uploader->ShareItem(nullptr, nullptr, nullptr, item.b, nullptr, win::VARIANT_TRUE, win::VARIANT_TRUE,
                                groups.b),
            win::S_OK);
  ASSERT_EQ(host::portal::UpdateCategories(nullptr, item.b, u"[\"/Categories/A\"]"), win::S_OK);

  const std::string& token = portal.Token();
  for (const auto& entry : fs::recursive_directory_iterator(kest::test::ScratchRoot())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(token), std::string::npos) << entry.path();
  }
  for (const auto& call : host::portal::RecordedPortalCalls())
    for (const auto& [name, value] : call.arguments)
      EXPECT_EQ(kest::test::U8(value).find(token), std::string::npos) << call.operation << " " << name;
  for (const auto& r : portal.Requests()) {
    EXPECT_EQ(r.tokenPlace, "header") << r.target;
    EXPECT_EQ(r.target.find(token), std::string::npos);
  }
  EXPECT_FALSE(other.TokenEverArrived());
}

TEST_F(PortalUpload, EveryOperationIsRecordedWithItsArguments) {
  std::u16string id;
  ASSERT_EQ(Upload(u"", u"", nullptr, &id), win::S_OK);
  auto uploads = host::portal::RecordedPortalCalls("Uploader.UploadItem");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Argument("typeCode"), u"23");
  EXPECT_EQ(uploads[0].Argument("summary"), u"Summary & more");
  EXPECT_EQ(uploads[0].Argument("overwrite"), u"true");
  EXPECT_EQ(uploads[0].Argument("extent"), u"-1.5,2,3.25,4");
  EXPECT_EQ(uploads[0].Argument("itemId"), id);
  EXPECT_EQ(uploads[0].result, win::S_OK);

  win::hooks::ResetAll();
  host::hooks::FailNthCall("PortalUploader.ShareItem", 1, win::E_OUTOFMEMORY);
  Bstr item(id);
  EXPECT_EQ(uploader->ShareItem(nullptr, nullptr, nullptr, item.b, nullptr, 0, 0, nullptr), win::E_OUTOFMEMORY);
  EXPECT_TRUE(portal.Requests("share").empty());
}

}  // namespace
