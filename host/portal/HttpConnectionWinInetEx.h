#pragma once

// The framework's HTTP download with progress, over the host's HTTP client (HttpClient.h).
//
// Download fetches a URL into a file and answers a result code:
//   1  the answer arrived whole; with status 200 (any 2xx) its body is the file, otherwise no
//      file was written (the Response tells the status)
//   2  the callback's OnProgress asked to stop
//   3  the file could not be created or put in place (Response::systemError tells why)
//   4  refused: not an http(s) URL, too many redirects, or a redirect that would take a signed
//      URL's token to another origin
//   5  an internal failure of the transfer, or the transfer library could not be loaded
//      (systemError 126, or 127 for a library that lacks a function)
//   0  any other failure: the network, the server, or writing the file (systemError 112 when
//      the disk is full)
// Only a complete 2xx body ever reaches the target path; a cancelled or failed download leaves
// neither a partial file nor a changed target.
//
// The callback hears OnStart once and OnProgress as bytes arrive, on the transfer's own thread;
// Download never calls OnFinish: the caller reports the outcome, so that it is told once.

#include "host/export.h"
#include "platform/types.h"

namespace host {

// The framework's download callback. Every slot answers 0; OnProgress keeps going unless an
// override says otherwise.
class KEST_HOST_API CWinInetInternetFileCallback {
 public:
  // expectedBytes: the size the caller expects (0: unknown); doneBytes 0; secondsLeft -1.
  virtual int OnStart(win::LONGLONG expectedBytes, win::LONGLONG doneBytes, win::LONGLONG secondsLeft);
  virtual int OnFinish(bool ok);
  // secondsLeft is -1 while no estimate exists. *keepGoing := false stops the download.
  virtual int OnProgress(win::LONGLONG doneBytes, win::LONGLONG secondsLeft, win::LONGLONG bytesPerSecond,
                         bool* keepGoing);
  virtual ~CWinInetInternetFileCallback();
};

class KEST_HOST_API HttpConnectionWinInetEx {
 public:
  struct Response {
    win::LONG status = 0;         // HTTP status of the last answer; 0 when none came
    win::DWORD systemError = 0;   // Win32 code of a local failure
    win::LONG transportError = 0; // the transfer library's code of a network failure
    win::LONGLONG bytes = 0;      // body bytes of the last answer
  };

  static constexpr int kFailed = 0;
  static constexpr int kCompleted = 1;
  static constexpr int kCancelled = 2;
  static constexpr int kFileDenied = 3;
  static constexpr int kRefused = 4;
  static constexpr int kUnexpected = 5;

  // url: an absolute http(s) URL, sent as given (a signed URL keeps its token in the query, and
  // that token follows no redirect to another origin). callback and response may be null.
  int Download(const char16_t* url, const char16_t* targetPath, CWinInetInternetFileCallback* callback,
               win::LONGLONG expectedSize, Response* response);
};

}  // namespace host
