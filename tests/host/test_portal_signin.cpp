// The portal connection and sign-in objects: where the token comes from (a file only its owner
// can read, or the environment), which URLs belong to the portal, and that the token is handed
// out for the portal's own origin only.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/portal/PortalCalls.h"
#include "host/portal/PortalConnection.h"
#include "host/portal/PortalSignIn.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using win::BSTR;
using win::ComPtr;
using win::HRESULT;

const char* const kPortal = "http://127.0.0.1:45678/portal/";

struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  explicit Bstr(const std::u16string& s) : b(win::SysAllocString(s.c_str())) {}
  ~Bstr() { win::SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  std::u16string str() const { return b ? std::u16string(b) : std::u16string(); }
};

class PortalSignIn : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KEST_PORTAL_URL", "KEST_PORTAL_USER", "KEST_PORTAL_TOKEN", "KEST_PORTAL_TOKEN_FILE"})
      ::unsetenv(name);
    ::setenv("KEST_PORTAL_URL", kPortal, 1);
    ::setenv("KEST_PORTAL_USER", "Alice", 1);
    ASSERT_EQ(win::CoCreate(host::CLSID_PortalConnection, &connection), win::S_OK);
    ASSERT_EQ(win::CoCreate(host::CLSID_PortalSignIn, &signIn), win::S_OK);
  }

  HRESULT Token(const std::u16string& portal, std::u16string* token) {
    Bstr in(portal), out;
    HRESULT hr = connection->GetToken(in.b, &out.b);
    *token = out.str();
    return hr;
  }

  fs::path TokenFile(const std::string& content, mode_t mode) {
    fs::path p = dir / ("token" + std::to_string(++files));
    kest::test::WriteFile(p, content);
    ::chmod(p.c_str(), mode);
    return p;
  }

  ComPtr<host::IPortalConnection> connection;
  ComPtr<host::IPortalSignIn> signIn;
  kest::test::TempDir dir;
  int files = 0;
};

TEST_F(PortalSignIn, TheTokenComesFromAnOwnerOnlyFileOrTheEnvironment) {
  fs::path secret = TokenFile("file-token\n", 0600);
  fs::path readOnly = TokenFile("ro-token", 0400);
  fs::path shared = TokenFile("shared-token", 0644);
  fs::path groupReadable = TokenFile("group-token", 0640);
  fs::path empty = TokenFile("", 0600);
  fs::path spaced = TokenFile("two words", 0600);
  fs::path link = dir / "link";
  fs::create_symlink(secret, link);
  fs::create_directory(dir / "folder");
  ::chmod((dir / "folder").c_str(), 0700);
  struct Case {
    const char* name;
    std::string file;  // empty: no token file setting
    std::string env;
    HRESULT hr;
    std::u16string token;
  } cases[] = {
      {"environment", "", "env-token", win::S_OK, u"env-token"},
      {"environment, blanks around", "", "  env-token \n", win::S_OK, u"env-token"},
      {"0600 file, trailing newline", secret.string(), "", win::S_OK, u"file-token"},
      {"0400 file", readOnly.string(), "", win::S_OK, u"ro-token"},
      {"the file wins over the environment", secret.string(), "env-token", win::S_OK, u"file-token"},
      {"0644 file", shared.string(), "env-token", win::E_ACCESSDENIED, u""},
      {"0640 file", groupReadable.string(), "", win::E_ACCESSDENIED, u""},
      {"a link to a 0600 file", link.string(), "", win::E_ACCESSDENIED, u""},
      {"a folder", (dir / "folder").string(), "", win::E_ACCESSDENIED, u""},
      {"missing file", (dir / "none").string(), "env-token", win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND), u""},
      {"empty file", empty.string(), "", win::S_OK, u""},
      {"blank inside", spaced.string(), "", win::E_INVALIDARG, u""},
      {"control character", "", "ab\x01" "cd", win::E_INVALIDARG, u""},
      {"nothing set", "", "", win::S_OK, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty())
      ::unsetenv("KEST_PORTAL_TOKEN_FILE");
    else
      ::setenv("KEST_PORTAL_TOKEN_FILE", c.file.c_str(), 1);
    if (c.env.empty())
      ::unsetenv("KEST_PORTAL_TOKEN");
    else
      ::setenv("KEST_PORTAL_TOKEN", c.env.c_str(), 1);
    std::u16string token = u"unchanged";
    EXPECT_EQ(Token(kest::test::U16(std::string(kPortal)), &token), c.hr);
    EXPECT_EQ(token, c.token);
  }
}

TEST_F(PortalSignIn, TheTokenIsHandedOutForThePortalsOriginOnly) {
  ::setenv("KEST_PORTAL_TOKEN", "secret-token", 1);
  struct Case {
    std::u16string portal;
    HRESULT hr;
    std::u16string token;
  } cases[] = {
      {u"http://127.0.0.1:45678/portal/", win::S_OK, u"secret-token"},
      {u"http://127.0.0.1:45678/elsewhere/on/the/same/origin", win::S_OK, u"secret-token"},
      {u"HTTP://127.0.0.1:45678/portal/", win::S_OK, u"secret-token"},
      {u"http://127.0.0.1:45679/portal/", win::S_OK, u""},
      {u"https://127.0.0.1:45678/portal/", win::S_OK, u""},
      {u"http://127.0.0.2:45678/portal/", win::S_OK, u""},
      {u"http://127.0.0.1:45678@evil.example/portal/", win::S_OK, u""},
      {u"", win::S_OK, u""},
      {u"ftp://127.0.0.1:45678/portal/", win::E_INVALIDARG, u""},
      {u"portal/", win::E_INVALIDARG, u""},
  };
  for (const Case& c : cases) {
    std::u16string token;
    EXPECT_EQ(Token(c.portal, &token), c.hr) << std::string(c.portal.begin(), c.portal.end());
    EXPECT_EQ(token, c.token) << std::string(c.portal.begin(), c.portal.end());
  }
  // Nobody signed in: no user name, no token.
  ::unsetenv("KEST_PORTAL_USER");
  std::u16string token;
  EXPECT_EQ(Token(u"http://127.0.0.1:45678/portal/", &token), win::S_OK);
  EXPECT_EQ(token, u"");
}

TEST_F(PortalSignIn, AUrlMapsToThePortalOfItsOrigin) {
  ComPtr<host::IPortalAddress> address = connection.As<host::IPortalAddress>();
  ASSERT_TRUE(address);
  struct Case {
    std::u16string url;
    HRESULT hr;
    std::u16string portal;
  } cases[] = {
      {u"http://127.0.0.1:45678/portal/sharing/rest/content/items/x/data", win::S_OK, u"http://127.0.0.1:45678/portal/"},
      {u"http://127.0.0.1:45678/other?token=abc", win::S_OK, u"http://127.0.0.1:45678/portal/"},
      {u"http://127.0.0.1:45679/portal/x", win::S_FALSE, u""},
      {u"https://127.0.0.1:45678/portal/x", win::S_FALSE, u""},
      {u"file://server/share/x.ppkx", win::E_INVALIDARG, u""},
      {u"C:\\packages\\x.ppkx", win::E_INVALIDARG, u""},
  };
  for (const Case& c : cases) {
    Bstr url(c.url), portal;
    EXPECT_EQ(address->GetPortalForUrl(url.b, &portal.b), c.hr);
    EXPECT_EQ(portal.str(), c.portal);
  }
}

TEST_F(PortalSignIn, TheSignInObjectNamesTheActivePortalAndItsUser) {
  ::setenv("KEST_PORTAL_TOKEN", "secret-token", 1);
  Bstr active;
  EXPECT_EQ(signIn->GetActivePortalUrl(&active.b), win::S_OK);
  EXPECT_EQ(active.str(), u"http://127.0.0.1:45678/portal/");

  struct Case {
    std::u16string portal;
    HRESULT hr;
    std::u16string user;
  } cases[] = {
      {u"", win::S_OK, u"Alice"},
      {u"http://127.0.0.1:45678/portal/", win::S_OK, u"Alice"},
      {u"http://127.0.0.1:45678/other/", win::S_OK, u"Alice"},
      {u"http://127.0.0.1:1/portal/", win::S_FALSE, u""},
      {u"http://127.0.0.1:45678/portal", win::E_INVALIDARG, u""},  // no trailing separator
  };
  for (const Case& c : cases) {
    Bstr portal(c.portal), user, text;
    EXPECT_EQ(signIn->GetSignedInUser(c.portal.empty() ? nullptr : portal.b, &user.b, &text.b), c.hr);
    EXPECT_EQ(user.str(), c.user);
    if (c.hr == win::S_OK) {
      EXPECT_NE(text.str().find(u"Alice"), std::u16string::npos);
      EXPECT_EQ(text.str().find(u"secret-token"), std::u16string::npos);
    } else {
      EXPECT_EQ(text.str(), u"");
    }
  }

  // Not signed in without a token; a refused token file is an error, not a quiet sign-out.
  ::unsetenv("KEST_PORTAL_TOKEN");
  Bstr user, text;
  EXPECT_EQ(signIn->GetSignedInUser(nullptr, &user.b, &text.b), win::S_FALSE);
  ::setenv("KEST_PORTAL_TOKEN_FILE", TokenFile("t", 0644).c_str(), 1);
  Bstr refusedUser, refusedText;
  EXPECT_EQ(signIn->GetSignedInUser(nullptr, &refusedUser.b, &refusedText.b), win::E_ACCESSDENIED);

  // A portal setting that is no base URL names no portal.
  for (const char* setting : {"http://127.0.0.1:45678/portal", "ftp://127.0.0.1/portal/", "", "portal/"}) {
    ::setenv("KEST_PORTAL_URL", setting, 1);
    Bstr url;
    EXPECT_EQ(signIn->GetActivePortalUrl(&url.b), win::S_FALSE) << setting;
    EXPECT_EQ(url.str(), u"");
  }
}

TEST_F(PortalSignIn, NoRecordHoldsTheToken) {
  ::setenv("KEST_PORTAL_TOKEN", "secret-token", 1);
  host::portal::ClearRecordedPortalCalls();
  std::u16string token;
  ASSERT_EQ(Token(u"http://127.0.0.1:45678/portal/", &token), win::S_OK);
  Bstr user, text;
  ASSERT_EQ(signIn->GetSignedInUser(nullptr, &user.b, &text.b), win::S_OK);
  auto calls = host::portal::RecordedPortalCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls)
    for (const auto& [name, value] : call.arguments) EXPECT_EQ(value.find(u"secret-token"), std::u16string::npos) << name;
}

}  // namespace
