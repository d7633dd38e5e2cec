/*
 * Runs one download through the host's HTTP client and hands its outcome back as an int. Download
 * clears the caller's Response, checks the two texts, fills a request and sends it, with a Relay
 * carrying progress to the callback and a stop request back. It then copies the client's numbers
 * into Response and turns a described failure into error text.
 */
#include "host/portal/HttpConnectionWinInetEx.h"

#include "host/com/ErrorInfo.h"
#include "host/portal/HttpClient.h"
#include "platform/hresult.h"

namespace host {

int CWinInetInternetFileCallback::OnStart(win::LONGLONG, win::LONGLONG, win::LONGLONG) { return 0; }
int CWinInetInternetFileCallback::OnFinish(bool) { return 0; }
int CWinInetInternetFileCallback::OnProgress(win::LONGLONG, win::LONGLONG, win::LONGLONG, bool* keepGoing) {
  if (keepGoing) *keepGoing = true;
  return 0;
}
CWinInetInternetFileCallback::~CWinInetInternetFileCallback() = default;

namespace {

// Holds a bare pointer and calls through it unchecked, so Download passes the relay on only for a
// non-null callback.
class Relay final : public portal::TransferProgress {
 public:
  explicit Relay(CWinInetInternetFileCallback* callback) : callback_(callback) {}
  void OnTransferStart(int64_t expectedBytes) override { callback_->OnStart(expectedBytes, 0, -1); }
  bool OnTransferProgress(int64_t doneBytes, int64_t, int64_t secondsLeft, int64_t bytesPerSecond) override {
    // Starts as true so that an override that leaves the flag alone lets the transfer go on.
    bool keepGoing = true;
    callback_->OnProgress(doneBytes, secondsLeft, bytesPerSecond, &keepGoing);
    return keepGoing;
  }

 private:
  CWinInetInternetFileCallback* callback_;
};

}  // namespace

int HttpConnectionWinInetEx::Download(const char16_t* url, const char16_t* targetPath,
                                      CWinInetInternetFileCallback* callback, win::LONGLONG expectedSize,
                                      Response* response) {
  if (response) *response = Response{};
  if (!url || !*url || !targetPath || !*targetPath) return kRefused;
  portal::HttpRequest request;
  request.url = url;
  request.downloadPath = targetPath;
  // Zero or a negative size means unknown: -1 is sent on as 0, while 5000 stays 5000.
  request.expectedBytes = expectedSize > 0 ? expectedSize : 0;
  Relay relay(callback);
  portal::HttpResponse r = portal::HttpClient::Send(request, callback ? &relay : nullptr);
  if (response) {
    response->status = r.status;
    response->systemError = r.systemError;
    response->transportError = r.transportError;
    response->bytes = r.bodyBytes;
  }
  std::u16string failure = portal::DescribeTransferFailure(request, r);
  if (!failure.empty()) ReportError(win::E_FAIL, failure);
  // The client's result passes through by number, so its values must stay equal to the k constants
  // of the class.
  return static_cast<int>(r.result);
}

}  // namespace host
