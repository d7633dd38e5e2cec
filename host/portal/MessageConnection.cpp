/*
 * Binds a connection to one sign-in and posts requests with it. GetMessageConnection looks the
 * sign-in up, checks the wanted user and moves the sign-in into a new MessageConnection. From then
 * on SendRequest uses that stored copy: it turns the property sets into fields, records them,
 * compares origins, sends, and wraps what came back in a MessageResponse.
 */
#include "host/portal/MessageConnection.h"

#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/portal/Url.h"
#include "host/portal/detail/Portal.h"
#include "platform/text.h"

namespace host {
namespace {

using namespace portal::detail;

class MessageResponse final : public ComObject<MessageResponse, IMessageResponse> {
 public:
  MessageResponse(win::LONG status, std::u16string body) : status_(status), body_(std::move(body)) {}
  win::HRESULT get_Status(win::LONG* status) override {
    if (!status) return win::E_POINTER;
    *status = status_;
    return win::S_OK;
  }
  win::HRESULT get_Body(win::BSTR* body) override { return OutBstr(body_, body); }

 private:
  win::LONG status_;
  std::u16string body_;
};

class MessageConnection final : public ComObject<MessageConnection, IMessageConnection> {
 public:
  explicit MessageConnection(SignIn signIn) : signIn_(std::move(signIn)) {}

  win::HRESULT get_PortalUrl(win::BSTR* url) override { return OutBstr(signIn_.portalUrl, url); }
  win::HRESULT get_UserName(win::BSTR* userName) override { return OutBstr(signIn_.user, userName); }

  win::HRESULT SendRequest(win::BSTR url, IPropertySet* query, IPropertySet* form,
                           IMessageResponse** response) override {
    KEST_HOST_HOOK("MessageConnection.SendRequest");
    if (response) *response = nullptr;
    std::u16string target = Text(url);
    CallRecorder record("MessageConnection.SendRequest");
    record.Arg("portalUrl", signIn_.portalUrl).Arg("userName", signIn_.user).Arg("url", portal::UrlForDisplay(target));
    portal::HttpRequest request;
    request.method = u"POST";
    request.url = target;
    // Both property sets are converted before anything is sent, and a failure in the query skips
    // the form, so a bad field ends the call with its own error code.
    win::HRESULT hr = FieldsFromPropertySet(query, &request.query);
    if (win::SUCCEEDED(hr)) hr = FieldsFromPropertySet(form, &request.form);
    if (win::FAILED(hr)) return record.Done(hr);
    // Recorded ahead of the origin check, so a call refused for its URL still shows its fields. A
    // field a with value 1 is recorded as "a=1".
    for (const portal::HttpField& f : request.query) record.Arg("query", f.name + u"=" + f.value);
    for (const portal::HttpField& f : request.form) record.Arg("field", f.name + u"=" + f.value);
    // The connection speaks for its portal only.
    if (portal::OriginOf(target) != signIn_.origin) return record.Done(win::E_ACCESSDENIED);
    portal::HttpResponse answer;
    hr = SendToPortal(signIn_, request, &answer, nullptr);
    // Does not depend on hr: a 403 gives the caller a failure code and still a response object
    // with status 403 and its text. With status 0 and no body, *response stays null.
    if (response && (answer.status != 0 || !answer.body.empty())) {
      auto object = MakeObject<MessageResponse>(answer.status, FromJsonText(answer.body));
      if (object) *response = object.Detach();
    }
    return record.Done(hr);
  }

 private:
  SignIn signIn_;
};

}  // namespace

namespace portal {

bool GetMessageConnection(const char16_t* portalUrl, const char16_t* userName, IMessageConnection** connection) {
  if (!connection) return false;
  *connection = nullptr;
  CallRecorder record("GetMessageConnection");
  record.Arg("portalUrl", Text(portalUrl)).Arg("userName", Text(userName));
  SignIn s;
  win::HRESULT hr = GetSignIn(Text(portalUrl), &s);
  // S_FALSE is a success code but means nobody is signed in, so the test is against S_OK and the
  // record gets E_ACCESSDENIED in its place.
  if (hr != win::S_OK) {
    record.Done(win::FAILED(hr) ? hr : win::E_ACCESSDENIED);
    return false;
  }
  // An empty name accepts whoever is signed in; a given name must match the signed-in one, so
  // "ANNA" passes for "anna".
  if (!Text(userName).empty() && !win::EqualsIgnoreCase(Text(userName), s.user)) {
    record.Done(win::E_ACCESSDENIED);
    return false;
  }
  // The sign-in is moved out here, so s must not be read after this line.
  auto object = MakeObject<MessageConnection>(std::move(s));
  if (!object) {
    record.Done(win::E_OUTOFMEMORY);
    return false;
  }
  *connection = object.Detach();
  record.Done(win::S_OK);
  return true;
}

}  // namespace portal
}  // namespace host
