/*
 * Tells callers which portal is active and who is signed in at a given one. Both methods read the
 * state anew, record the call and use S_FALSE for a valid but empty answer.
 */
#include "host/portal/PortalSignIn.h"

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/portal/detail/Portal.h"

namespace host {
namespace {

using namespace portal::detail;

class PortalSignIn final : public ComObject<PortalSignIn, IPortalSignIn> {
 public:
  win::HRESULT GetActivePortalUrl(win::BSTR* url) override {
    KEST_HOST_HOOK("PortalSignIn.GetActivePortalUrl");
    if (!url) return win::E_POINTER;
    std::u16string active = ActivePortalUrl();
    CallRecorder record("PortalSignIn.GetActivePortalUrl");
    win::HRESULT hr = OutBstr(active, url);
    return record.Done(win::FAILED(hr) ? hr : active.empty() ? win::S_FALSE : win::S_OK);
  }

  win::HRESULT GetSignedInUser(win::BSTR portalUrl, win::BSTR* userName, win::BSTR* signInText) override {
    KEST_HOST_HOOK("PortalSignIn.GetSignedInUser");
    if (!userName || !signInText) return win::E_POINTER;
    *userName = nullptr;
    *signInText = nullptr;
    std::u16string portal = Text(portalUrl);
    CallRecorder record("PortalSignIn.GetSignedInUser");
    record.Arg("portalUrl", portal);
    SignIn signIn;
    win::HRESULT hr = GetSignIn(portal, &signIn);
    if (win::FAILED(hr)) return record.Done(hr);
    win::HRESULT out = OutBstr(signIn.user, userName);
    // The second text is made only if the first succeeded, so on failure just userName can need
    // freeing; the caller gets both texts or neither.
    if (win::SUCCEEDED(out)) out = OutBstr(SignInText(signIn), signInText);
    if (win::FAILED(out)) {
      win::SysFreeString(*userName);
      *userName = nullptr;
      return record.Done(out);
    }
    // Returns the lookup's own code, so S_FALSE for nobody signed in survives the successful
    // copying of the texts.
    return record.Done(hr);
  }
};

}  // namespace

KEST_HOST_CLASS(CLSID_PortalSignIn, PortalSignIn)

}  // namespace host
