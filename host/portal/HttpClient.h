#pragma once

// The host's HTTP client over libcurl: the one road by which the portal objects and the package
// downloads talk to a web server.
//
// - Only http and https; TLS peers and host names are verified; nothing is ever printed.
// - A request may carry the signed-in user's token. It is sent as "Authorization: Bearer ..."
//   and only while the request's URL lies on tokenOrigin. A URL whose query already holds a
//   "token" parameter (a signed download URL) counts as carrying it too.
// - Redirects are followed here, not by libcurl, and only for GET (a POST answered with a
//   redirect ends Completed with that 3xx status): at most maxRedirects hops, each to an http(s)
//   URL. A request that carries a token is never redirected to another origin:
//   the transfer stops with HttpResult::Refused before anything is sent there.
// - The transfer runs on a thread of its own while the caller waits; progress comes from that
//   thread. A progress sink that answers false stops the transfer (HttpResult::Cancelled).
// - A download (downloadPath set) writes the body of a 2xx answer through the platform's file
//   calls into a private partial file beside the target (".kest-part-<owner>-<hex>.part", the
//   owner as platform/owner.h records it), and renames it into place only when the whole body
//   arrived. Whatever ends otherwise leaves no partial file behind and the target untouched; what
//   a killed download left beside the target goes when the next download there starts. Other
//   answers keep their body (up to 64 KiB) in the response.
// - libcurl is loaded at the first transfer (detail/CurlLibrary.h). When it cannot be, every
//   transfer ends HttpResult::Unexpected with systemError ERROR_MOD_NOT_FOUND (126), or
//   ERROR_PROC_NOT_FOUND (127) for a library that lacks a function, and nothing is sent.

#include <cstdint>
#include <string>
#include <vector>

#include "host/export.h"
#include "platform/types.h"

namespace host::portal {

struct HttpField {
  std::u16string name;
  std::u16string value;
};

// A file sent as one part of a multipart/form-data body, read through the platform's file calls.
struct HttpFilePart {
  std::u16string name;      // the form field
  std::u16string path;      // the file on disk
  std::u16string fileName;  // the file name the server is told; empty: the path's file name
  bool counted = true;      // an upload's progress counts the bytes of the counted parts alone
};

struct HttpRequest {
  std::u16string method = u"GET";  // GET or POST
  std::u16string url;              // absolute http(s) URL; the query, when any, is kept as given
  std::vector<HttpField> query;    // appended to the URL, percent-encoded
  // A POST body: application/x-www-form-urlencoded, or multipart/form-data when files is not
  // empty (then every form field is a part of its own).
  std::vector<HttpField> form;
  std::vector<HttpFilePart> files;
  std::u16string token;        // empty: none
  std::u16string tokenOrigin;  // the only origin the token is sent to (OriginOf of the portal)
  std::u16string downloadPath; // empty: the body stays in memory
  int64_t expectedBytes = 0;   // a hint for the progress estimate; 0 when unknown
  int maxRedirects = 5;
};

// How a transfer ended; the values are those of the download calls (HttpConnectionWinInetEx).
enum class HttpResult : int {
  Failed = 0,           // the network, the server or a local file failed (see the response)
  Completed = 1,        // an answer arrived whole (any status; a download keeps only 2xx bodies)
  Cancelled = 2,        // the progress sink asked to stop
  LocalFileDenied = 3,  // the download's file could not be made or put in place
  Refused = 4,          // not an http(s) URL, a redirect that would carry the token elsewhere
                        // or leave http(s), too many redirects, or a malformed token
  Unexpected = 5,       // an internal failure of the transfer library, or none could be loaded
};

struct HttpResponse {
  HttpResult result = HttpResult::Failed;
  int32_t status = 0;           // HTTP status of the last answer; 0 when none came
  win::DWORD systemError = 0;   // Win32 code of a local failure (112 disk full, 5, 2, 126, ...)
  int transportError = 0;       // libcurl's code when the network failed; 0 otherwise
  std::string body;             // the answer's body unless it went into downloadPath
  std::u16string contentType;
  int64_t bodyBytes = 0;        // bytes of the last answer's body
  int redirects = 0;            // hops followed
  std::u16string finalUrl;      // where the last answer came from, without query (UrlForDisplay)
};

// Receives the progress of one transfer on the transfer thread.
class KEST_HOST_API TransferProgress {
 public:
  virtual ~TransferProgress();
  // Once, before the first request goes out. expectedBytes: the request's hint plus, for an
  // upload, the size of its counted file parts; 0 when unknown.
  virtual void OnTransferStart(int64_t expectedBytes);
  // As bytes move (body bytes received for a download; for an upload, the bytes of its counted
  // file parts read for sending, so that the upload's file size is its total). secondsLeft is
  // -1 while no estimate exists. Return false to stop the transfer.
  virtual bool OnTransferProgress(int64_t doneBytes, int64_t totalBytes, int64_t secondsLeft,
                                  int64_t bytesPerSecond) = 0;
};

// What went wrong with a transfer, for a person: the URL (without its query, which may hold a
// token), and the HTTP status, the portal's error message, the local file or the library at fault.
// Empty for a completed 2xx answer and for a cancelled transfer.
KEST_HOST_API std::u16string DescribeTransferFailure(const HttpRequest& request, const HttpResponse& response);

class KEST_HOST_API HttpClient {
 public:
  // Sends the request and waits for its end; never throws.
  static HttpResponse Send(const HttpRequest& request, TransferProgress* progress = nullptr);
};

}  // namespace host::portal
