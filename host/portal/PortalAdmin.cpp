/*
 * Answers questions about the active portal's signed-in user, looking the sign-in up afresh on
 * each call and keeping no state of its own. The two getters copy a text out of the sign-in.
 * GetProperty fetches the user's content listing from the portal and flattens its folders into one
 * delimited text. The object is registered under its class id, which is how
 * GetPvnServerObjectAdmin creates it.
 */
#include "host/portal/PortalAdmin.h"

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/portal/Url.h"
#include "host/portal/detail/Portal.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host {
namespace {

using namespace portal::detail;

class PortalAdmin final : public ComObject<PortalAdmin, IPvnServerObjectAdmin, IPortalAdministration> {
 public:
  win::HRESULT get_PortalUrl(win::BSTR* url) override {
    if (!url) return win::E_POINTER;
    SignIn s;
    win::HRESULT hr = GetSignIn(u"", &s);
    if (win::FAILED(hr)) return hr;
    win::HRESULT out = OutBstr(s.portalUrl, url);
    // Returning hr and not S_OK keeps the S_FALSE of a missing sign-in visible to the caller, next
    // to the text already written.
    return win::FAILED(out) ? out : hr;
  }

  win::HRESULT get_UserName(win::BSTR* userName) override {
    if (!userName) return win::E_POINTER;
    SignIn s;
    win::HRESULT hr = GetSignIn(u"", &s);
    if (win::FAILED(hr)) return hr;
    win::HRESULT out = OutBstr(s.user, userName);
    return win::FAILED(out) ? out : hr;
  }

  win::HRESULT GetProperty(win::BSTR objectName, win::BSTR propertyName, win::VARIANT* value) override {
    KEST_HOST_HOOK("PortalAdmin.GetProperty");
    if (!value) return win::E_POINTER;
    // VariantClear frees whatever the old type tag says is held, so the caller must pass an
    // initialised VARIANT. From here on each failure leaves it empty.
    win::VariantClear(value);
    CallRecorder record("Admin.GetProperty");
    record.Arg("object", Text(objectName)).Arg("property", Text(propertyName));
    if (!win::EqualsIgnoreCase(Text(objectName), u"userContent") ||
        !win::EqualsIgnoreCase(Text(propertyName), u"foldersAndIDs"))
      return record.Done(win::E_INVALIDARG);
    SignIn s;
    win::HRESULT hr = GetSignIn(u"", &s);
    if (win::FAILED(hr)) return record.Done(hr);
    // The getters pass S_FALSE on, but a property cannot be fetched without a user, so here it
    // becomes an error.
    if (hr == win::S_FALSE) return record.Done(NotSignedIn(u""));
    portal::HttpRequest request;
    request.url = RestUrl(s, u"content/users/" + portal::EncodeUrlComponent(s.user));
    request.query = {{u"f", u"json"}};
    nlohmann::json json;
    hr = SendToPortal(s, request, nullptr, &json);
    if (win::FAILED(hr)) return record.Done(hr);
    // contains answers false for anything but a JSON object, so an answer that is an array or a
    // bare value also ends here. An empty folders array passes and gives an empty text with S_OK.
    if (!json.contains("folders") || !json["folders"].is_array()) return record.Done(win::E_FAIL);
    std::u16string text;
    for (const auto& folder : json["folders"]) {
      // One folder without a text id or title fails the whole call, unlike a separator in either
      // text, which just drops that folder below.
      if (!folder.is_object() || !folder.contains("id") || !folder["id"].is_string() || !folder.contains("title") ||
          !folder["title"].is_string())
        return record.Done(win::E_FAIL);
      std::u16string title = FromJsonText(folder["title"].get<std::string>());
      std::u16string id = FromJsonText(folder["id"].get<std::string>());
      if (title.find_first_of(u"<>") != std::u16string::npos || id.find_first_of(u"<>") != std::u16string::npos)
        continue;
      int64_t created = folder.contains("created") && folder["created"].is_number_integer()
                            ? folder["created"].get<int64_t>()
                            : 0;
      // The separator depends on the text so far, not on the folder's index, so a skipped first
      // folder leaves no leading "<". Folders Maps (a1, created 5) and Data (b2, no date) give
      // "Maps>a1>5<Data>b2>0".
      if (!text.empty()) text += u'<';
      text += title + u">" + id + u">" + win::IntToText(created);
    }
    record.Arg("value", text);
    value->bstrVal = win::SysAllocStringLen(text.data(), static_cast<win::UINT>(text.size()));
    if (!value->bstrVal) return record.Done(win::E_OUTOFMEMORY);
    // The type is set after the allocation succeeded, so a failed one leaves the VARIANT tagged
    // empty and not as a string.
    value->vt = win::VT_BSTR;
    return record.Done(win::S_OK);
  }
};

}  // namespace

KEST_HOST_CLASS(CLSID_PortalAdmin, PortalAdmin)

namespace portal {

win::HRESULT GetPvnServerObjectAdmin(win::HWND, IPvnServerObjectAdmin** admin) {
  if (!admin) return win::E_POINTER;
  *admin = nullptr;
  return win::CoCreateInstance(CLSID_PortalAdmin, nullptr, win::CLSCTX_ALL, win::uuidof<IPvnServerObjectAdmin>(),
                               reinterpret_cast<void**>(admin));
}

}  // namespace portal
}  // namespace host
