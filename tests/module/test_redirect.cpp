// Registry-path redirection for side-by-side installations: the rewrite rule and the three key
// wrappers with their fallback from the machine-wide hive to the user's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "module/Registry.h"
#include "platform/registry.h"
#include "tests/support/TestEnv.h"

namespace {

using kest::test::U16;
using kest::test::U8;

constexpr win::LSTATUS kOk = 0;
constexpr win::LSTATUS kNotFound = 2;

// The installation record comes from these settings, read on every call.
void SetInstallation(const std::string& name, const std::string& version, bool versionedKeys) {
  ::setenv("KEST_INSTALL_NAME", name.c_str(), 1);
  ::setenv("KEST_INSTALL_VERSION", version.c_str(), 1);
  ::setenv("KEST_INSTALL_VERSIONED_KEYS", versionedKeys ? "1" : "0", 1);
}

bool KeyExists(win::HKEY root, const std::u16string& path) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(root, path.c_str(), 0, win::KEY_READ, &key) != kOk) return false;
  win::RegCloseKey(key);
  return true;
}

void CreatePlainKey(win::HKEY root, const std::u16string& path) {
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key, nullptr), kOk);
  win::RegCloseKey(key);
}

TEST(RedirectRegistryPath, RewritesPathsBelowThePrefixForTheInstallation) {
  const std::string longName(300, 'L');
  struct Case {
    const char* name;
    const char* version;
    bool versionedKeys;
    const char* source;
    std::string expected;
    bool redirected;
  } cases[] = {
      // The rule's own examples, for the suffix R1.
      {"R1", "", true, "SOFTWARE\\KEST\\Terrix Packager\\Settings", "SOFTWARE\\KEST\\R1\\Terrix Packager\\Settings", true},
      {"R1", "", true, "\\SOFTWARE\\KEST\\Settings", "\\SOFTWARE\\KEST\\R1\\Settings", true},
      {"R1", "", true, "SOFTWARE\\KEST\\R1\\Settings", "SOFTWARE\\KEST\\R1\\Settings", false},
      {"R1", "", true, "SOFTWARE\\Other", "SOFTWARE\\Other", false},
      // The prefix ignores case; the source's letters stay.
      {"R1", "", true, "software\\kest\\Settings", "software\\kest\\R1\\Settings", true},
      {"R1", "", true, "Software\\Kest\\r1\\Settings", "Software\\Kest\\r1\\Settings", false},
      // Whole components only.
      {"R1", "", true, "SOFTWARE\\KESTREL\\Settings", "SOFTWARE\\KESTREL\\Settings", false},
      {"R1", "", true, "SOFTWARE\\KEST\\R10\\x", "SOFTWARE\\KEST\\R1\\R10\\x", true},
      {"R1", "", true, "SOFTWARE\\KEST\\R1", "SOFTWARE\\KEST\\R1", false},
      {"R1", "", true, "SOFTWARE\\KEST", "SOFTWARE\\KEST\\R1", true},
      {"R1", "", true, "SOFTWARE\\KEST\\", "SOFTWARE\\KEST\\R1\\", true},
      {"R1", "", true, "SOFTWARE\\KES", "SOFTWARE\\KES", false},
      {"R1", "", true, "", "", false},
      // The suffix: the name alone with versioned keys, else the name and the version.
      {"Pro", "3.7", true, "SOFTWARE\\KEST\\Settings", "SOFTWARE\\KEST\\Pro\\Settings", true},
      {"Pro", "3.7", false, "SOFTWARE\\KEST\\Settings", "SOFTWARE\\KEST\\Pro3.7\\Settings", true},
      {"Pro", "3.7", false, "SOFTWARE\\KEST\\Pro3.7\\Settings", "SOFTWARE\\KEST\\Pro3.7\\Settings", false},
      // No installation: unchanged, but redirected.
      {"", "", false, "SOFTWARE\\KEST\\Settings", "SOFTWARE\\KEST\\Settings", true},
      {"", "", false, "SOFTWARE\\Other", "SOFTWARE\\Other", false},
      // A suffix from the settings may be long: the result is sized to fit.
      {longName.c_str(), "", true, "SOFTWARE\\KEST\\Settings", "SOFTWARE\\KEST\\" + longName + "\\Settings", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " with suffix " + c.name + c.version);
    SetInstallation(c.name, c.version, c.versionedKeys);
    std::u16string out = u"stale";
    EXPECT_EQ(kest::RedirectRegistryPath(U16(std::string(c.source)).c_str(), &out), c.redirected);
    EXPECT_EQ(U8(out), c.expected);

    // The buffer form gives the same when the buffer fits the result exactly.
    std::u16string buffer(c.expected.size() + 1, u'#');
    EXPECT_EQ(kest::RedirectRegistryPath(U16(std::string(c.source)).c_str(), buffer.data(),
                                         static_cast<int>(buffer.size())),
              c.redirected);
    EXPECT_EQ(U8(buffer.c_str()), c.expected);
  }
}

TEST(RedirectRegistryPath, NullSourceGivesAnEmptyPath) {
  SetInstallation("R1", "", true);
  std::u16string out = u"stale";
  EXPECT_FALSE(kest::RedirectRegistryPath(nullptr, &out));
  EXPECT_EQ(out, u"");
  char16_t buffer[8] = u"stale";
  EXPECT_FALSE(kest::RedirectRegistryPath(nullptr, buffer, 8));
  EXPECT_EQ(buffer[0], u'\0');
}

TEST(RedirectRegistryPath, BufferFormNeverWritesPastItsBuffer) {
  SetInstallation(std::string(300, 'S'), "", true);
  const std::u16string source = u"SOFTWARE\\KEST\\Terrix Packager\\Settings";
  const size_t needed = source.size() + 1 + 300 + 1;  // with the NUL
  for (size_t chars : {size_t{1}, source.size() + 255, needed - 1}) {
    SCOPED_TRACE(chars);
    std::u16string buffer(chars + 16, u'#');
    EXPECT_FALSE(kest::RedirectRegistryPath(source.c_str(), buffer.data(), static_cast<int>(chars)));
    EXPECT_EQ(buffer[0], u'\0');
    EXPECT_EQ(buffer.substr(chars), std::u16string(16, u'#'));
  }
  std::u16string buffer(needed, u'#');
  EXPECT_TRUE(kest::RedirectRegistryPath(source.c_str(), buffer.data(), static_cast<int>(needed)));
  EXPECT_EQ(buffer.back(), u'\0');
  EXPECT_EQ(kest::RedirectRegistryPath(source.c_str(), buffer.data(), 0), false);
}

TEST(RedirectedKeys, MachineWideKeysFallBackToTheUserHiveOnlyWhenRedirected) {
  SetInstallation("R1", "", true);
  // Present in the user's hive only, under the installation's key.
  CreatePlainKey(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\R1\\Settings");
  CreatePlainKey(win::HKEY_CURRENT_USER, u"SOFTWARE\\Other\\Settings");
  struct Case {
    win::HKEY root;
    const char16_t* path;
    win::LSTATUS expected;
  } cases[] = {
      {win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\KEST\\Settings", kOk},               // redirected: falls back
      {win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Settings", kOk},                // found where it is
      {win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\KEST\\R1\\Settings", kNotFound},     // already below: no retry
      {win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other\\Settings", kNotFound},        // outside the prefix
      {win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Missing", kNotFound},           // the user's hive: no retry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.path));
    win::HKEY key = nullptr;
    EXPECT_EQ(kest::RegOpenKeyRedirected(c.root, c.path, 0, win::KEY_READ, &key), c.expected);
    if (key) win::RegCloseKey(key);
  }

  // No installation: the path is unchanged yet counts as redirected, so it falls back too.
  SetInstallation("", "", false);
  CreatePlainKey(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Shared");
  win::HKEY key = nullptr;
  EXPECT_EQ(kest::RegOpenKeyRedirected(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\KEST\\Shared", 0, win::KEY_READ, &key),
            kOk);
  if (key) win::RegCloseKey(key);
}

TEST(RedirectedKeys, CreateIgnoresTheCallersOptionsAccessAndSecurity) {
  SetInstallation("R1", "", true);
  win::HKEY key = nullptr;
  win::SECURITY_ATTRIBUTES security{sizeof(win::SECURITY_ATTRIBUTES), nullptr, win::TRUE};
  win::DWORD disposition = 0;
  char16_t noClass[1] = {0};
  ASSERT_EQ(kest::RegCreateKeyRedirected(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Terrix Packager\\Settings", 0,
                                         noClass, 1 /* volatile */, win::KEY_QUERY_VALUE, &security, &key,
                                         &disposition),
            kOk);
  EXPECT_EQ(disposition, win::REG_CREATED_NEW_KEY);
  // Asked for read access only, the key is writable all the same.
  win::DWORD one = 1;
  EXPECT_EQ(win::RegSetValueExW(key, u"DebugLog", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&one), 4),
            kOk);
  win::RegCloseKey(key);
  EXPECT_TRUE(KeyExists(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\R1\\Terrix Packager\\Settings"));
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Terrix Packager"));

  // A long suffix from the settings reaches the registry whole.
  const std::u16string longName(300, u'L');
  SetInstallation(std::string(300, 'L'), "", true);
  ASSERT_EQ(kest::RegCreateKeyRedirected(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Settings", 0, noClass, 0,
                                         win::KEY_READ, nullptr, &key, nullptr),
            kOk);
  win::RegCloseKey(key);
  EXPECT_TRUE(KeyExists(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\" + longName + u"\\Settings"));
}

TEST(RedirectedKeys, DeleteRemovesTheRedirectedKey) {
  SetInstallation("R1", "", true);
  CreatePlainKey(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\R1\\Old");
  CreatePlainKey(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Old");
  EXPECT_EQ(kest::RegDeleteKeyRedirected(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Old"), kOk);
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\R1\\Old"));
  EXPECT_TRUE(KeyExists(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Old"));
  // Machine-wide: falls back to the user's hive.
  CreatePlainKey(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\R1\\Machine");
  EXPECT_EQ(kest::RegDeleteKeyRedirected(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\KEST\\Machine"), kOk);
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\R1\\Machine"));
}

}  // namespace
