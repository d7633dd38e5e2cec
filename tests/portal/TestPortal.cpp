/*
 * Answers each HTTP request in one central routine that runs on the server's worker threads, and
 * keeps its scripts, stored items and request log in one shared state behind a mutex. A request is
 * first parsed into a record and classified from its path, then passes the request cap, scripted
 * failures, redirects, token and user checks before the operation itself acts on the stored items.
 * The setters and getters that tests call take the same mutex, so scripts can change while the
 * server runs. Construction starts a listener thread and a lifetime watchdog, and stopping joins
 * both. A local SHA-256 supplies the digest kept with each item.
 */
#include "tests/portal/TestPortal.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace kest::test {

// ---- SHA-256 (FIPS 180-4) ------------------------------------------------------------------

namespace {

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1..31, since a shift by 32 is undefined for a 32-bit value; the callers here pass
// 2 to 25.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into h, so blocks must be passed in message order. p needs 64 readable
// bytes.
void Sha256Block(uint32_t h[8], const unsigned char* p) {
  uint32_t w[64];
  // The bytes form big-endian words whatever the host's byte order: 61 62 63 80 becomes
  // 0x61626380. The cast comes before the shift because a plain byte would be promoted to signed
  // int, and a shift by 24 could then reach its sign bit.
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // k is the eighth working word, named so because h is already the running state.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from the last word to the first so that each takes its neighbour's old value;
    // only e and a receive newly mixed values.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The block's result is added to the previous state instead of replacing it, which chains the
  // blocks together.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

}  // namespace

// Hashes the whole blocks in place, then builds the padded end in a separate buffer, so the input
// is never copied as a whole. Empty input works too: it has no full block and one padded tail
// block.
std::string Sha256Hex(const std::string& bytes) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), full = n / 64 * 64;
  for (size_t i = 0; i < full; i += 64) Sha256Block(h, p + i);
  unsigned char tail[128] = {};
  size_t rest = n - full;
  std::copy(p + full, p + n, tail);
  tail[rest] = 0x80;
  // The tail needs the remaining bytes, one 0x80 byte and eight length bytes. With 55 bytes left
  // that is 64 and fits one block; with 56 it is 65, so a second block is used.
  size_t tailSize = rest + 9 <= 64 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(n) * 8;
  // Writes the length in bits backwards from the end, which makes it big-endian. For 3 bytes, bits
  // is 24 and the last byte is 0x18.
  for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t i = 0; i < tailSize; i += 64) Sha256Block(h, tail + i);
  char out[65];
  // Each call writes eight digits and a terminator that the next call overwrites; the last one
  // starts at 56 and ends exactly at the buffer's 65th byte.
  for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
  return std::string(out, 64);
}

// ---- the portal ------------------------------------------------------------------------------

namespace {

using Json = nlohmann::json;

// Changes ASCII letters only, independent of the locale; other bytes, including UTF-8 sequences,
// pass through.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Returns -1 for a character that is no hex digit, which Decode uses to recognise a malformed
// escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%41" into "A" and leaves a malformed or cut-off escape such as "%4" or "%zz" as it
// stands. Plus means a space in queries and form bodies but not in paths, hence the flag.
std::string Decode(const std::string& text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else if (plusIsSpace && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before decoding, so an escaped & or = stays inside its name or value. "a=1&&b" gives (a,
// 1) and (b, ""): empty pairs are skipped and a missing = means an empty value. Order and
// duplicates are kept; it is the callers' maps that let the last one win.
std::vector<std::pair<std::string, std::string>> ParsePairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t amp = text.find('&', start);
    std::string pair = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out.emplace_back(Decode(pair.substr(0, eq), true), eq == std::string::npos ? "" : Decode(pair.substr(eq + 1), true));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// The generator is shared by all portals in the process, so it has its own mutex. Handle calls
// this while holding the state mutex; nothing in here takes that one, so the two cannot deadlock.
std::string RandomHex(size_t chars) {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < chars; ++i) out += kHex[rng() & 0xF];
  return out;
}

// An empty token returns early because an empty search text would match at every position.
std::string Redact(std::string text, const std::string& token) {
  if (token.empty()) return text;
  // Resumes 10 characters on, the length of "<redacted>", so that a token which itself occurs in
  // that word is not found again in the replacement forever.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 10))
    text.replace(at, token.size(), "<redacted>");
  return text;
}

struct Failure {
  int status = 0;  // 0: drop the connection
};

struct Folder {
  std::string id, title;
  int64_t created = 0;
};

}  // namespace

// Everything the server threads and the test share. options and port are settled in the
// constructor before the listener starts and are read without the lock afterwards; the request
// log, items and scripts are guarded by mutex.
struct TestPortal::State {
  Options options;
  httplib::Server server;
  std::thread listener;
  std::thread watchdog;
  int port = 0;

  // Also the mutex that stopSignal waits on, so the watchdog needs it to wake up and nobody may
  // hold it while joining that thread.
  mutable std::mutex mutex;
  std::condition_variable stopSignal;
  // stopping tells the watchdog to give up its wait; stopped marks that a Stop call has already
  // taken over the shutdown.
  bool stopping = false;
  bool stopped = false;

  std::vector<PortalRequest> requests;
  std::vector<PortalItem> items;
  int limitCount = 0;
  int64_t limitBytes = 0;
  std::vector<std::string> statusSequence{"completed"};
  std::vector<Folder> folders;
  // Keyed by operation name. Each matching request takes one entry from the front, so several
  // scripted failures play out in the order they were added.
  std::map<std::string, std::deque<Failure>> failures;
  // Keyed by the undecoded path below the base path; the value is the Location and the status.
  std::map<std::string, std::pair<std::string, int>> redirects;
  std::map<std::string, std::shared_ptr<const std::string>> files;
  size_t pieceBytes = 64 * 1024;
  std::chrono::milliseconds pause{0};
  bool tokenEverArrived = false;

  // The caller must hold mutex. The pointer goes stale once items grows, so it must not be kept
  // beyond the lock. With duplicate ids the first item wins.
  PortalItem* FindItem(const std::string& id) {
    for (PortalItem& item : items)
      if (item.id == id) return &item;
    return nullptr;
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
};

namespace {

void JsonAnswer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void ErrorAnswer(httplib::Response& res, int status, const std::string& message) {
  JsonAnswer(res, status, Json{{"error", {{"code", status}, {"message", message}}}});
}

// The provider runs after Handle has returned and released the mutex, so a slow download does not
// block other requests. It therefore shares ownership of the bytes, which stay alive even if the
// file is replaced meanwhile. httplib calls it again with a new offset until everything is sent:
// 150 KiB in 64 KiB pieces goes out as 64, 64 and 22.
void BytesAnswer(httplib::Response& res, std::shared_ptr<const std::string> bytes, size_t piece,
                 std::chrono::milliseconds pause) {
  res.status = 200;
  size_t size = bytes->size();
  res.set_content_provider(size, "application/octet-stream",
                           [bytes, piece, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                             size_t n = std::min(piece, length);
                             if (!sink.write(bytes->data() + offset, n)) return false;
                             if (pause.count() > 0) std::this_thread::sleep_for(pause);
                             return true;
                           });
}

// Announces 1000 bytes and then fails on the first call for them, so the client sees a good status
// line followed by a broken body. The record shows status 0, not this 200.
void DropAnswer(httplib::Response& res) {
  res.status = 200;
  res.set_content_provider(
      1000, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
}

// Names the operation from the segment count and the fixed words, without looking at the method,
// the user or whether the item exists; Handle checks those later. For example,
// sharing/rest/content/users/u/items/7/share has eight segments and is "share". A trailing slash
// adds an empty segment and so usually leads to "unknown".
std::string Classify(const std::vector<std::string>& s, bool underBase) {
  if (!underBase) return "unknown";
  size_t n = s.size();
  if (n == 2 && s[0] == "files") return "file";
  if (n < 3 || s[0] != "sharing" || s[1] != "rest") return "unknown";
  if (n == 5 && s[2] == "portals" && s[3] == "self" && s[4] == "limits") return "limits";
  if (s[2] != "content") return "unknown";
  if (n == 6 && s[3] == "items" && s[5] == "data") return "data";
  if (n == 6 && s[3] == "items" && s[5] == "setCategories") return "categories";
  if (s[3] != "users" || n < 5) return "unknown";
  if (n == 5) return "userContent";
  // Six segments upload to the user's root; with seven, the one before addItem is the folder id.
  if ((n == 6 || n == 7) && s[n - 1] == "addItem") return "addItem";
  if (n == 8 && s[5] == "items" && s[7] == "status") return "status";
  // Eight segments name an item directly under the user, nine have a folder id before "items". In
  // both forms the item id is the second segment from the end, which Handle relies on.
  if ((n == 8 && s[5] == "items") || (n == 9 && s[6] == "items")) {
    if (s[n - 1] == "share") return "share";
    if (s[n - 1] == "update") return "update";
  }
  return "unknown";
}

}  // namespace

// Holds the mutex from start to end, so requests are decided one at a time and each sees a
// consistent script. Every path out fills res and calls finish exactly once. The order of the
// checks matters to tests: scripted failures and redirects apply even to requests without a token.
void TestPortal::State::Handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex);
  const std::string& token = options.token;
  PortalRequest r;
  r.method = req.method;
  std::string rawTarget = req.target;
  size_t q = rawTarget.find('?');
  std::string rawPath = rawTarget.substr(0, q);
  std::string rawQuery = q == std::string::npos ? "" : rawTarget.substr(q + 1);
  r.target = Redact(rawTarget, token);
  r.path = Redact(rawPath, token);

  // basePath ends with a slash, so "/portalx/files/a" does not count as being under "/portal/".
  bool underBase = rawPath.compare(0, options.basePath.size(), options.basePath) == 0;
  std::string relative = underBase ? rawPath.substr(options.basePath.size()) : rawPath;
  if (underBase) {
    size_t start = 0;
    while (start <= relative.size()) {
      size_t slash = relative.find('/', start);
      // Decodes after splitting, so "%2F" becomes a slash within one segment and does not start a
      // new one.
      r.segments.push_back(Decode(relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start), false));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }

  std::string queryToken, formToken, headerToken;
  for (auto& [name, value] : ParsePairs(rawQuery)) {
    if (name == "token") queryToken = value;
    r.query[name] = Redact(value, token);
  }
  std::map<std::string, std::string> form;
  std::map<std::string, const httplib::MultipartFormData*> fileParts;
  // Looks at the raw request, apart from what the parsing below picks out, so a token in an
  // unexpected place is noticed as well.
  bool anywhere = !token.empty() && (rawTarget.find(token) != std::string::npos || req.body.find(token) != std::string::npos);
  if (req.is_multipart_form_data()) {
    for (const auto& [name, part] : req.files) {
      // httplib puts multipart parts in req.files, so their contents and file names are searched
      // separately.
      if (!token.empty() && (part.content.find(token) != std::string::npos || part.filename.find(token) != std::string::npos))
        anywhere = true;
      // A part without a file name is an ordinary form field; one with a name is an upload, of
      // which the record keeps only the name.
      if (part.filename.empty()) {
        form[name] = part.content;
      } else {
        // Points into req, which outlives this call, and so avoids copying the upload.
        fileParts[name] = &part;
        r.files[name] = part.filename;
      }
    }
  } else if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    for (auto& [name, value] : ParsePairs(req.body)) form[name] = value;
  }
  for (auto& [name, value] : form) {
    if (name == "token") formToken = value;
    r.form[name] = Redact(value, token);
  }
  for (const auto& [name, value] : req.headers) {
    std::string key = Lower(name);
    if (!token.empty() && value.find(token) != std::string::npos) anywhere = true;
    if (key == "authorization") {
      if (value.rfind("Bearer ", 0) == 0) headerToken = value.substr(7);
      r.headers[key] = "<redacted>";
    } else {
      r.headers[key] = Redact(value, token);
    }
  }
  // One token counts, with the header before the query and the query before the form. A wrong
  // header token is therefore rejected even when a valid one is in the query.
  if (!headerToken.empty()) {
    r.tokenSent = true;
    r.tokenPlace = "header";
    r.tokenValid = headerToken == token;
  } else if (!queryToken.empty()) {
    r.tokenSent = true;
    r.tokenPlace = "query";
    r.tokenValid = queryToken == token;
  } else if (!formToken.empty()) {
    r.tokenSent = true;
    r.tokenPlace = "form";
    r.tokenValid = formToken == token;
  }
  r.tokenAnywhere = anywhere;
  // Set before the cap and all other checks, so a token in a rejected request counts too.
  if (anywhere) tokenEverArrived = true;
  r.operation = Classify(r.segments, underBase);

  // Moves the record into the log, so it must be the last step: s and op below refer into r and
  // must not be used afterwards. The entry appears before the response body is sent, so a test can
  // see it while the client is still reading.
  auto finish = [&](int status) {
    r.status = status;
    requests.push_back(std::move(r));
  };

  // Requests over the cap are still logged, so RequestCount can exceed requestCap.
  if (requests.size() >= options.requestCap) {
    ErrorAnswer(res, 503, "request cap reached");
    return finish(503);
  }
  // One scripted entry is used up by any request of this operation, even one that would have
  // failed anyway, for example for lack of a token.
  auto failure = failures.find(r.operation);
  if (failure != failures.end() && !failure->second.empty()) {
    Failure f = failure->second.front();
    failure->second.pop_front();
    if (f.status == 0) {
      DropAnswer(res);
      return finish(0);
    }
    ErrorAnswer(res, f.status, "scripted failure");
    return finish(f.status);
  }
  // Compares the path as sent, so an escaped spelling of the same path does not match.
  auto redirect = redirects.find(relative);
  if (underBase && redirect != redirects.end()) {
    res.status = redirect->second.second;
    res.set_header("Location", redirect->second.first);
    res.set_content("moved", "text/plain");
    return finish(res.status);
  }

  const std::vector<std::string>& s = r.segments;
  if (r.operation == "unknown") {
    ErrorAnswer(res, 404, "no such resource");
    return finish(404);
  }
  // Served before the token checks, which is what makes these files public.
  if (r.operation == "file") {
    auto file = files.find(s[1]);
    if (file == files.end() || req.method != "GET") {
      ErrorAnswer(res, 404, "no such file");
      return finish(404);
    }
    BytesAnswer(res, file->second, pieceBytes, pause);
    return finish(200);
  }

  // Everything under sharing/rest is the signed-in user's.
  if (!r.tokenSent) {
    ErrorAnswer(res, 401, "token required");
    return finish(401);
  }
  if (!r.tokenValid) {
    ErrorAnswer(res, 401, "invalid token");
    return finish(401);
  }
  // Applies only when the query token was the one that counted; a POST that also has a header
  // token gets past this check.
  if (req.method == "POST" && r.tokenPlace == "query") {
    ErrorAnswer(res, 400, "a token is not accepted in the URL of a POST");
    return finish(400);
  }
  // User names are compared without regard to ASCII case, here and for item owners below.
  bool userPath = s.size() >= 5 && s[3] == "users";
  if (userPath && Lower(s[4]) != Lower(options.user)) {
    ErrorAnswer(res, 403, "not your content");
    return finish(403);
  }
  const std::string& op = r.operation;
  // The operations left are these four, which change an item, and the reading ones, which must use
  // GET.
  bool wantsPost = op == "addItem" || op == "share" || op == "update" || op == "categories";
  if ((wantsPost && req.method != "POST") || (!wantsPost && req.method != "GET")) {
    ErrorAnswer(res, 405, "method not allowed");
    return finish(405);
  }

  if (op == "limits") {
    JsonAnswer(res, 200, Json{{"count", limitCount}, {"maxUploadSize", limitBytes}});
    return finish(200);
  }
  if (op == "userContent") {
    Json list = Json::array();
    for (const Folder& f : folders) list.push_back(Json{{"id", f.id}, {"title", f.title}, {"created", f.created}});
    JsonAnswer(res, 200, Json{{"username", options.user}, {"folders", list}});
    return finish(200);
  }
  if (op == "addItem") {
    auto file = fileParts.find("file");
    if (file == fileParts.end()) {
      ErrorAnswer(res, 400, "no file");
      return finish(400);
    }
    int type = 0;
    try {
      // A missing type becomes an empty string, on which stoi throws just as it does for text
      // without a leading number, so both end in the same 400.
      type = std::stoi(form.count("type") ? form["type"] : std::string());
    } catch (...) {
      ErrorAnswer(res, 400, "no type");
      return finish(400);
    }
    const std::string& bytes = file->second->content;
    // The limit is enforced only with a positive count. With the initial count of 0 any size is
    // accepted, whatever limitBytes says.
    if (limitCount > 0 && static_cast<int64_t>(bytes.size()) > limitBytes) {
      ErrorAnswer(res, 413, "larger than the portal accepts");
      return finish(413);
    }
    std::string folder = s.size() == 7 ? s[5] : "";
    PortalItem* item = nullptr;
    // An overwrite needs the same owner, folder and file name. Without a match it falls through
    // and creates a new item.
    if (form["overwrite"] == "true") {
      for (PortalItem& existing : items)
        if (Lower(existing.owner) == Lower(s[4]) && existing.folderId == folder && existing.name == file->second->filename)
          item = &existing;
    }
    if (!item) {
      items.emplace_back();
      item = &items.back();
      // An overwritten item keeps its id, and also its sharing, updates and categories, since the
      // assignments below leave those alone.
      item->id = RandomHex(32);
    }
    item->owner = s[4];
    item->folderId = folder;
    item->name = file->second->filename;
    item->type = type;
    item->fields = form;
    item->bytes = bytes;
    item->sha256 = Sha256Hex(bytes);
    item->hasThumbnail = fileParts.count("thumbnail") > 0;
    // Copies the script as it is now, so a later SetStatusSequence does not affect this item;
    // resetting the counter restarts the sequence after an overwrite.
    item->statuses = statusSequence;
    item->statusQueries = 0;
    JsonAnswer(res, 200, Json{{"success", true}, {"id", item->id}, {"folder", folder}});
    return finish(200);
  }

  // Item paths without a user have the id at index 4; in the user paths it comes just before the
  // final word.
  std::string itemId = op == "data" || op == "categories" ? s[4] : s[s.size() - 2];
  PortalItem* item = FindItem(itemId);
  // Someone else's item is reported like a missing one.
  if (!item || (userPath && Lower(item->owner) != Lower(s[4]))) {
    ErrorAnswer(res, 404, "no such item");
    return finish(404);
  }
  if (op == "data") {
    // Serves a copy, so an overwrite during the download cannot change the bytes being sent.
    BytesAnswer(res, std::make_shared<const std::string>(item->bytes), pieceBytes, pause);
    return finish(200);
  }
  if (op == "status") {
    // The index stops at the last entry. With {"processing", "completed"} the queries answer
    // processing, completed, completed and so on; an empty sequence answers "".
    std::string status = item->statuses.empty() ? "" : item->statuses[std::min(item->statusQueries, item->statuses.size() - 1)];
    ++item->statusQueries;
    JsonAnswer(res, 200, Json{{"status", status}, {"itemId", item->id}});
    return finish(200);
  }
  if (op == "share") {
    // Only the exact text "true" shares; a missing field means false. Each share replaces the
    // previous settings completely.
    item->everyone = form["everyone"] == "true";
    item->organization = form["org"] == "true";
    item->groups = form["groups"];
    ++item->shares;
    JsonAnswer(res, 200, Json{{"notSharedWith", Json::array()}, {"itemId", item->id}});
    return finish(200);
  }
  if (op == "update") {
    // Cleared first, so the map shows the latest update alone and not a merge of several.
    item->updates.clear();
    for (auto& [name, value] : form)
      if (name != "f") item->updates[name] = value;
    ++item->updateCount;
    JsonAnswer(res, 200, Json{{"success", true}, {"id", item->id}});
    return finish(200);
  }
  // categories
  Json parsed = Json::parse(form["categories"], nullptr, false);
  // The parse above is told not to throw, so malformed or missing text gives a discarded value,
  // which is no array and ends here too.
  if (!parsed.is_array()) {
    ErrorAnswer(res, 400, "categories must be a JSON array");
    return finish(400);
  }
  item->categories = form["categories"];
  JsonAnswer(res, 200, Json{{"success", true}});
  return finish(200);
}

TestPortal::TestPortal() : TestPortal(Options{}) {}

// Threads start only after the port is bound, so the throw below leaves none running. Their
// lambdas hold a plain State pointer, which is valid because the destructor joins them through
// Stop before state_ is released.
TestPortal::TestPortal(Options options) : state_(std::make_shared<State>()) {
  // Gives a 32-character token: the 3-letter prefix and 29 random digits.
  if (options.token.empty()) options.token = "tok" + RandomHex(29);
  // "portal" becomes "/portal/" and an empty path becomes "/". The first step guarantees a
  // non-empty string for the back() check.
  if (options.basePath.empty() || options.basePath.front() != '/') options.basePath = "/" + options.basePath;
  if (options.basePath.back() != '/') options.basePath += '/';
  state_->options = options;
  State* s = state_.get();
  // One request per connection, short timeouts: a stop never waits on an idle connection.
  s->server.set_keep_alive_max_count(1);
  s->server.set_read_timeout(5, 0);
  s->server.set_write_timeout(5, 0);
  auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->Handle(req, res); };
  s->server.Get(".*", handler);
  s->server.Post(".*", handler);
  s->port = s->server.bind_to_any_port("127.0.0.1");
  if (s->port <= 0) throw std::runtime_error("test portal: cannot bind 127.0.0.1");
  s->listener = std::thread([s] { s->server.listen_after_bind(); });
  // Waits at most about a second (500 times 2 ms) until the server runs, so that a stop or a first
  // request does not overtake its start.
  for (int i = 0; i < 500 && !s->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s->watchdog = std::thread([s] {
    std::unique_lock<std::mutex> lock(s->mutex);
    // wait_for returns false only if the lifetime ran out without a Stop. The lock is released
    // before stopping the server, since running handlers need it. stopped stays false here, so a
    // later Stop still joins both threads.
    if (!s->stopSignal.wait_for(lock, s->options.lifetime, [s] { return s->stopping; })) {
      lock.unlock();
      s->server.stop();
    }
  });
}

TestPortal::~TestPortal() { Stop(); }

// May be called repeatedly; calls after the first return at once. The flags are set under the
// lock, which is released before the joins because the watchdog must take it again to wake up.
// Records and items stay readable afterwards.
void TestPortal::Stop() {
  State* s = state_.get();
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->stopped) return;
    s->stopped = true;
    s->stopping = true;
  }
  s->stopSignal.notify_all();
  if (s->watchdog.joinable()) s->watchdog.join();
  s->server.stop();
  if (s->listener.joinable()) s->listener.join();
}

int TestPortal::Port() const { return state_->port; }
std::string TestPortal::Origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::string TestPortal::BaseUrl() const { return Origin() + state_->options.basePath; }
const std::string& TestPortal::User() const { return state_->options.user; }
const std::string& TestPortal::Token() const { return state_->options.token; }

// Changes the environment of the whole process, so the last portal to call this wins, and the
// values remain after the portal is gone.
void TestPortal::SignInThroughEnvironment() const {
  ::setenv("KEST_PORTAL_URL", BaseUrl().c_str(), 1);
  ::setenv("KEST_PORTAL_USER", User().c_str(), 1);
  ::setenv("KEST_PORTAL_TOKEN", Token().c_str(), 1);
  ::unsetenv("KEST_PORTAL_TOKEN_FILE");
}

void TestPortal::SetUploadLimit(int count, int64_t maxBytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->limitCount = count;
  state_->limitBytes = maxBytes;
}

// Takes effect for items added or uploaded from now on.
void TestPortal::SetStatusSequence(std::vector<std::string> statuses) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->statusSequence = std::move(statuses);
}

void TestPortal::AddFolder(const std::string& id, const std::string& title, int64_t created) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->folders.push_back(Folder{id, title, created});
}

// Adds to what is already queued for the operation; a times of zero or less adds nothing.
void TestPortal::FailNext(const std::string& operation, int status, int times) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (int i = 0; i < times; ++i) state_->failures[operation].push_back(Failure{status});
}

// Status 0 is the value that Handle turns into a dropped connection.
void TestPortal::DropNext(const std::string& operation, int times) { FailNext(operation, 0, times); }

void TestPortal::Redirect(const std::string& relativePath, const std::string& location, int status) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->redirects[relativePath] = {location, status};
}

// The item belongs to the portal's user, lies in no folder and has type 0. An existing id is not
// replaced, and lookups keep finding the earlier item.
void TestPortal::AddItem(const std::string& id, const std::string& bytes, const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  PortalItem item;
  item.id = id;
  item.owner = state_->options.user;
  item.name = name;
  item.bytes = bytes;
  item.sha256 = Sha256Hex(bytes);
  item.statuses = state_->statusSequence;
  state_->items.push_back(std::move(item));
}

void TestPortal::AddFile(const std::string& name, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A new shared string replaces the old one, so downloads already under way finish with the old
  // bytes.
  state_->files[name] = std::make_shared<const std::string>(bytes);
}

void TestPortal::SetDownloadPacing(size_t pieceBytes, std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // At least 1, because a piece of zero bytes would never advance the download.
  state_->pieceBytes = std::max<size_t>(pieceBytes, 1);
  state_->pause = pause;
}

// Inserts the id as given; one with reserved characters must be percent-encoded by the caller.
std::string TestPortal::DataUrl(const std::string& itemId) const {
  return BaseUrl() + "sharing/rest/content/items/" + itemId + "/data";
}
std::string TestPortal::FileUrl(const std::string& name) const { return BaseUrl() + "files/" + name; }

// Returns a snapshot, so the test can examine it without the lock while further requests arrive.
std::vector<PortalRequest> TestPortal::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

std::vector<PortalRequest> TestPortal::Requests(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<PortalRequest> out;
  for (const PortalRequest& r : state_->requests)
    if (r.operation == operation) out.push_back(r);
  return out;
}

size_t TestPortal::RequestCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests.size();
}

std::vector<PortalItem> TestPortal::Items() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->items;
}

std::optional<PortalItem> TestPortal::Item(const std::string& id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const PortalItem& item : state_->items)
    if (item.id == id) return item;
  return std::nullopt;
}

bool TestPortal::TokenEverArrived() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tokenEverArrived;
}

}  // namespace kest::test
