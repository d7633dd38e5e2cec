#pragma once

// A small portal of our own for tests: it speaks the protocol of host/README.md ("Portal") on
// 127.0.0.1 at an ephemeral port, records every request, checks the token and can be scripted
// for limits, statuses and failures.
//
// Bounded: it answers at most requestCap requests (later ones get 503 and are not acted on),
// stops by itself after its lifetime, and stops when the test calls Stop or drops the object.
// A second instance is "another origin" (same address, another port): give it the same token
// and ask it whether that token ever reached it.
//
// Records never hold the token: wherever its text appears (the Authorization header, a query
// value, a form field) the record has "<redacted>"; tokenSent, tokenPlace and tokenAnywhere tell
// what was sent.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kest::test {

struct PortalRequest {
  std::string operation;   // "limits", "addItem", "status", "share", "update", "categories",
                           // "userContent", "data", "file", or "unknown"
  std::string method;
  std::string target;      // path and query as sent (percent-encoded), token redacted
  std::string path;        // the path as sent, without the query
  std::vector<std::string> segments;  // the path's segments below the base path, decoded
  std::map<std::string, std::string> query;    // decoded, token redacted
  std::map<std::string, std::string> form;     // decoded fields of the body, token redacted
  std::map<std::string, std::string> files;    // multipart file parts: field -> file name
  std::map<std::string, std::string> headers;  // names in lower case, token redacted
  bool tokenSent = false;      // a token came (valid or not) in a header, the query or the form
  bool tokenValid = false;
  std::string tokenPlace;      // "header", "query", "form" or ""
  bool tokenAnywhere = false;  // the configured token's text appeared anywhere in the request
  int status = 0;              // what the portal answered (0: the connection was dropped)
};

struct PortalItem {
  std::string id;
  std::string owner;
  std::string folderId;
  std::string name;        // the uploaded file's name
  int type = 0;
  std::map<std::string, std::string> fields;  // the upload's form fields
  std::string bytes;
  std::string sha256;      // of bytes, lower-case hex
  bool hasThumbnail = false;
  std::vector<std::string> statuses;  // what the status queries answer, in turn (the last repeats)
  size_t statusQueries = 0;
  std::optional<bool> everyone, organization;  // set by a share
  std::string groups;
  int shares = 0;
  std::map<std::string, std::string> updates;  // fields of the last update
  int updateCount = 0;
  std::optional<std::string> categories;       // the JSON array text of the last categories call
};

class TestPortal {
 public:
  struct Options {
    std::string user = "portal.user";
    std::string token;        // empty: a random one
    std::string basePath = "/portal/";
    size_t requestCap = 1000;
    std::chrono::seconds lifetime{240};
  };

  TestPortal();
  explicit TestPortal(Options options);
  ~TestPortal();
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  void Stop();

  int Port() const;
  std::string Origin() const;   // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;  // Origin() + basePath, ending with "/"
  const std::string& User() const;
  const std::string& Token() const;

  // Points the portal settings of this process at this portal, signed in as its user with the
  // token in KEST_PORTAL_TOKEN (KEST_PORTAL_TOKEN_FILE is unset).
  void SignInThroughEnvironment() const;

  // ---- scripting ----
  void SetUploadLimit(int count, int64_t maxBytes);
  // The statuses a new item answers in turn (default: "completed").
  void SetStatusSequence(std::vector<std::string> statuses);
  void AddFolder(const std::string& id, const std::string& title, int64_t created = 0);
  // The next `times` requests of the operation answer `status` with an error body.
  void FailNext(const std::string& operation, int status, int times = 1);
  // The next `times` requests of the operation get a header that promises a body, and then the
  // connection closes.
  void DropNext(const std::string& operation, int times = 1);
  // Requests whose path below the base path is exactly relativePath (as sent, e.g.
  // "sharing/rest/content/items/abc/data") answer `status` with Location: location.
  void Redirect(const std::string& relativePath, const std::string& location, int status = 302);
  // An item with these bytes, served (with the token) at DataUrl(id).
  void AddItem(const std::string& id, const std::string& bytes, const std::string& name = "item.bin");
  // A file served without any token at FileUrl(name).
  void AddFile(const std::string& name, const std::string& bytes);
  // Downloads are sent in pieces of this size, with this pause between them.
  void SetDownloadPacing(size_t pieceBytes, std::chrono::milliseconds pause);

  std::string DataUrl(const std::string& itemId) const;
  std::string FileUrl(const std::string& name) const;

  // ---- records ----
  std::vector<PortalRequest> Requests() const;
  std::vector<PortalRequest> Requests(const std::string& operation) const;
  size_t RequestCount() const;
  std::vector<PortalItem> Items() const;
  std::optional<PortalItem> Item(const std::string& id) const;
  // Whether the token's text ever reached this portal (in any request, valid or not).
  bool TokenEverArrived() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// SHA-256 of bytes as lower-case hex.
std::string Sha256Hex(const std::string& bytes);

}  // namespace kest::test
