/*
 * Carries out uploads, sharing, updates, status queries and category changes by sending one HTTP
 * request to the portal per call. An operation clears its outputs if it has any, records its
 * arguments, finds the sign-in with Resolve, builds an HttpRequest, hands it to SendToPortal and
 * returns through the recorder's Done. UpdateItem alone reads its field set before the sign-in.
 * The object has no data members, so the calls share nothing here and the sign-in is looked up
 * anew each time. For an upload with a callback, UploadRelay carries the transfer's progress to
 * it.
 */
#include "host/portal/PortalUploader.h"

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/portal/Url.h"
#include "host/portal/detail/Portal.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host {
namespace {

using namespace portal::detail;
using portal::EncodeUrlComponent;
using portal::HttpField;
using portal::HttpRequest;
using portal::HttpResponse;

// The upload's progress, passed on to the host's transfer callback.
class UploadRelay final : public portal::TransferProgress {
 public:
  // Keeps the bare pointer without adding a reference, so the callback must outlive the relay.
  // UploadItem builds a relay even for a null callback but then does not pass it to the transfer,
  // which is why the methods below use callback_ unchecked.
  explicit UploadRelay(IPvnlInternetFileCallbackX* callback) : callback_(callback) {}
  void OnTransferStart(int64_t) override {
    started_ = true;
    callback_->OnStart();
  }
  bool Started() const { return started_; }
  bool OnTransferProgress(int64_t doneBytes, int64_t, int64_t secondsLeft, int64_t bytesPerSecond) override {
    // Starts as VARIANT_TRUE so that a callback which leaves the flag alone lets the upload go on.
    // Only that exact value continues it; otherwise false is returned, which asks the transfer to
    // stop. The total size is not passed on.
    win::VARIANT_BOOL keepGoing = win::VARIANT_TRUE;
    callback_->OnProgress(doneBytes, secondsLeft, bytesPerSecond, &keepGoing);
    return keepGoing == win::VARIANT_TRUE;
  }

 private:
  IPvnlInternetFileCallbackX* callback_;
  // Set by OnTransferStart and not reset, as one relay serves one upload.
  bool started_ = false;
};

// Tests for nonzero, so 1 gives "true" just as VARIANT_TRUE does.
const char16_t* Flag(win::VARIANT_BOOL b) { return b ? u"true" : u"false"; }

// Gives an empty text when json is not an object, lacks the name or holds another type there. The
// tests must come first, since reading a missing key of a const object is not allowed. A caller
// that has to tell missing from empty checks beforehand.
std::u16string JsonString(const nlohmann::json& json, const char* name) {
  if (!json.is_object() || !json.contains(name) || !json[name].is_string()) return std::u16string();
  return FromJsonText(json[name].get<std::string>());
}

class PortalUploader final : public ComObject<PortalUploader, IPortalUploader> {
 public:
  win::HRESULT GetUploadLimit(win::BSTR portalUrl, win::BSTR userName, win::BSTR signInText, win::LONG* count,
                              win::LONGLONG* limitBytes) override {
    KEST_HOST_HOOK("PortalUploader.GetUploadLimit");
    // Both pointers are checked before either is written, and both values are cleared before any
    // further step, so a later failure leaves 0 in each.
    if (!count || !limitBytes) return win::E_POINTER;
    *count = 0;
    *limitBytes = 0;
    CallRecorder record("Uploader.GetUploadLimit");
    Describe(record, portalUrl, userName, signInText);
    SignIn s;
    std::u16string user;
    win::HRESULT hr = Resolve(portalUrl, userName, &s, &user);
    if (win::FAILED(hr)) return record.Done(hr);
    HttpRequest request;
    request.url = RestUrl(s, u"portals/self/limits");
    request.query = {{u"f", u"json"}};
    nlohmann::json json;
    hr = SendToPortal(s, request, nullptr, &json);
    if (win::FAILED(hr)) return record.Done(hr);
    // contains gives false for an answer that is not an object, so an array ends in E_FAIL here
    // and not in an exception. A fraction such as 1.5 is refused as well.
    if (!json.contains("count") || !json["count"].is_number_integer() || !json.contains("maxUploadSize") ||
        !json["maxUploadSize"].is_number_integer())
      return record.Done(win::E_FAIL);
    // Read as 64 bits so that the range test precedes the narrowing to LONG: a count of 2147483648
    // is refused instead of turning negative. An unsigned number beyond the int64 range comes out
    // negative here and fails the test too.
    int64_t n = json["count"].get<int64_t>(), limit = json["maxUploadSize"].get<int64_t>();
    if (n < 0 || n > 0x7FFFFFFF || limit < 0) return record.Done(win::E_FAIL);
    *count = static_cast<win::LONG>(n);
    *limitBytes = limit;
    record.Arg("count", win::IntToText(n)).Arg("limitBytes", win::IntToText(limit));
    return record.Done(win::S_OK);
  }

  win::HRESULT UploadItem(IPvnlInternetFileCallbackX* progress, win::BSTR portalUrl, win::BSTR userName,
                          win::BSTR signInText, win::LONG typeCode, win::BSTR summary, win::BSTR description,
                          win::BSTR credits, win::BSTR tags, win::BSTR filePath, win::BSTR folderId,
                          win::BSTR thumbnailPath, double xmin, double ymin, double xmax, double ymax,
                          win::VARIANT_BOOL overwrite, win::BSTR* result, win::BSTR* itemId) override {
    KEST_HOST_HOOK("PortalUploader.UploadItem");
    // A failed request leaves *itemId null, while *result may still receive the portal's answer.
    if (!result || !itemId) return win::E_POINTER;
    *result = nullptr;
    *itemId = nullptr;
    // The lower corner goes before the upper one, and the same text serves the record and the
    // form.
    std::u16string extent = win::DoubleToText(xmin) + u"," + win::DoubleToText(ymin) + u"," +
                            win::DoubleToText(xmax) + u"," + win::DoubleToText(ymax);
    CallRecorder record("Uploader.UploadItem");
    Describe(record, portalUrl, userName, signInText);
    record.Arg("typeCode", win::IntToText(typeCode))
        .Arg("summary", Text(summary))
        .Arg("description", Text(description))
        .Arg("credits", Text(credits))
        .Arg("tags", Text(tags))
        .Arg("filePath", Text(filePath))
        .Arg("folderId", Text(folderId))
        .Arg("thumbnailPath", Text(thumbnailPath))
        .Arg("extent", extent)
        .Arg("overwrite", Flag(overwrite))
        .Arg("progress", progress ? u"callback" : u"none");
    SignIn s;
    std::u16string user;
    win::HRESULT hr = Resolve(portalUrl, userName, &s, &user);
    if (win::FAILED(hr)) return record.Done(hr);
    // The file is tested before the request is built, so a wrong path comes back as its own error
    // and nothing is sent.
    std::u16string file = Text(filePath);
    if (file.empty()) return record.Done(win::E_INVALIDARG);
    win::DWORD attributes = win::GetFileAttributesW(file.c_str());
    // This must directly follow the failed call, as another system call in between could replace
    // the last error.
    if (attributes == win::INVALID_FILE_ATTRIBUTES) return record.Done(win::HResultFromLastError());
    // A directory has valid attributes and so passes the test above.
    if (attributes & win::FILE_ATTRIBUTE_DIRECTORY) return record.Done(win::E_INVALIDARG);

    HttpRequest request;
    request.method = u"POST";
    request.url = UserContentUrl(s, user, Text(folderId), u"addItem");
    request.form = {{u"f", u"json"},
                    {u"type", win::IntToText(typeCode)},
                    {u"snippet", Text(summary)},
                    {u"description", Text(description)},
                    {u"accessInformation", Text(credits)},
                    {u"tags", Text(tags)},
                    {u"extent", extent},
                    {u"overwrite", Flag(overwrite)}};
    request.files.push_back({u"file", file, u""});
    // The thumbnail is optional: a path that cannot be found or names a directory is dropped
    // without an error, whereas the same fault in filePath ends the call.
    std::u16string thumbnail = Text(thumbnailPath);
    if (!thumbnail.empty()) {
      win::DWORD a = win::GetFileAttributesW(thumbnail.c_str());
      if (a != win::INVALID_FILE_ATTRIBUTES && !(a & win::FILE_ATTRIBUTE_DIRECTORY))
        request.files.push_back({u"thumbnail", thumbnail, u"", /*counted=*/false});
    }
    UploadRelay relay(progress);
    // Wanted besides the parsed json because *result receives the body as the portal sent it.
    HttpResponse response;
    nlohmann::json json;
    // OnStart comes from the transfer; OnFinish tells the outcome once the answer is read.
    hr = SendToPortal(s, request, &response, &json, progress ? &relay : nullptr);
    // Without the Started test, a request that failed before its transfer would report a finish
    // with no start. The outputs are copied afterwards, so a failing copy does not change what the
    // callback hears.
    if (progress && relay.Started()) progress->OnFinish(win::SUCCEEDED(hr) ? win::VARIANT_TRUE : win::VARIANT_FALSE);
    // Comes before the test of hr so that the caller gets the portal's explanation along with the
    // failure. With an empty body *result stays null. If the copy itself fails, its code is
    // returned in place of hr.
    if (!response.body.empty()) {
      win::HRESULT out = OutBstr(FromJsonText(response.body), result);
      if (win::FAILED(out)) return record.Done(out);
    }
    if (win::FAILED(hr)) return record.Done(hr);
    // An answer without a text id is no failure: id is then empty and the upload still counts as
    // done.
    std::u16string id = JsonString(json, "id");
    hr = OutBstr(id, itemId);
    record.Arg("itemId", id);
    return record.Done(hr);
  }

  win::HRESULT GetItemStatus(win::BSTR portalUrl, win::BSTR userName, win::BSTR signInText, win::BSTR itemId,
                             win::BSTR* status) override {
    KEST_HOST_HOOK("PortalUploader.GetItemStatus");
    if (!status) return win::E_POINTER;
    *status = nullptr;
    CallRecorder record("Uploader.GetItemStatus");
    Describe(record, portalUrl, userName, signInText);
    record.Arg("itemId", Text(itemId));
    SignIn s;
    std::u16string user;
    win::HRESULT hr = Resolve(portalUrl, userName, &s, &user);
    if (win::FAILED(hr)) return record.Done(hr);
    // Tested after Resolve, so a caller who is not signed in and gives no item id gets the sign-in
    // error.
    if (Text(itemId).empty()) return record.Done(win::E_INVALIDARG);
    HttpRequest request;
    // The folder is left empty because this operation takes none; the item is found by its id
    // under the user.
    request.url = UserContentUrl(s, user, u"", u"items/" + EncodeUrlComponent(Text(itemId)) + u"/status");
    request.query = {{u"f", u"json"}};
    nlohmann::json json;
    hr = SendToPortal(s, request, nullptr, &json);
    if (win::FAILED(hr)) return record.Done(hr);
    // JsonString would turn a missing status into an empty text. This test makes it E_FAIL, while
    // a status that really is "" passes.
    if (!json.contains("status") || !json["status"].is_string()) return record.Done(win::E_FAIL);
    std::u16string text = JsonString(json, "status");
    record.Arg("status", text);
    return record.Done(OutBstr(text, status));
  }

  win::HRESULT ShareItem(win::BSTR portalUrl, win::BSTR userName, win::BSTR signInText, win::BSTR itemId,
                         win::BSTR folderId, win::VARIANT_BOOL everyone, win::VARIANT_BOOL organization,
                         win::BSTR groupIds) override {
    KEST_HOST_HOOK("PortalUploader.ShareItem");
    CallRecorder record("Uploader.ShareItem");
    Describe(record, portalUrl, userName, signInText);
    record.Arg("itemId", Text(itemId))
        .Arg("folderId", Text(folderId))
        .Arg("everyone", Flag(everyone))
        .Arg("organization", Flag(organization))
        .Arg("groups", Text(groupIds));
    SignIn s;
    std::u16string user;
    win::HRESULT hr = Resolve(portalUrl, userName, &s, &user);
    if (win::FAILED(hr)) return record.Done(hr);
    if (Text(itemId).empty()) return record.Done(win::E_INVALIDARG);
    HttpRequest request;
    request.method = u"POST";
    // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb" and cannot add a level
    // to the path.
    request.url = UserContentUrl(s, user, Text(folderId), u"items/" + EncodeUrlComponent(Text(itemId)) + u"/share");
    // Both flags go into the form in either state, so "false" is stated and not left out.
    request.form = {{u"f", u"json"},
                    {u"everyone", Flag(everyone)},
                    {u"org", Flag(organization)},
                    {u"groups", Text(groupIds)}};
    // The two null pointers say that neither the raw nor the parsed answer is wanted; the HRESULT
    // alone tells the outcome.
    return record.Done(SendToPortal(s, request, nullptr, nullptr));
  }

  win::HRESULT UpdateItem(win::BSTR portalUrl, win::BSTR userName, win::BSTR signInText, win::BSTR itemId,
                          win::BSTR folderId, IPropertySet* fields) override {
    KEST_HOST_HOOK("PortalUploader.UpdateItem");
    CallRecorder record("Uploader.UpdateItem");
    Describe(record, portalUrl, userName, signInText);
    record.Arg("itemId", Text(itemId)).Arg("folderId", Text(folderId));
    HttpRequest request;
    // Fills the form directly, ahead of Resolve, so a value of an unsupported type is reported
    // first and the fields are recorded even when nobody is signed in.
    win::HRESULT hr = FieldsFromPropertySet(fields, &request.form);
    if (win::FAILED(hr)) return record.Done(hr);
    for (const HttpField& f : request.form) record.Arg("field", f.name + u"=" + f.value);
    SignIn s;
    std::u16string user;
    hr = Resolve(portalUrl, userName, &s, &user);
    if (win::FAILED(hr)) return record.Done(hr);
    if (Text(itemId).empty()) return record.Done(win::E_INVALIDARG);
    request.method = u"POST";
    request.url = UserContentUrl(s, user, Text(folderId), u"items/" + EncodeUrlComponent(Text(itemId)) + u"/update");
    // A set that brings its own "f" keeps it. Otherwise the json format goes in front, so
    // title=Map is sent as f=json, title=Map.
    bool hasFormat = false;
    for (const HttpField& f : request.form) hasFormat = hasFormat || f.name == u"f";
    if (!hasFormat) request.form.insert(request.form.begin(), HttpField{u"f", u"json"});
    return record.Done(SendToPortal(s, request, nullptr, nullptr));
  }

  win::HRESULT SetCategories(win::BSTR portalUrl, win::BSTR signInText, win::BSTR itemId,
                             win::BSTR categoriesJson) override {
    KEST_HOST_HOOK("PortalUploader.SetCategories");
    CallRecorder record("Uploader.SetCategories");
    Describe(record, portalUrl, nullptr, signInText);
    record.Arg("itemId", Text(itemId)).Arg("categories", Text(categoriesJson));
    SignIn s;
    std::u16string user;
    // With no user name Resolve fills in the signed-in user, but the URL below names only the
    // item, so user is not needed further.
    win::HRESULT hr = Resolve(portalUrl, nullptr, &s, &user);
    if (win::FAILED(hr)) return record.Done(hr);
    if (Text(itemId).empty()) return record.Done(win::E_INVALIDARG);
    // The last argument turns parse exceptions off: malformed text gives a discarded value, which
    // is not an array and ends in E_INVALIDARG. An object is refused too, while [] passes.
    nlohmann::json categories = nlohmann::json::parse(win::ToUtf8(Text(categoriesJson)), nullptr, false);
    if (!categories.is_array()) return record.Done(win::E_INVALIDARG);
    HttpRequest request;
    request.method = u"POST";
    request.url = RestUrl(s, u"content/items/" + EncodeUrlComponent(Text(itemId)) + u"/setCategories");
    // The caller's own text is sent; the parsed value serves only the check.
    request.form = {{u"f", u"json"}, {u"categories", Text(categoriesJson)}};
    return record.Done(SendToPortal(s, request, nullptr, nullptr));
  }

 private:
  // Records the arguments as they came, before Resolve puts in defaults, so an empty portalUrl
  // remains visible as a request for the active portal.
  static void Describe(CallRecorder& record, win::BSTR portalUrl, win::BSTR userName, win::BSTR signInText) {
    record.Arg("portalUrl", Text(portalUrl)).Arg("userName", Text(userName)).Arg("signInText", Text(signInText));
  }

  // The sign-in for the portal named (or the active one) and whose content is meant.
  static win::HRESULT Resolve(win::BSTR portalUrl, win::BSTR userName, SignIn* s, std::u16string* user) {
    // A given userName changes only whose content is addressed; *s remains the sign-in found for
    // the portal. *user is written on success alone.
    win::HRESULT hr = GetSignIn(Text(portalUrl), s);
    if (win::FAILED(hr)) return hr;
    // S_FALSE is a success code, so the FAILED test lets it through. Without this line the callers
    // would go on with nobody signed in.
    if (hr == win::S_FALSE) return NotSignedIn(Text(portalUrl));
    *user = Text(userName).empty() ? s->user : Text(userName);
    return win::S_OK;
  }
};

}  // namespace

// The class sits in an unnamed namespace, so other code reaches it by this class id and the
// IPortalUploader interface.
KEST_HOST_CLASS(CLSID_PortalUploader, PortalUploader)

}  // namespace host
