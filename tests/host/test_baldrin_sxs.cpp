// The installation record from the settings, and registry opens without redirection.

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/baldrin/KESTSxS.h"
#include "platform/registry.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

using host::KESTNoSxS;
using host::KESTSxS;

namespace {

// Feeds the installation record and the registry wrapper from environment variables and a fresh
// test registry. A null value removes the variable. Changes outlast the test that made them, so a
// test that depends on a variable sets it first.
void Set(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

}  // namespace

TEST(BaldrinSxS, InstallationComesFromTheSettingsOnEveryCall) {
  Set("KEST_INSTALL_NAME", nullptr);
  Set("KEST_INSTALL_VERSION", nullptr);
  // Name and version start with text to show that unset variables overwrite them with empty
  // strings; location is filled in regardless.
  KESTSxS::Installation none{u"x", u"y", u""};
  ASSERT_TRUE(KESTSxS::GetCurrentInstallation(&none));
  EXPECT_EQ(none.name, u"");
  EXPECT_EQ(none.version, u"");
  EXPECT_FALSE(none.location.empty());

  Set("KEST_INSTALL_NAME", "Terrix");
  Set("KEST_INSTALL_VERSION", "3.7");
  KESTSxS::Installation set;
  ASSERT_TRUE(KESTSxS::GetCurrentInstallation(&set));
  EXPECT_EQ(set.name, u"Terrix");
  EXPECT_EQ(set.version, u"3.7");

  EXPECT_FALSE(KESTSxS::GetCurrentInstallation(nullptr));
}

TEST(BaldrinSxS, VersionedKeysOnlyForOne) {
  struct Case {
    const char* value;
    bool versioned;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"true", false}, {"11", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Set("KEST_INSTALL_VERSIONED_KEYS", c.value);
    // The whole value must be "1": "11" begins with it and still counts as off.
    EXPECT_EQ(KESTSxS::InstallUsesVersionedRegKeys(), c.versioned);
  }
}

TEST(BaldrinSxS, NoSxSOpensTheKeyAsWritten) {
  kest::test::UseFreshRegistry();
  // With a name and versioned keys both set, a redirecting open would look under R1 and miss the
  // key created below.
  Set("KEST_INSTALL_NAME", "R1");
  Set("KEST_INSTALL_VERSIONED_KEYS", "1");
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Terrix File Handler\\Settings", 0, nullptr,
                                 0, win::KEY_READ | win::KEY_WRITE, nullptr, &key, nullptr),
            0);
  win::RegCloseKey(key);

  key = nullptr;
  EXPECT_EQ(KESTNoSxS::KEST_RegOpenKeyExW(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Terrix File Handler\\Settings", 0,
                                          win::KEY_READ, &key),
            0);
  ASSERT_NE(key, nullptr);
  win::RegCloseKey(key);

  // Nothing exists under the installation's own key, and no redirected path is tried.
  EXPECT_EQ(KESTNoSxS::KEST_RegOpenKeyExW(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\R1\\Terrix File Handler\\Settings",
                                          0, win::KEY_READ, &key),
            static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND));
}

TEST(BaldrinSxS, NoSxSPassesTheRegistryFailureOn) {
  kest::test::UseFreshRegistry();
  // Access denied differs from the not-found code of a missing key, so the wrapper cannot pass by
  // returning a fixed error.
  win::hooks::FailNthCall("RegOpenKeyExW", 1, win::ERROR_ACCESS_DENIED);
  win::HKEY key = nullptr;
  EXPECT_EQ(KESTNoSxS::KEST_RegOpenKeyExW(win::HKEY_CURRENT_USER, u"SOFTWARE", 0, win::KEY_READ, &key),
            static_cast<win::LSTATUS>(win::ERROR_ACCESS_DENIED));
  // The check above does not end the test when it fails, so the hooks are cleared either way.
  win::hooks::ResetAll();
}
