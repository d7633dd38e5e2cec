/*
 * Decides whether a URL belongs to the active portal and hands out the token on that basis.
 * GetToken and GetPortalForUrl both reject a text without an origin, then compare origins with the
 * active portal, read from the settings on every call, so a changed setting takes effect at once.
 * The getters report the same settings, with S_FALSE marking an empty one.
 */
#include "host/portal/PortalConnection.h"

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/portal/Url.h"
#include "host/portal/detail/Portal.h"
#include "platform/system.h"

namespace host {
namespace {

using namespace portal::detail;

class PortalConnection final : public ComObject<PortalConnection, IPortalConnection, IPortalAddress> {
 public:
  win::HRESULT GetToken(win::BSTR portalUrl, win::BSTR* token) override {
    KEST_HOST_HOOK("PortalConnection.GetToken");
    if (!token) return win::E_POINTER;
    *token = nullptr;
    std::u16string portal = Text(portalUrl);
    CallRecorder record("PortalConnection.GetToken");
    record.Arg("portalUrl", portal);
    // An empty URL is a valid question with an empty answer, so it must be handled before the
    // origin check, which would turn it into E_INVALIDARG.
    if (portal.empty()) return record.Done(OutBstr(u"", token));
    if (portal::OriginOf(portal).empty()) return record.Done(win::E_INVALIDARG);
    std::u16string active = ActivePortalUrl();
    // The token is loaded after this test, so a question about a foreign origin gets "" with S_OK
    // even when the token itself could not be loaded.
    if (active.empty() || !portal::IsSameOrigin(portal, active)) return record.Done(OutBstr(u"", token));
    std::u16string value;
    win::HRESULT hr = LoadToken(&value);
    if (win::FAILED(hr)) return record.Done(hr);
    // A token without a user name counts as not signed in and is answered with "". A load failure
    // was already returned above, user or not.
    if (win::GetEnvironmentText(kPortalUserSetting).empty()) value.clear();
    hr = OutBstr(value, token);
    for (char16_t& c : value) c = 0;
    return record.Done(hr);
  }

  win::HRESULT get_PortalUrl(win::BSTR* url) override {
    if (!url) return win::E_POINTER;
    std::u16string active = ActivePortalUrl();
    win::HRESULT hr = OutBstr(active, url);
    return win::FAILED(hr) ? hr : active.empty() ? win::S_FALSE : win::S_OK;
  }

  win::HRESULT get_UserName(win::BSTR* userName) override {
    if (!userName) return win::E_POINTER;
    std::u16string user = win::GetEnvironmentText(kPortalUserSetting);
    win::HRESULT hr = OutBstr(user, userName);
    return win::FAILED(hr) ? hr : user.empty() ? win::S_FALSE : win::S_OK;
  }

  win::HRESULT GetPortalForUrl(win::BSTR url, win::BSTR* portalUrl) override {
    KEST_HOST_HOOK("PortalConnection.GetPortalForUrl");
    if (!portalUrl) return win::E_POINTER;
    *portalUrl = nullptr;
    std::u16string text = Text(url);
    CallRecorder record("PortalConnection.GetPortalForUrl");
    record.Arg("url", portal::UrlForDisplay(text));
    if (portal::OriginOf(text).empty()) return record.Done(win::E_INVALIDARG);
    std::u16string active = ActivePortalUrl();
    if (!active.empty() && portal::IsSameOrigin(text, active)) return record.Done(OutBstr(active, portalUrl));
    win::HRESULT hr = OutBstr(u"", portalUrl);
    // Here a foreign origin is S_FALSE, where GetToken answers S_OK; callers tell the two cases
    // apart by this code.
    return record.Done(win::FAILED(hr) ? hr : win::S_FALSE);
  }
};

}  // namespace

KEST_HOST_CLASS(CLSID_PortalConnection, PortalConnection)

}  // namespace host
