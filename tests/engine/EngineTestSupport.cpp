/*
 * Implements the shared fixtures of the engine tests: a packaging object owned through one COM
 * reference, a tracker wired to its progressor, and writers for per-user settings. The typed
 * setting writers go through SetUserValue, which creates the redirected key if needed.
 */
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include "host/com/Object.h"
#include "module/Registry.h"
#include "platform/registry.h"
#include "tests/support/TestEnv.h"

namespace kest::engine_test {

// An ATL object starts with a count of zero, so this AddRef makes the one reference that the
// destructor releases.
Object::Object() : p_(new win::atl::ComObject<Bundlewright>()) { p_->AddRef(); }
Object::~Object() { p_->Release(); }

Tracker::Tracker() {
  tracker = host::MakeObject<host::CancelTracker>();
  progressor = host::MakeObject<host::StepProgressor>();
  tracker->putref_Progressor(progressor.get());
}

void SetUserValue(const char16_t* key, const char16_t* name, win::DWORD type, const void* data, win::DWORD bytes) {
  win::HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyRedirected(win::HKEY_CURRENT_USER, key, 0, nullptr, 0, win::KEY_WRITE, nullptr, &k, nullptr),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::RegSetValueExW(k, name, 0, type, static_cast<const win::BYTE*>(data), bytes), win::ERROR_SUCCESS);
  win::RegCloseKey(k);
}

void SetUserDword(const char16_t* key, const char16_t* name, win::DWORD value) {
  SetUserValue(key, name, win::REG_DWORD, &value, sizeof(value));
}

// The size is in bytes and includes the terminating null: six characters give (6 + 1) * 2 = 14.
void SetUserText(const char16_t* key, const char16_t* name, win::DWORD type, const std::u16string& text) {
  SetUserValue(key, name, type, text.c_str(), static_cast<win::DWORD>((text.size() + 1) * sizeof(char16_t)));
}

std::u16string U16(const fs::path& path) { return test::U16(path); }

}  // namespace kest::engine_test

void host::PrintTo(const String& text, std::ostream* out) { *out << '"' << text.ToUtf8() << '"'; }
