// The host's HTTP client and its download call against the loopback portal: what arrives on
// disk, what the response tells, progress and cancel, the schemes it speaks, and where a token
// may and may not go (redirects included).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/portal/HttpClient.h"
#include "host/portal/HttpConnectionWinInetEx.h"
#include "host/portal/Url.h"
#include "platform/hresult.h"
#include "platform/owner.h"
#include "platform/testhooks.h"
#include "tests/portal/TestPortal.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using host::CWinInetInternetFileCallback;
using host::HttpConnectionWinInetEx;
using host::portal::HttpClient;
using host::portal::HttpRequest;
using host::portal::HttpResponse;
using host::portal::HttpResult;
using kest::test::TempDir;
using kest::test::TestPortal;

// Fills n bytes from a linear congruential generator whose unsigned arithmetic wraps. The same n
// and seed give the same bytes on each run, so a test can compare what arrived with what it
// served.
std::string Bytes(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  unsigned v = seed;
  for (char& c : s) {
    v = v * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, because the lowest bits of such a generator repeat after
    // very few steps.
    c = static_cast<char>(v >> 16);
  }
  return s;
}

std::u16string U(const std::string& s) { return kest::test::U16(s); }

// Lists bare names in whatever order the directory yields them. A test that expects more than one
// entry has to sort the result before comparing.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Records what a download reports and stops it when asked to.
class Recorder : public CWinInetInternetFileCallback {
 public:
  // By default nothing is stopped. A test replaces this with a condition on the bytes done so far.
  std::function<bool(int64_t done)> stopWhen = [](int64_t) { return false; };
  int starts = 0, finishes = 0;
  std::vector<int64_t> done;
  // The callbacks fill these vectors without a lock, from a thread that is not the test's. The
  // tests read them only after Download has returned.
  std::vector<std::thread::id> threads;

  int OnStart(win::LONGLONG, win::LONGLONG, win::LONGLONG) override {
    ++starts;
    threads.push_back(std::this_thread::get_id());
    return 0;
  }
  // Counted only so that a test can show that Download does not make this call itself.
  int OnFinish(bool) override {
    ++finishes;
    return 0;
  }
  int OnProgress(win::LONGLONG doneBytes, win::LONGLONG, win::LONGLONG, bool* keepGoing) override {
    done.push_back(doneBytes);
    threads.push_back(std::this_thread::get_id());
    *keepGoing = !stopWhen(doneBytes);
    return 0;
  }
};

class PortalHttp : public testing::Test {
 protected:
  // A failure armed with FailNthCall would otherwise stay in force for the next test in the same
  // process.
  void TearDown() override { win::hooks::ResetAll(); }

  // Puts the token into the URL's query instead of a header. The id need not exist at the portal:
  // the 404 case signs a URL for an item that was never added.
  std::u16string SignedDataUrl(const std::string& id) {
    return host::portal::AppendQueryParameter(U(portal.DataUrl(id)), u"token", U(portal.Token()));
  }
  // Uses a new connection for each call, so nothing carries over from one download to the next
  // except what the portal and the folder hold.
  int Download(const std::u16string& url, const fs::path& target, CWinInetInternetFileCallback* cb,
               HttpConnectionWinInetEx::Response* response, int64_t expected = 0) {
    HttpConnectionWinInetEx connection;
    return connection.Download(url.c_str(), kest::test::U16(target).c_str(), cb, expected, response);
  }

  // GoogleTest builds a new fixture for each test, so both portals start with no requests counted
  // and the folder starts empty.
  TestPortal portal;
  TestPortal other;  // another origin: same address, another port
  TempDir dir;
};

TEST_F(PortalHttp, SignedDownloadWritesExactlyTheBodyAndNothingElse) {
  std::string bytes = Bytes(300000);
  portal.AddItem("pkg1", bytes);
  HttpConnectionWinInetEx::Response response;
  fs::path target = dir / "pkg.package";
  EXPECT_EQ(Download(SignedDataUrl("pkg1"), target, nullptr, &response), HttpConnectionWinInetEx::kCompleted);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.systemError, 0u);
  EXPECT_EQ(response.bytes, 300000);
  EXPECT_EQ(kest::test::ReadFile(target), bytes);
  // The target is the only entry, so no partial file stays behind after a success either.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"pkg.package"});
  ASSERT_EQ(portal.Requests("data").size(), 1u);
  EXPECT_EQ(portal.Requests("data")[0].tokenPlace, "query");
  EXPECT_TRUE(portal.Requests("data")[0].tokenValid);
}

TEST_F(PortalHttp, AnAnswerOtherThan2xxWritesNoFileAndLeavesTheTargetAlone) {
  portal.AddItem("pkg1", "data");
  // Applies to the next data request only, so the 503 case must stay first in the table. Placed
  // later, the unsigned or the missing item's request would use up the failure.
  portal.FailNext("data", 503);
  fs::path existing = dir / "existing.package";
  kest::test::WriteFile(existing, "old content");
  struct Case {
    std::u16string url;
    fs::path target;
    int status;
  } cases[] = {
      {SignedDataUrl("pkg1"), existing, 503},  // scripted: the next data request fails
      {U(portal.DataUrl("pkg1")), dir / "unsigned.package", 401},  // no token
      {SignedDataUrl("missing"), dir / "missing.package", 404},
  };
  for (const Case& c : cases) {
    HttpConnectionWinInetEx::Response response;
    // An HTTP error still counts as a completed exchange. A caller has to look at response.status
    // as well to know whether a file was written.
    EXPECT_EQ(Download(c.url, c.target, nullptr, &response), HttpConnectionWinInetEx::kCompleted);
    EXPECT_EQ(response.status, c.status);
  }
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"existing.package"});
  EXPECT_EQ(kest::test::ReadFile(existing), "old content");
}

TEST_F(PortalHttp, ProgressComesFromTheTransferThreadUpToTheWholeSize) {
  std::string bytes = Bytes(1 << 20);
  portal.AddItem("pkg1", bytes);
  // The body is 16 times the 64 KiB given here, which leaves room for the two or more progress
  // reports required below.
  portal.SetDownloadPacing(64 * 1024, std::chrono::milliseconds(1));
  Recorder cb;
  HttpConnectionWinInetEx::Response response;
  EXPECT_EQ(Download(SignedDataUrl("pkg1"), dir / "p.package", &cb, &response, 1 << 20),
            HttpConnectionWinInetEx::kCompleted);
  EXPECT_EQ(cb.starts, 1);
  EXPECT_EQ(cb.finishes, 0);  // the caller reports the outcome
  ASSERT_GE(cb.done.size(), 2u);
  // Equal neighbours are allowed: the count may stand still between two reports but must not go
  // back.
  for (size_t i = 1; i < cb.done.size(); ++i) EXPECT_GE(cb.done[i], cb.done[i - 1]);
  EXPECT_EQ(cb.done.back(), 1 << 20);
  // Holds for OnStart and OnProgress alike, so a callback must not rely on running in the thread
  // that called Download.
  for (std::thread::id id : cb.threads) EXPECT_NE(id, std::this_thread::get_id());
}

// Three cancels of the same 4 MiB item: after the first bytes, at the very last report, and over a
// file that already exists. The last report's answer has to be heeded before the target gets its
// content, or the second case would leave a file.
TEST_F(PortalHttp, ACancelFromOnProgressLeavesNoFile) {
  portal.AddItem("pkg1", Bytes(4 << 20));
  portal.SetDownloadPacing(64 * 1024, std::chrono::milliseconds(1));
  fs::path existing = dir / "keep.package";
  kest::test::WriteFile(existing, "earlier download");
  struct Case {
    fs::path target;
    std::function<bool(int64_t)> stopWhen;
  } cases[] = {
      {dir / "first.package", [](int64_t done) { return done > 0; }},
      // Stopped only once every byte is there: still a cancel, still no file.
      {dir / "last.package", [](int64_t done) { return done == (4 << 20); }},
      {existing, [](int64_t done) { return done > 0; }},
  };
  for (const Case& c : cases) {
    Recorder cb;
    cb.stopWhen = c.stopWhen;
    HttpConnectionWinInetEx::Response response;
    EXPECT_EQ(Download(SignedDataUrl("pkg1"), c.target, &cb, &response), HttpConnectionWinInetEx::kCancelled);
  }
  // Neither new target exists, no partial file remains, and the earlier download keeps both its
  // name and its content.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"keep.package"});
  EXPECT_EQ(kest::test::ReadFile(existing), "earlier download");
}

TEST_F(PortalHttp, LocalFileFailuresAreToldWithTheSystemErrorCode) {
  portal.AddItem("pkg1", Bytes(200000));
  {
    // The first write fails after the portal has already answered, which is why the status is 200
    // although the download failed.
    win::hooks::FailNthCall("WriteFile", 1, win::ERROR_DISK_FULL);
    HttpConnectionWinInetEx::Response response;
    EXPECT_EQ(Download(SignedDataUrl("pkg1"), dir / "full.package", nullptr, &response),
              HttpConnectionWinInetEx::kFailed);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.systemError, win::ERROR_DISK_FULL);
  }
  {
    HttpConnectionWinInetEx::Response response;
    // A missing folder is not created. Failing to open the file has its own result, kFileDenied,
    // while a failed write gives kFailed; systemError holds the cause in both cases.
    EXPECT_EQ(Download(SignedDataUrl("pkg1"), dir / "no-such-folder" / "x.package", nullptr, &response),
              HttpConnectionWinInetEx::kFileDenied);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.systemError, win::ERROR_PATH_NOT_FOUND);
  }
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST_F(PortalHttp, OnlyHttpAndHttpsAreSpoken) {
  portal.AddFile("a.txt", "public");
  std::string hostPort = "127.0.0.1:" + std::to_string(portal.Port());
  // The ftp and gopher URLs carry the running portal's own address and port, so an attempt to
  // speak to it could show in the request count. The last two have no scheme at all.
  for (const std::string& url : {"ftp://" + hostPort + "/portal/files/a.txt", std::string("file://server/share/a.package"),
                                 "gopher://" + hostPort + "/", std::string("relative/path"), std::string("")}) {
    HttpConnectionWinInetEx::Response response;
    EXPECT_EQ(Download(U(url), dir / "x", nullptr, &response), HttpConnectionWinInetEx::kRefused) << url;
    // Status 0 means that no answer was received, since the URL was refused before a request went
    // out.
    EXPECT_EQ(response.status, 0);
  }
  EXPECT_EQ(portal.RequestCount(), 0u);
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST_F(PortalHttp, ASignedUrlIsNeverRedirectedToAnotherOrigin) {
  portal.AddItem("pkg1", "portal bytes");
  other.AddFile("a.package", "other bytes");
  // The redirect's target does not contain the token itself. Following it is refused all the same,
  // because the URL that was asked for carries one and the other portal differs in its port.
  portal.Redirect("sharing/rest/content/items/pkg1/data", other.FileUrl("a.package"));
  HttpConnectionWinInetEx::Response response;
  EXPECT_EQ(Download(SignedDataUrl("pkg1"), dir / "x.package", nullptr, &response),
            HttpConnectionWinInetEx::kRefused);
  // The status is that of the redirect answer, the last one received before the refusal.
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(other.RequestCount(), 0u);
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST_F(PortalHttp, WithoutATokenARedirectElsewhereIsFollowed) {
  portal.AddFile("moved.package", "never served");
  other.AddFile("a.package", "other bytes");
  portal.Redirect("files/moved.package", other.FileUrl("a.package"), 307);
  HttpConnectionWinInetEx::Response response;
  EXPECT_EQ(Download(U(portal.FileUrl("moved.package")), dir / "x.package", nullptr, &response),
            HttpConnectionWinInetEx::kCompleted);
  // The caller sees the final answer's status, not the 307 that led there.
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(kest::test::ReadFile(dir / "x.package"), "other bytes");
  EXPECT_FALSE(other.TokenEverArrived());
}

TEST_F(PortalHttp, RedirectsStopAtAnotherSchemeAndAfterTooManyHops) {
  portal.Redirect("files/loop", portal.FileUrl("loop"));
  portal.Redirect("files/ftp", "ftp://127.0.0.1:" + std::to_string(portal.Port()) + "/portal/files/x");
  HttpRequest loop;
  loop.url = U(portal.FileUrl("loop"));
  // The first request and three followed redirects make four requests. The fourth answer redirects
  // once more and is refused, so redirects stays at 3.
  loop.maxRedirects = 3;
  HttpResponse r = HttpClient::Send(loop);
  EXPECT_EQ(r.result, HttpResult::Refused);
  EXPECT_EQ(r.redirects, 3);
  EXPECT_EQ(portal.Requests().size(), 4u);

  HttpRequest ftp;
  ftp.url = U(portal.FileUrl("ftp"));
  EXPECT_EQ(HttpClient::Send(ftp).result, HttpResult::Refused);
  // One more than before: the portal is asked once and answers with the ftp address, which is then
  // not followed.
  EXPECT_EQ(portal.Requests().size(), 5u);
}

TEST_F(PortalHttp, TheTokenHeaderGoesToItsOriginOnlyAndFollowsRedirectsThere) {
  portal.AddItem("pkg1", "portal bytes");
  // This location has no scheme or host, so it has to be resolved against the origin of the
  // request that was redirected.
  portal.Redirect("sharing/rest/content/items/old/data", "/portal/sharing/rest/content/items/pkg1/data");
  portal.Redirect("sharing/rest/content/items/away/data", other.FileUrl("a"));
  other.AddFile("a", "other bytes");

  HttpRequest same;
  same.url = U(portal.BaseUrl()) + u"sharing/rest/content/items/old/data";
  same.token = U(portal.Token());
  same.tokenOrigin = U(portal.Origin());
  HttpResponse r = HttpClient::Send(same);
  EXPECT_EQ(r.result, HttpResult::Completed);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "portal bytes");
  EXPECT_EQ(r.redirects, 1);

  HttpRequest away = same;
  away.url = U(portal.BaseUrl()) + u"sharing/rest/content/items/away/data";
  // With a token set, a redirect to another origin ends the request; it is not continued without
  // the header.
  EXPECT_EQ(HttpClient::Send(away).result, HttpResult::Refused);

  // A request addressed elsewhere goes without the token.
  HttpRequest elsewhere = same;
  // Here the first URL is already outside tokenOrigin. That is no error: the request is sent and
  // the token is left out, unlike the redirect above.
  elsewhere.url = U(other.FileUrl("a"));
  r = HttpClient::Send(elsewhere);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "other bytes");

  EXPECT_FALSE(other.TokenEverArrived());
  for (const auto& req : portal.Requests()) {
    EXPECT_EQ(req.tokenPlace, "header") << req.target;
    EXPECT_TRUE(req.tokenValid);
  }
  // Two requests for the redirected item and one for the item that points away. The header was on
  // each of them, including the one made after the redirect.
  EXPECT_EQ(portal.Requests().size(), 3u);
}

TEST_F(PortalHttp, AMalformedTokenIsRefusedBeforeAnythingIsSent) {
  // A line break inside the token would end its header line and start another one. A plain space
  // is refused too.
  for (const std::u16string& token : {std::u16string(u"abc\r\nX-Injected: 1"), std::u16string(u"a b")}) {
    HttpRequest request;
    request.url = U(portal.FileUrl("a"));
    request.token = token;
    request.tokenOrigin = U(portal.Origin());
    EXPECT_EQ(HttpClient::Send(request).result, HttpResult::Refused);
  }
  // A token without an origin is refused as well, since nothing says where it may be sent.
  HttpRequest noOrigin;
  noOrigin.url = U(portal.FileUrl("a"));
  noOrigin.token = u"tok";
  EXPECT_EQ(HttpClient::Send(noOrigin).result, HttpResult::Refused);
  EXPECT_EQ(portal.RequestCount(), 0u);
}

TEST_F(PortalHttp, ADroppedConnectionIsAFailureWithNoFile) {
  portal.AddItem("pkg1", Bytes(5000));
  portal.DropNext("data");
  HttpConnectionWinInetEx::Response response;
  EXPECT_EQ(Download(SignedDataUrl("pkg1"), dir / "x.package", nullptr, &response), HttpConnectionWinInetEx::kFailed);
  // The failure lies in the connection, so it is told in transportError and not through an HTTP
  // status.
  EXPECT_NE(response.transportError, 0);
  EXPECT_TRUE(Entries(dir.path()).empty());

  other.Stop();  // nobody listens there any more
  EXPECT_EQ(Download(U(other.FileUrl("a")), dir / "y", nullptr, &response), HttpConnectionWinInetEx::kFailed);
  EXPECT_EQ(response.status, 0);
  EXPECT_NE(response.transportError, 0);
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST_F(PortalHttp, FormFieldsTravelEncodedInTheBodyAndQueryValuesInTheUrl) {
  // The id holds a space and a slash. Unencoded, the slash would split it into two path segments
  // and the portal would look for a different item.
  portal.AddItem("item 1/2", "x");
  HttpRequest request;
  request.method = u"POST";
  request.url = U(portal.BaseUrl()) + u"sharing/rest/content/users/" +
                host::portal::EncodeUrlComponent(U(portal.User())) + u"/items/" +
                host::portal::EncodeUrlComponent(u"item 1/2") + u"/update";
  // The characters &, =, # and the space all have a meaning in a URL, so the value survives only
  // if each of them is escaped.
  request.query = {{u"f", u"json"}, {u"q", u"a&b=c #d"}};
  // In form encoding a bare + reads as a space and % starts an escape, so both must be escaped.
  // The accented letter travels as the two UTF-8 bytes C3 A9, and a field with an empty value is
  // still sent.
  request.form = {{u"title", u"A & B = C?"}, {u"snippet", u"caf\u00E9 + 100%"}, {u"empty", u""}};
  request.token = U(portal.Token());
  request.tokenOrigin = U(portal.Origin());
  HttpResponse r = HttpClient::Send(request);
  EXPECT_EQ(r.status, 200) << r.body;
  auto updates = portal.Requests("update");
  ASSERT_EQ(updates.size(), 1u);
  const auto& u = updates[0];
  // Segments are decoded after the path is split and count from "sharing" as 0, which puts the id
  // at 6. The next check looks at the path as it was sent.
  EXPECT_EQ(u.segments[6], "item 1/2");
  EXPECT_NE(u.path.find("/items/item%201%2F2/update"), std::string::npos) << u.path;
  EXPECT_EQ(u.query.at("q"), "a&b=c #d");
  EXPECT_EQ(u.form.at("title"), "A & B = C?");
  EXPECT_EQ(u.form.at("snippet"), "caf\xC3\xA9 + 100%");
  EXPECT_EQ(u.form.at("empty"), "");
  EXPECT_EQ(u.form.count("token"), 0u);
  EXPECT_EQ(u.query.count("token"), 0u);
  EXPECT_EQ(u.tokenPlace, "header");
  EXPECT_EQ(u.headers.at("content-type"), "application/x-www-form-urlencoded");
}

// A progress sink for uploads.
class UploadProgress : public host::portal::TransferProgress {
 public:
  // A negative value never cancels. With 0, a report of 0 bytes still goes on and the first one
  // above 0 stops the upload.
  int64_t stopAfter = -1;
  std::vector<int64_t> done;
  int starts = 0;
  void OnTransferStart(int64_t) override { ++starts; }
  bool OnTransferProgress(int64_t d, int64_t, int64_t, int64_t) override {
    done.push_back(d);
    return stopAfter < 0 || d <= stopAfter;
  }
};

TEST_F(PortalHttp, AMultipartUploadSendsTheFileAndCanBeCancelled) {
  std::string bytes = Bytes(3 << 20, 11);
  fs::path file = dir / "big.ppkx";
  kest::test::WriteFile(file, bytes);
  auto upload = [&](UploadProgress* progress) {
    HttpRequest request;
    request.method = u"POST";
    request.url = U(portal.BaseUrl()) + u"sharing/rest/content/users/" + U(portal.User()) + u"/addItem";
    request.form = {{u"f", u"json"}, {u"type", u"23"}};
    // No file name is given besides the path; the portal is expected to see the path's last part,
    // "big.ppkx".
    request.files = {{u"file", kest::test::U16(file), u""}};
    request.token = U(portal.Token());
    request.tokenOrigin = U(portal.Origin());
    return HttpClient::Send(request, progress);
  };
  UploadProgress progress;
  HttpResponse r = upload(&progress);
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(portal.Items().size(), 1u);
  EXPECT_EQ(portal.Items()[0].name, "big.ppkx");
  EXPECT_EQ(portal.Items()[0].sha256, kest::test::Sha256Hex(bytes));
  EXPECT_EQ(progress.starts, 1);
  ASSERT_FALSE(progress.done.empty());
  // At least the file's size, not exactly it: a multipart body also holds the form fields and the
  // boundaries between parts.
  EXPECT_GE(progress.done.back(), static_cast<int64_t>(bytes.size()));

  UploadProgress cancel;
  cancel.stopAfter = 0;
  EXPECT_EQ(upload(&cancel).result, HttpResult::Cancelled);
  EXPECT_EQ(portal.Items().size(), 1u);

  // Failing the second read breaks the upload after part of the file has been read. The portal
  // must not keep an item made from the incomplete body.
  win::hooks::FailNthCall("ReadFile", 2, win::ERROR_READ_FAULT);
  r = upload(nullptr);
  EXPECT_EQ(r.result, HttpResult::Failed);
  EXPECT_EQ(r.systemError, win::ERROR_READ_FAULT);
  EXPECT_EQ(portal.Items().size(), 1u);
}

// Checks the test's own hash helper, on which the comparison of the uploaded file rests.
TEST(PortalSha256, KnownVectors) {
  EXPECT_EQ(kest::test::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kest::test::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the padding byte and the 8-byte length, so
  // the padding runs into a second block.
  EXPECT_EQ(kest::test::Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million bytes fill exactly 15625 blocks, so the padding gets a block of its own.
  EXPECT_EQ(kest::test::Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace

TEST_F(PortalHttp, ADownloadRemovesThePartialFilesOfKilledDownloadsBesideItsTarget) {
  std::string bytes = Bytes(100000);
  portal.AddItem("pkg1", bytes);
  // Copies this process's owner and changes only the pid, so the tag differs from a living owner's
  // in nothing else.
  win::ProcessOwner gone = win::CurrentProcessOwner();
  gone.pid = 0x3FFFFFF0u;  // no process has this id
  const std::string own = kest::test::U8(win::OwnerTag(win::CurrentProcessOwner()));
  kest::test::WriteFile(dir / (".kest-part-" + kest::test::U8(win::OwnerTag(gone)) + "-0a1b2c3d.part"), "partial");
  // This tag belongs to the running test process, so the file counts as a download still under way
  // and must stay.
  const std::string living = ".kest-part-" + own + "-0a1b2c3d.part";
  kest::test::WriteFile(dir / living, "partial");
  // Ends in .part but lacks the .kest-part- prefix and an owner tag, so the cleanup must not touch
  // it.
  kest::test::WriteFile(dir / "notes.part", "the user's");
  // A target name of 254 bytes: no partial name made from it would fit beside it.
  const std::string name = std::string(250, 'n') + ".pkg";
  HttpConnectionWinInetEx::Response response;
  ASSERT_EQ(Download(SignedDataUrl("pkg1"), dir / name, nullptr, &response), HttpConnectionWinInetEx::kCompleted);
  EXPECT_EQ(kest::test::ReadFile(dir / name), bytes);
  std::vector<std::string> entries = Entries(dir.path());
  // Directory order is not fixed. Sorted, the name with the leading dot comes first, and the row
  // of n's comes before "notes.part" because n sorts before o.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{living, name, "notes.part"}));
}
