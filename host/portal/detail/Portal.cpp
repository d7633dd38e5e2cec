/*
 * Turns the portal settings in the environment into a sign-in, sends requests that carry its
 * token, and folds each answer into one HRESULT with a description. GetSignIn joins the active
 * portal's URL, the user and the token from LoadToken into a SignIn; the URL builders and
 * SendToPortal then work from that struct alone. The settings are read again on each call, so no
 * sign-in is cached here. The state that lasts between calls is a process-wide list of recorded
 * calls, which CallRecorder::Done appends to and the functions at the top copy, filter or clear
 * under one mutex.
 */
#include "host/portal/detail/Portal.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "host/com/ErrorInfo.h"
#include "host/portal/Url.h"
#include "host/portal/detail/CurlLibrary.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host::portal {
namespace {

// Held for every access to g_calls. Readers get copies, so a caller can walk its result while
// other threads go on recording.
std::mutex g_callsMutex;
std::vector<PortalCall> g_calls;

}  // namespace

std::vector<PortalCall> RecordedPortalCalls() {
  std::lock_guard<std::mutex> lock(g_callsMutex);
  return g_calls;
}

std::vector<PortalCall> RecordedPortalCalls(const std::string& operation) {
  std::lock_guard<std::mutex> lock(g_callsMutex);
  std::vector<PortalCall> out;
  for (const PortalCall& c : g_calls)
    if (c.operation == operation) out.push_back(c);
  return out;
}

void ClearRecordedPortalCalls() {
  std::lock_guard<std::mutex> lock(g_callsMutex);
  g_calls.clear();
}

namespace detail {

// Moves the pending call into the shared list, so one recorder serves one call: after this call_
// is in a moved-from state. An exception from the lock or from growing the list is swallowed,
// because the record must not change the result that the recorded operation returns.
win::HRESULT CallRecorder::Done(win::HRESULT hr) {
  call_.result = hr;
  try {
    std::lock_guard<std::mutex> lock(g_callsMutex);
    g_calls.push_back(std::move(call_));
  } catch (...) {
  }
  return hr;
}

std::u16string FromJsonText(const std::string& utf8) { return win::FromUtf8(utf8); }

// Walks two parallel arrays, where element i of names belongs to element i of values. The first
// failure ends the loop, but fields already appended stay in the caller's vector, so use it only
// on success. A null set adds nothing and succeeds.
win::HRESULT FieldsFromPropertySet(IPropertySet* set, std::vector<HttpField>* fields) {
  if (!set) return win::S_OK;
  win::VARIANT names, values;
  win::VariantInit(&names);
  win::VariantInit(&values);
  win::HRESULT hr = set->GetAllProperties(&names, &values);
  // The types are checked before parray is touched, since a VARIANT is a union and parray means
  // something only when vt says array.
  if (win::SUCCEEDED(hr) && (names.vt != (win::VT_ARRAY | win::VT_BSTR) || values.vt != (win::VT_ARRAY | win::VT_VARIANT)))
    hr = win::E_FAIL;
  // An empty array has the upper bound -1, so the loop below then runs zero times; two names give
  // the bound 1 and the indexes 0 and 1.
  win::LONG upper = -1;
  if (win::SUCCEEDED(hr)) hr = win::SafeArrayGetUBound(names.parray, 1, &upper);
  for (win::LONG i = 0; win::SUCCEEDED(hr) && i <= upper; ++i) {
    win::BSTR name = nullptr;
    win::VARIANT value, text;
    win::VariantInit(&value);
    win::VariantInit(&text);
    // SafeArrayGetElement hands out copies of the BSTR and the VARIANT. They belong to this pass
    // and are released at its end, also when a step in between failed.
    hr = win::SafeArrayGetElement(names.parray, &i, &name);
    if (win::SUCCEEDED(hr)) hr = win::SafeArrayGetElement(values.parray, &i, &value);
    if (win::SUCCEEDED(hr)) {
      if (value.vt == win::VT_BSTR) {
        fields->push_back({Text(name), Text(value.bstrVal)});
      } else if (value.vt == win::VT_BOOL) {
        fields->push_back({Text(name), value.boolVal ? u"true" : u"false"});
      } else if (value.vt == win::VT_I2 || value.vt == win::VT_I4 || value.vt == win::VT_I8 || value.vt == win::VT_UI1 ||
                 value.vt == win::VT_UI2 || value.vt == win::VT_UI4 || value.vt == win::VT_UI8 ||
                 value.vt == win::VT_INT || value.vt == win::VT_UINT || value.vt == win::VT_R4 ||
                 value.vt == win::VT_R8) {
        // Numbers of every listed type go through one conversion to text: a VT_I4 of 42 becomes
        // the field value "42".
        hr = win::VariantChangeType(&text, &value, 0, win::VT_BSTR);
        if (win::SUCCEEDED(hr)) fields->push_back({Text(name), Text(text.bstrVal)});
      } else {
        hr = win::E_INVALIDARG;
      }
    }
    win::SysFreeString(name);
    win::VariantClear(&value);
    win::VariantClear(&text);
  }
  win::VariantClear(&names);
  win::VariantClear(&values);
  return hr;
}

// RestUrl appends its path directly, hence the demand for a final slash. A "?" or "#" is refused
// because the appended path would land in the query or fragment.
bool IsPortalBaseUrl(std::u16string_view url) {
  return !url.empty() && url.back() == u'/' && ParseHttpUrl(url, nullptr) &&
         url.find_first_of(u"?#") == std::u16string_view::npos;
}

std::u16string ActivePortalUrl() {
  std::u16string url = win::GetEnvironmentText(kPortalUrlSetting);
  return IsPortalBaseUrl(url) ? url : std::u16string();
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Why a token file is refused is said in full (its path, mode and owner; never its bytes).
win::HRESULT ReadTokenFile(const std::string& path, std::string* token) {
  const std::u16string shown = win::FromUtf8(path);
  const std::u16string setting = win::FromUtf8(kTokenFileSetting);
  // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a link; links
  // among its parent folders are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A link is refused like any token file that is not plainly the user's own.
    if (errno == ELOOP)
      return ReportError(win::E_ACCESSDENIED, u"the token file " + shown + u" (" + setting +
                                                  u") is a symbolic link; name the file itself");
    win::HRESULT hr = win::HRESULT_FROM_WIN32(win::Win32ErrorFromErrno(errno));
    return ReportError(hr, u"cannot open the token file " + shown + u" (" + setting + u")");
  }
  // Closes the descriptor on every return from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Examines the open descriptor and not the path, so the file that is checked is the one read
  // below even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReportError(win::E_ACCESSDENIED, u"cannot read the token file " + shown);
  // A token that someone else could read, or that someone else owns, is no sign-in of ours.
  if (!S_ISREG(st.st_mode))
    return ReportError(win::E_ACCESSDENIED, u"the token file " + shown + u" is not a regular file");
  if (st.st_uid != ::geteuid())
    return ReportError(win::E_ACCESSDENIED, u"the token file " + shown + u" belongs to user " +
                                                win::IntToText(st.st_uid) + u", not to you (user " +
                                                win::IntToText(::geteuid()) + u")");
  // The mask 077 keeps the group's and others' bits: 0640 leaves 040 and is refused, 0600 leaves 0
  // and passes. Write and execute bits for them are refused too.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return ReportError(win::E_ACCESSDENIED, u"the token file " + shown + u" has mode " + win::FromUtf8(mode) +
                                                u": others may read it; it must be 0600 or 0400 (chmod 600)");
  }
  if (st.st_size > 65536)
    return ReportError(win::E_INVALIDARG, u"the token file " + shown + u" is larger than 64 KiB");
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReportError(win::HRESULT_FROM_WIN32(win::Win32ErrorFromErrno(errno)),
                         u"cannot read the token file " + shown);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // Repeats the size limit on the bytes really read, since the file can grow after fstat.
    // Exactly 65536 bytes still pass.
    if (bytes.size() > 65536)
      return ReportError(win::E_INVALIDARG, u"the token file " + shown + u" is larger than 64 KiB");
  }
  *token = std::move(bytes);
  return win::S_OK;
}

}  // namespace

// A configured token file takes precedence, and its failure is returned without falling back to
// the token setting.
win::HRESULT LoadToken(std::u16string* token) {
  token->clear();
  std::string raw;
  std::u16string file = win::GetEnvironmentText(kTokenFileSetting);
  if (!file.empty()) {
    win::HRESULT hr = ReadTokenFile(win::NativePath(file.c_str()), &raw);
    if (win::FAILED(hr)) return hr;
  } else {
    raw = win::ToUtf8(win::GetEnvironmentText(kTokenSetting));
  }
  // Trims blanks and line ends on both sides, so a file holding "abc" and a newline gives begin 0,
  // end 3 and the token "abc". Text made only of blanks gives an empty token and S_OK, which
  // GetSignIn answers with S_FALSE.
  size_t begin = 0, end = raw.size();
  while (begin < end && IsSpace(raw[begin])) ++begin;
  while (end > begin && IsSpace(raw[end - 1])) --end;
  for (size_t i = begin; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // Leaves printable ASCII without the space; a blank or line break inside the token and any
    // byte of a non-ASCII character are refused.
    if (c < 0x21 || c > 0x7E) {
      for (char& ch : raw) ch = 0;
      return ReportError(win::E_INVALIDARG, file.empty() ? u"the token (" + win::FromUtf8(kTokenSetting) +
                                                               u") holds a character no token may hold"
                                                         : u"the token in " + file +
                                                               u" holds a character no token may hold");
    }
  }
  *token = win::FromUtf8(std::string_view(raw).substr(begin, end - begin));
  for (char& ch : raw) ch = 0;
  return win::S_OK;
}

// S_FALSE also passes SUCCEEDED, so callers must compare with S_OK before using signIn. It is
// filled only at the very end and stays empty on every other outcome.
win::HRESULT GetSignIn(std::u16string_view portalUrl, SignIn* signIn) {
  *signIn = SignIn{};
  // Without libcurl no portal text reads as a URL; say why rather than "not signed in".
  if (!portalUrl.empty() || !win::GetEnvironmentText(kPortalUrlSetting).empty()) {
    win::DWORD error = 0;
    if (!Curl(&error)) return win::HRESULT_FROM_WIN32(error);
  }
  if (!portalUrl.empty() && !IsPortalBaseUrl(portalUrl)) return win::E_INVALIDARG;
  std::u16string active = ActivePortalUrl();
  if (active.empty()) return win::S_FALSE;
  std::u16string origin = OriginOf(active);
  // Only origins are compared, so a URL with another path on the active portal's origin counts as
  // the same portal.
  if (!portalUrl.empty() && OriginOf(portalUrl) != origin) return win::S_FALSE;
  std::u16string user = win::GetEnvironmentText(kPortalUserSetting);
  std::u16string token;
  win::HRESULT hr = LoadToken(&token);
  if (win::FAILED(hr)) return hr;
  // Tested after the token was loaded, so a refused token file is reported even when no user is
  // set.
  if (user.empty() || token.empty()) return win::S_FALSE;
  // Requests go to the portal text the caller named (used as given); the token to its origin.
  signIn->portalUrl = portalUrl.empty() ? active : std::u16string(portalUrl);
  signIn->origin = origin;
  signIn->user = std::move(user);
  signIn->token = std::move(token);
  return win::S_OK;
}

win::HRESULT NotSignedIn(std::u16string_view portalUrl) {
  // The view of ActivePortalUrl's temporary lives until the end of this statement, by which time
  // portal has copied the text. Storing the view instead would leave it dangling.
  std::u16string portal(portalUrl.empty() ? std::u16string_view(ActivePortalUrl()) : portalUrl);
  return ReportError(win::E_ACCESSDENIED,
                     (portal.empty() ? u"no portal is active" : u"no one is signed in to " + UrlForDisplay(portal)) +
                         u" (" + win::FromUtf8(kPortalUrlSetting) + u", " + win::FromUtf8(kPortalUserSetting) +
                         u" and " + win::FromUtf8(kTokenFileSetting) + u" name the signed-in user)");
}

std::u16string SignInText(const SignIn& signIn) {
  return signIn.user.empty() ? std::u16string() : signIn.user + u" @ " + signIn.origin;
}

std::u16string RestUrl(const SignIn& signIn, std::u16string_view tail) {
  return signIn.portalUrl + u"sharing/rest/" + std::u16string(tail);
}

// User "ann", folder "f1" and tail "items" give "content/users/ann/f1/items"; an empty folder
// leaves out its segment. The tail is appended as it is, so it must arrive encoded.
std::u16string UserContentUrl(const SignIn& signIn, std::u16string_view user, std::u16string_view folderId,
                              std::u16string_view tail) {
  std::u16string path = u"content/users/" + EncodeUrlComponent(user) + u"/";
  if (!folderId.empty()) path += EncodeUrlComponent(folderId) + u"/";
  path += tail;
  return RestUrl(signIn, path);
}

namespace {

// Serves both HTTP statuses and the codes inside an "error" member.
win::HRESULT FromStatus(long status) {
  if (status == 401 || status == 403) return win::E_ACCESSDENIED;
  return win::E_FAIL;
}

}  // namespace

// Judges the transfer first, then the HTTP status, then the body; the first failure decides the
// result. Both outputs are optional and are filled on failure too.
win::HRESULT SendToPortal(const SignIn& signIn, HttpRequest& request, HttpResponse* response, nlohmann::json* json,
                          TransferProgress* progress) {
  // The token sits in the caller's request only while it is being sent.
  request.token = signIn.token;
  request.tokenOrigin = signIn.origin;
  HttpResponse r = HttpClient::Send(request, progress);
  request.token.clear();
  win::HRESULT hr = win::S_OK;
  switch (r.result) {
    case HttpResult::Completed:
      break;
    case HttpResult::Cancelled:
      hr = win::E_ABORT;
      break;
    case HttpResult::Refused:
      hr = win::E_ACCESSDENIED;
      break;
    default:
      hr = r.systemError ? win::HRESULT_FROM_WIN32(r.systemError) : win::E_FAIL;
      break;
  }
  nlohmann::json parsed;
  if (hr == win::S_OK) {
    // Parses without exceptions, and before the status is looked at, so that a failing status can
    // still yield the server's own message below.
    parsed = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status < 200 || r.status >= 300) {
      hr = FromStatus(r.status);
    } else if (!parsed.is_object()) {
      hr = win::E_FAIL;
    } else if (parsed.contains("error")) {
      // A 2xx answer can still carry a failure in its body: an error code of 403 becomes
      // E_ACCESSDENIED, while a missing or non-integer code stays 0 and becomes E_FAIL.
      long code = 0;
      const auto& error = parsed["error"];
      if (error.is_object() && error.contains("code") && error["code"].is_number_integer())
        code = error["code"].get<long>();
      hr = FromStatus(code);
    }
  }
  if (win::FAILED(hr) && hr != win::E_ABORT) {
    std::u16string failure = DescribeTransferFailure(request, r);
    if (failure.empty()) {
      const std::u16string url = UrlForDisplay(request.url);
      failure = parsed.is_object() ? url + u" answered an error" : url + u" answered something that is not JSON";
      if (parsed.is_object() && parsed["error"].is_object() && parsed["error"].contains("message") &&
          parsed["error"]["message"].is_string())
        failure += u": " + win::FromUtf8(parsed["error"]["message"].get<std::string>());
    }
    ReportError(hr, failure);
  }
  // The outputs are moved last because the failure text above reads both. A body that did not
  // parse reaches the caller as a JSON null, not as a discarded value.
  if (json) *json = parsed.is_discarded() ? nlohmann::json() : std::move(parsed);
  if (response) *response = std::move(r);
  return hr;
}

}  // namespace detail
}  // namespace host::portal
