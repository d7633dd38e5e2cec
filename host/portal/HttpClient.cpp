/*
 * Sends one HTTP request through a libcurl loaded at run time and turns its end into a result, a
 * status and, for failures, a sentence for a person. Send starts a worker thread, on which
 * RunTransfer checks the request and then calls PerformHop once per URL, following redirects in
 * its own loop. A Transfer object carries state between that loop and the libcurl callbacks, which
 * write the body, count bytes and record why they stopped. RunTransfer reads those flags before
 * libcurl's own code, and last of all moves a downloaded file into place or deletes it.
 */
#include "host/portal/HttpClient.h"

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/objects/ErrorText.h"
#include "host/portal/Url.h"
#include "host/portal/detail/CurlLibrary.h"
#include "platform/fileapi.h"
#include "platform/owner.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host::portal {

TransferProgress::~TransferProgress() = default;
void TransferProgress::OnTransferStart(int64_t) {}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMemoryBodyLimit = 16u << 20;   // answers kept in memory
constexpr size_t kErrorBodyLimit = 64u << 10;    // the body of a failed download, for diagnosis

using detail::CurlApi;

// The deleters carry the function table because libcurl is loaded at run time, so there is no
// linked cleanup function to name. A unique_ptr skips its deleter for null, so a failed creation
// needs no special case.
struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
struct MimeDeleter {
  const CurlApi* api;
  void operator()(curl_mime* m) const { api->mime_free(m); }
};

// A file read for an upload part.
struct UploadSource {
  win::HANDLE handle = win::INVALID_HANDLE_VALUE;
  int64_t size = 0;
  int64_t position = 0;
  int64_t* counted = nullptr;  // the transfer's count of progress bytes, for a counted part
  // This and the next pointer lead back into the Transfer, so that ReadPart can leave the reason
  // for an abort where RunTransfer looks for it.
  win::DWORD* systemError = nullptr;
  bool* failed = nullptr;
  ~UploadSource() {
    if (handle != win::INVALID_HANDLE_VALUE) win::CloseHandle(handle);
  }
};

size_t ReadPart(char* buffer, size_t size, size_t count, void* context) {
  auto* source = static_cast<UploadSource*>(context);
  // At most 1 MiB is read per call, which also keeps the size within a DWORD. A short read is
  // fine: libcurl asks again until it gets 0, which ends the part.
  win::DWORD want = static_cast<win::DWORD>(std::min<size_t>(size * count, 1u << 20));
  win::DWORD got = 0;
  if (!win::ReadFile(source->handle, buffer, want, &got, nullptr)) {
    *source->systemError = win::GetLastError();
    *source->failed = true;
    return CURL_READFUNC_ABORT;
  }
  source->position += got;
  if (source->counted) *source->counted += got;
  return got;
}

// libcurl rewinds a part to send it again (a retried connection): the count goes back with it.
int SeekPart(void* context, curl_off_t offset, int origin) {
  auto* source = static_cast<UploadSource*>(context);
  win::DWORD method = origin == SEEK_CUR ? win::FILE_CURRENT : origin == SEEK_END ? win::FILE_END : win::FILE_BEGIN;
  win::LONGLONG now = 0;
  if (!win::SetFilePointerEx(source->handle, offset, &now, method)) return CURL_SEEKFUNC_FAIL;
  // The difference is negative on a rewind: with 3000 bytes read, a seek to 0 adds -3000, so the
  // bytes sent again are not counted twice.
  if (source->counted) *source->counted += now - source->position;
  source->position = now;
  return CURL_SEEKFUNC_OK;
}

// The state of one transfer across its hops.
struct Transfer {
  const CurlApi* api = nullptr;
  const HttpRequest* request = nullptr;
  TransferProgress* progress = nullptr;
  // Set only while PerformHop runs. The callbacks need it to ask for the status of an answer that
  // is still arriving.
  CURL* curl = nullptr;
  bool upload = false;
  bool download = false;
  // The caller's hint, to which RunTransfer adds the sizes of an upload's counted files. It serves
  // as the total when the server names none.
  int64_t expected = 0;

  // The bytes of the upload's counted file parts read so far.
  int64_t uploadBytes = 0;

  // The download's partial file.
  std::u16string partialPath;
  win::HANDLE file = win::INVALID_HANDLE_VALUE;
  int64_t fileBytes = 0;

  // The current answer.
  long status = 0;
  std::u16string contentType;
  std::string body;
  int64_t bodyBytes = 0;
  // Set once an error body has reached its limit. Later bytes are still counted in bodyBytes but
  // no longer kept.
  bool discardBody = false;

  // How a callback stopped the transfer.
  bool cancelled = false;
  bool fileDenied = false;
  bool localFailure = false;
  win::DWORD systemError = 0;

  Clock::time_point start = Clock::now();
  Clock::time_point lastReport{};
  // Starts at -1 so that even a first report of 0 bytes differs from it and is passed on.
  int64_t lastDone = -1;

  ~Transfer() { CloseFile(); }
  void CloseFile() {
    if (file != win::INVALID_HANDLE_VALUE) win::CloseHandle(file);
    file = win::INVALID_HANDLE_VALUE;
  }

  // Asks the handle itself, since the status field is filled only after the request has ended and
  // the body callback has to choose a destination before that.
  long Status() const {
    long code = 0;
    api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Returns false only when the sink asks to stop; without a sink it returns true.
  bool Report(int64_t done, int64_t total, bool force) {
    if (!progress) return true;
    Clock::time_point now = Clock::now();
    // A call with an unchanged count is dropped unless a second has passed. The sink is therefore
    // still asked about once a second during a stall, and can cancel it.
    if (!force && done == lastDone && now - lastReport < std::chrono::seconds(1)) return true;
    lastDone = done;
    lastReport = now;
    double seconds = std::chrono::duration<double>(now - start).count();
    int64_t rate = seconds > 0 ? static_cast<int64_t>(static_cast<double>(done) / seconds) : 0;
    int64_t left = -1;
    // Rounds up, so that unfinished work never shows 0 seconds. With 1000 of 10001 bytes done in 2
    // seconds the rate is 500 and the result is (9001 + 499) / 500 = 19. It stays -1 when the
    // total is unknown, the rate is 0 or more has arrived than was announced.
    if (total > 0 && rate > 0 && done <= total) left = (total - done + rate - 1) / rate;
    return progress->OnTransferProgress(done, total, left, rate);
  }
};

// Writes the whole buffer or returns false with the cause in the last error, which the caller
// reads straight afterwards.
bool WriteAll(win::HANDLE file, const char* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit length, so a larger buffer goes out in pieces of at most 1 GiB.
    win::DWORD chunk = static_cast<win::DWORD>(std::min<size_t>(size, 1u << 30));
    win::DWORD written = 0;
    if (!win::WriteFile(file, data, chunk, &written, nullptr)) return false;
    // A success that wrote nothing would loop for ever, so it is turned into an error with a code
    // of its own.
    if (written == 0) {
      win::SetLastError(win::ERROR_WRITE_FAULT);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

// Chooses where body bytes go: the partial file for a 2xx download, memory for everything else.
// Returning fewer bytes than were offered makes libcurl end the transfer with a write error, so
// each return of 0 comes after a flag that tells RunTransfer the real cause.
size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* t = static_cast<Transfer*>(context);
  size_t bytes = size * count;
  t->bodyBytes += static_cast<int64_t>(bytes);
  if (t->discardBody) return bytes;
  long status = t->Status();
  if (t->download && status >= 200 && status < 300) {
    // The file is made when the first 2xx bytes come, so a redirect or an error answer creates
    // none. A later call finds it open and appends.
    if (t->file == win::INVALID_HANDLE_VALUE) {
      t->file = win::CreateFileW(t->partialPath.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                 win::FILE_ATTRIBUTE_NORMAL, nullptr);
      if (t->file == win::INVALID_HANDLE_VALUE) {
        t->fileDenied = true;
        t->systemError = win::GetLastError();
        return 0;
      }
    }
    if (!WriteAll(t->file, data, bytes)) {
      t->localFailure = true;
      t->systemError = win::GetLastError();
      return 0;
    }
    t->fileBytes += static_cast<int64_t>(bytes);
    return bytes;
  }
  size_t limit = t->download ? kErrorBodyLimit : kMemoryBodyLimit;
  if (t->body.size() + bytes > limit) {
    // An error body is cut rather than refused: with 60000 bytes held and 16384 arriving, 5536 are
    // kept to reach 65536. The full count is returned, so the transfer goes on to its normal end
    // and the status still counts as an answer.
    if (t->download) {
      t->body.append(data, limit - t->body.size());
      t->discardBody = true;
      return bytes;
    }
    // For a request without a download path, a body over the limit fails the transfer, because a
    // shortened answer could pass for a whole one.
    t->localFailure = true;
    t->systemError = win::ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  t->body.append(data, bytes);
  return bytes;
}

// libcurl calls this while data moves and also while the connection is idle. A nonzero return
// aborts the transfer; the cancelled flag set beforehand tells that abort from a network failure.
int OnProgress(void* context, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
               curl_off_t uploadNow) {
  auto* t = static_cast<Transfer*>(context);
  if (!t->progress) return 0;
  int64_t done, total;
  if (t->upload) {
    // The files' bytes, not the whole body's: the caller's total is the file's size.
    (void)uploadNow;
    (void)uploadTotal;
    done = t->uploadBytes;
    total = t->expected;
  } else if (t->download) {
    long status = t->Status();
    if (status < 200 || status >= 300) return 0;  // a redirect or an error answer is no progress
    done = t->fileBytes;
    // libcurl gives 0 here when the server sent no length, and then the expected size stands in.
    total = downloadTotal > 0 ? downloadTotal : t->expected;
  } else {
    done = downloadNow;
    total = downloadTotal > 0 ? downloadTotal : t->expected;
  }
  if (!t->Report(done, total, false)) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Compares text only and resolves no name. The IPv6 form matches with its brackets, as a URL
// writes it.
bool IsLoopbackHost(const std::u16string& host) {
  return host == u"localhost" || host == u"[::1]" || host.rfind(u"127.", 0) == 0;
}

// Accepts printable ASCII without the space. A line break in the token would end the Authorization
// header early and start another one. Empty text passes, so the caller tests for that separately.
bool IsHeaderSafe(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// Joins the encoded pairs, for instance f=json and id=7 into "f=json&id=7". No fields give an
// empty body, which is still posted.
std::string FormBody(const std::vector<HttpField>& fields) {
  std::u16string out;
  for (const HttpField& f : fields) {
    if (!out.empty()) out += u'&';
    out += EncodeUrlComponent(f.name);
    out += u'=';
    out += EncodeUrlComponent(f.value);
  }
  return win::ToUtf8(out);
}

// Accepts both separators: "C:\data\a.zip" gives "a.zip", and a bare name is returned whole.
std::u16string FileNameOf(const std::u16string& path) {
  size_t cut = path.find_last_of(u"/\\");
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// Shared by the code that names partial files and the code that finds abandoned ones. If the two
// differed, leftovers would no longer be found.
constexpr char16_t kPartialPrefix[] = u".kest-part-";

// The folder part of a path ("" for a bare name), with its separator.
std::u16string FolderOf(const std::u16string& path) {
  size_t cut = path.find_last_of(u"/\\");
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
}

// A private name beside the target that records its owner and is as short whatever the target's
// name: ".kest-part-<owner>-<hex>.part".
std::u16string PartialPathFor(const std::u16string& target) {
  std::random_device rd;
  std::u16string hex;
  static const char16_t kHex[] = u"0123456789abcdef";
  // Two draws give four digits each, eight in all, taken from the low 16 bits with the lowest
  // digit first: 0x1A2B becomes "b2a1".
  for (int i = 0; i < 2; ++i) {
    unsigned v = rd();
    for (int k = 0; k < 4; ++k) hex += kHex[(v >> (k * 4)) & 0xF];
  }
  // Staying in the target's folder keeps both names on one volume, which the final rename needs
  // since it does not allow a copy.
  return FolderOf(target) + kPartialPrefix + win::OwnerTag(win::CurrentProcessOwner()) + u"-" + hex + u".part";
}

// Partial files that killed downloads left beside the target go before a new one starts.
void RemoveOrphanedPartials(const std::u16string& target) {
  std::u16string folder = FolderOf(target);
  if (folder.empty()) folder = u".";
  // The result of each delete is ignored, so a leftover that cannot be removed does not stop the
  // new download.
  for (const std::u16string& orphan : win::OrphanedEntries(folder, kPartialPrefix)) win::DeleteFileW(orphan.c_str());
}

// Completed means only that libcurl finished; a 404 is Completed too, as no option here turns HTTP
// errors into transfer errors. Aborts made by the callbacks would come out as Failed, which is why
// RunTransfer tests its flags first.
HttpResult FromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpResult::Completed;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpResult::Refused;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
      return HttpResult::Unexpected;
    default:
      return HttpResult::Failed;
  }
}

// One request of the transfer (one hop); fills status, body and the redirect target.
CURLcode PerformHop(Transfer& t, const std::u16string& url, bool sendToken, std::u16string* redirect) {
  const HttpRequest& r = *t.request;
  const CurlApi& api = *t.api;
  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{&api});
  if (!curl) return CURLE_FAILED_INIT;
  CURL* c = curl.get();
  t.curl = c;
  // The Transfer outlives a hop, so what belongs to one answer is cleared here. Without this a
  // redirect's body or sent byte count would run into the next hop.
  t.status = 0;
  t.body.clear();
  t.bodyBytes = 0;
  t.discardBody = false;
  t.uploadBytes = 0;

  std::string urlText = win::ToUtf8(url);
  api.easy_setopt(c, CURLOPT_URL, urlText.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects stay off in libcurl because RunTransfer must check the origin of each new URL before
  // a request goes there.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl compare the certificate's name with the host.
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(c, CURLOPT_VERBOSE, 0L);
  // Needed because transfers run on worker threads, where libcurl must not use signals for its
  // timeouts.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // There is no limit on the whole duration, so a long transfer may run on. It ends only when it
  // stays below 1 byte per second for 120 seconds.
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
  api.easy_setopt(c, CURLOPT_USERAGENT, "kest-host/1");
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // libcurl does not call the progress function while this option is at its default, so cancelling
  // depends on it.
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  UrlParts parts;
  if (ParseHttpUrl(url, &parts) && IsLoopbackHost(parts.host)) api.easy_setopt(c, CURLOPT_PROXY, "");

  // A header name with nothing after the colon removes that header. libcurl then sends the body
  // without first waiting for a 100 Continue answer.
  curl_slist* rawHeaders = api.slist_append(nullptr, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(rawHeaders, SlistDeleter{&api});
  std::string authorization;
  if (sendToken) {
    authorization = "Authorization: Bearer " + win::ToUtf8(r.token);
    // On failure slist_append returns null and leaves the old list alone, so ownership is moved
    // only after the check. Releasing first would leak the list when memory runs out.
    curl_slist* more = api.slist_append(headers.get(), authorization.c_str());
    if (!more) return CURLE_OUT_OF_MEMORY;
    headers.release();
    headers.reset(more);
  }
  // libcurl does not copy the data given as POSTFIELDS, so this string has to live until the
  // request has been performed.
  std::string postBody;
  std::unique_ptr<curl_mime, MimeDeleter> mime(nullptr, MimeDeleter{&api});
  // libcurl keeps a raw pointer to each source. Holding them by unique_ptr keeps those addresses
  // fixed while the vector grows.
  std::vector<std::unique_ptr<UploadSource>> sources;
  if (r.method == u"POST") {
    if (!r.files.empty()) {
      mime.reset(api.mime_init(c));
      if (!mime) return CURLE_OUT_OF_MEMORY;
      for (const HttpField& f : r.form) {
        curl_mimepart* part = api.mime_addpart(mime.get());
        std::string name = win::ToUtf8(f.name), value = win::ToUtf8(f.value);
        // mime_name and mime_data copy their input, so strings local to the loop are enough. The
        // explicit size lets a value hold zero bytes.
        api.mime_name(part, name.c_str());
        api.mime_data(part, value.data(), value.size());
      }
      for (const HttpFilePart& f : r.files) {
        auto source = std::make_unique<UploadSource>();
        if (f.counted) source->counted = &t.uploadBytes;
        source->systemError = &t.systemError;
        source->failed = &t.localFailure;
        source->handle = win::CreateFileW(f.path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                          win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
        // Every file is opened before the request is performed, so a missing or locked one fails
        // the upload before anything is sent.
        if (source->handle == win::INVALID_HANDLE_VALUE ||
            !win::GetFileSizeEx(source->handle, &source->size)) {
          t.localFailure = true;
          t.systemError = win::GetLastError();
          return CURLE_READ_ERROR;
        }
        curl_mimepart* part = api.mime_addpart(mime.get());
        std::string name = win::ToUtf8(f.name);
        std::string fileName = win::ToUtf8(f.fileName.empty() ? FileNameOf(f.path) : f.fileName);
        api.mime_name(part, name.c_str());
        api.mime_filename(part, fileName.c_str());
        api.mime_type(part, "application/octet-stream");
        // Giving the size lets libcurl announce the length of the body. No free callback is
        // passed, since the vector owns the source and closes its file.
        api.mime_data_cb(part, source->size, &ReadPart, &SeekPart, nullptr, source.get());
        sources.push_back(std::move(source));
      }
      api.easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else {
      postBody = FormBody(r.form);
      api.easy_setopt(c, CURLOPT_POST, 1L);
      api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody.size()));
      api.easy_setopt(c, CURLOPT_POSTFIELDS, postBody.c_str());
    }
  } else {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = api.easy_perform(c);
  // Status and content type are read before the handle is destroyed on return. The type text
  // belongs to the handle and is therefore copied.
  t.status = t.Status();
  t.contentType.clear();
  char* type = nullptr;
  if (api.easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) t.contentType = win::FromUtf8(type);
  // Only a 3xx answer that names a location fills the redirect; otherwise it stays empty and the
  // loop in RunTransfer takes the answer as final.
  if (code == CURLE_OK && t.status >= 300 && t.status < 400) {
    char* location = nullptr;
    if (api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      *redirect = win::FromUtf8(location);
  }
  t.curl = nullptr;
  return code;
}

void RunTransfer(const HttpRequest& request, TransferProgress* progress, HttpResponse& response) {
  win::DWORD loadError = 0;
  const CurlApi* api = detail::CurlForTransfer(&loadError);
  if (!api) {
    // No transfer library: nothing can be sent, and the caller is told why.
    response.result = HttpResult::Unexpected;
    response.systemError = loadError;
    return;
  }
  Transfer t;
  t.api = api;
  t.request = &request;
  t.progress = progress;
  t.upload = request.method == u"POST" && !request.files.empty();
  t.download = !request.downloadPath.empty();
  t.expected = request.expectedBytes;

  // The comparison is exact, so "get" is refused. This and the next checks come before
  // OnTransferStart, so a sink hears nothing of a request they refuse.
  if (request.method != u"GET" && request.method != u"POST") {
    response.result = HttpResult::Refused;
    return;
  }
  std::u16string url = request.url;
  for (const HttpField& q : request.query) url = AppendQueryParameter(url, q.name, q.value);
  if (!ParseHttpUrl(url, nullptr)) {
    response.result = HttpResult::Refused;
    return;
  }
  std::u16string tokenOrigin = OriginOf(request.tokenOrigin);
  // A token needs an origin it belongs to; without a usable one the request is refused, not sent
  // without its token.
  if (!request.token.empty() && (tokenOrigin.empty() || !IsHeaderSafe(win::ToUtf8(request.token)))) {
    response.result = HttpResult::Refused;
    return;
  }
  // Where the credentials of this request may go: the token's origin, or, for a URL signed with
  // a token in its query, the origin it was signed for.
  std::u16string credentialOrigin;
  if (!request.token.empty())
    credentialOrigin = tokenOrigin;
  else if (HasQueryParameter(request.url, u"token"))
    credentialOrigin = OriginOf(request.url);

  if (t.upload) {
    for (const HttpFilePart& f : request.files) {
      if (!f.counted) continue;
      win::WIN32_FILE_ATTRIBUTE_DATA data{};
      // The high half is widened before the shift, so sizes from 4 GiB up survive: high 1 and low
      // 5 give 4294967301. A file that cannot be examined adds nothing here, and opening it later
      // reports the error.
      if (win::GetFileAttributesExW(f.path.c_str(), win::GetFileExInfoStandard, &data))
        t.expected += (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
  }
  if (t.download) {
    RemoveOrphanedPartials(request.downloadPath);
    t.partialPath = PartialPathFor(request.downloadPath);
  }
  if (progress) progress->OnTransferStart(t.expected);

  CURLcode code = CURLE_OK;
  // Hop 0 is the request itself. With maxRedirects at 5, hops 0 to 4 may each lead on, and a
  // redirect answered to hop 5 is refused.
  for (int hop = 0;; ++hop) {
    std::u16string redirect;
    // Decided anew for each URL, by comparing its origin with the token's.
    bool sendToken = !request.token.empty() && OriginOf(url) == tokenOrigin;
    code = PerformHop(t, url, sendToken, &redirect);
    response.finalUrl = UrlForDisplay(url);
    response.status = static_cast<int32_t>(t.status);
    response.contentType = t.contentType;
    if (code != CURLE_OK) break;
    if (redirect.empty() || request.method != u"GET") break;
    // Follow the redirect ourselves: never away from http(s), and never with the token to
    // another origin.
    if (hop >= request.maxRedirects || !ParseHttpUrl(redirect, nullptr) ||
        (!credentialOrigin.empty() && OriginOf(redirect) != credentialOrigin)) {
      response.result = HttpResult::Refused;
      response.body = std::move(t.body);
      response.bodyBytes = t.bodyBytes;
      if (t.download) {
        t.CloseFile();
        win::DeleteFileW(t.partialPath.c_str());
      }
      return;
    }
    // A body written for an earlier hop does not belong to the next answer.
    if (t.file != win::INVALID_HANDLE_VALUE) {
      t.CloseFile();
      win::DeleteFileW(t.partialPath.c_str());
      t.fileBytes = 0;
    }
    url = redirect;
    response.redirects = hop + 1;
  }

  response.bodyBytes = t.bodyBytes;
  response.body = std::move(t.body);
  if (code == CURLE_OK && t.download && response.status >= 200 && response.status < 300) {
    // The last progress answer counts too: a stop asked at the very end still cancels.
    int64_t total = t.expected > 0 ? t.expected : t.fileBytes;
    // Skipped when the sink has already seen this count. The total is raised to at least the bytes
    // received, so a hint that was too small cannot show more done than there is.
    if (progress && t.lastDone != t.fileBytes && !t.Report(t.fileBytes, std::max(total, t.fileBytes), true))
      t.cancelled = true;
  }
  if (code == CURLE_OK && t.upload && progress && t.lastDone != t.uploadBytes &&
      !t.Report(t.uploadBytes, std::max(t.expected, t.uploadBytes), true))
    t.cancelled = true;
  // A callback that stops the transfer also gives libcurl an error code, so the specific causes
  // are tested before that code is translated.
  if (t.cancelled) {
    response.result = HttpResult::Cancelled;
  } else if (t.fileDenied) {
    response.result = HttpResult::LocalFileDenied;
    response.systemError = t.systemError;
  } else if (t.localFailure) {
    response.result = HttpResult::Failed;
    response.systemError = t.systemError;
  } else {
    response.result = FromCurl(code);
    if (code != CURLE_OK) response.transportError = static_cast<int>(code);
  }

  if (t.download) {
    // A 404 is Completed but not kept: its body is in the response and no file appears at the
    // target.
    bool keep = response.result == HttpResult::Completed && response.status >= 200 && response.status < 300;
    if (keep && t.file == win::INVALID_HANDLE_VALUE) {
      // An empty body still makes the file.
      t.file = win::CreateFileW(t.partialPath.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                win::FILE_ATTRIBUTE_NORMAL, nullptr);
      if (t.file == win::INVALID_HANDLE_VALUE) {
        response.result = HttpResult::LocalFileDenied;
        response.systemError = win::GetLastError();
        keep = false;
      }
    }
    // The file was opened without sharing, and Win32 refuses to rename it while that handle is
    // open.
    t.CloseFile();
    if (keep && !win::MoveFileExW(t.partialPath.c_str(), request.downloadPath.c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
      response.result = HttpResult::LocalFileDenied;
      response.systemError = win::GetLastError();
      keep = false;
    }
    // Covers every unkept ending, a failed rename included. When no partial file was ever made the
    // delete simply fails, and its result is ignored.
    if (!keep) win::DeleteFileW(t.partialPath.c_str());
  }
}

}  // namespace

namespace {

// The host's text for a Win32 code, without its final point; "error N" when it has none.
std::u16string SystemText(win::DWORD code) {
  std::u16string text = LookUpErrorText(win::HRESULT_FROM_WIN32(code));
  if (text.empty()) return u"error " + win::IntToText(code);
  if (text.back() == u'.') text.pop_back();
  if (!text.empty() && text[0] >= u'A' && text[0] <= u'Z') text[0] = static_cast<char16_t>(text[0] - u'A' + u'a');
  return text;
}

// The "error" object's message of a portal's JSON answer, when it has one.
std::u16string PortalMessage(const std::string& body) {
  // With exceptions turned off, unreadable text gives a discarded value that is not an object. An
  // HTML error page, or JSON cut at the body limit, therefore yields no message.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("error") || !json["error"].is_object()) return u"";
  const auto& error = json["error"];
  if (!error.contains("message") || !error["message"].is_string()) return u"";
  return win::FromUtf8(error["message"].get<std::string>());
}

}  // namespace

std::u16string DescribeTransferFailure(const HttpRequest& request, const HttpResponse& response) {
  // The final URL is empty when the request ended before its first hop, so the requested one is
  // shown instead.
  const std::u16string url = UrlForDisplay(response.finalUrl.empty() ? request.url : response.finalUrl);
  switch (response.result) {
    case HttpResult::Cancelled:
      return u"";
    case HttpResult::Refused:
      return u"the request to " + url +
             u" was refused (only http and https, a few redirects, and a token never goes to another origin)";
    case HttpResult::Unexpected:
      // These two codes come from loading the library; other internal failures get the general
      // sentence below.
      if (response.systemError == win::ERROR_MOD_NOT_FOUND || response.systemError == win::ERROR_PROC_NOT_FOUND)
        return u"the transfer library (libcurl) cannot be loaded, so " + url + u" cannot be reached";
      return u"the transfer library failed on " + url;
    case HttpResult::LocalFileDenied:
      return u"the download of " + url + u" cannot be written to " + request.downloadPath + u": " +
             SystemText(response.systemError);
    case HttpResult::Failed:
      // A full disk is named separately, and only for downloads, because that is where this code
      // writes to disk.
      if (response.systemError == win::ERROR_DISK_FULL && !request.downloadPath.empty())
        return u"the disk is full: the download of " + url + u" into " + request.downloadPath + u" stopped";
      if (response.systemError != 0) return u"the transfer of " + url + u" failed: " + SystemText(response.systemError);
      return u"cannot reach " + url + u" (transfer error " + win::IntToText(response.transportError) + u")";
    case HttpResult::Completed:
      break;
  }
  // A completed answer outside 2xx is described as well, including the 3xx of a POST, whose
  // redirect is not followed.
  if (response.status >= 200 && response.status < 300) return u"";
  std::u16string text = url + u" answered HTTP " + win::IntToText(response.status);
  std::u16string message = PortalMessage(response.body);
  if (!message.empty()) text += u": " + message;
  return text;
}

HttpResponse HttpClient::Send(const HttpRequest& request, TransferProgress* progress) {
  HttpResponse response;
  try {
    // The transfer has a thread of its own, as the host's transfers do; its callbacks come from it.
    std::thread worker([&] {
      // An exception leaving a thread's function would end the process, so it is caught here, on
      // the worker. The outer handler covers a thread that cannot be started.
      try {
        RunTransfer(request, progress, response);
      } catch (...) {
        response.result = HttpResult::Unexpected;
      }
    });
    // The worker uses the request and the response by reference, so it must end before this
    // function returns. The join also makes its writes visible here without a lock.
    worker.join();
  } catch (...) {
    response.result = HttpResult::Unexpected;
  }
  return response;
}

}  // namespace host::portal
