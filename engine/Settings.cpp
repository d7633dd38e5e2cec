/*
 * Reads single DWORD settings of the current user, opening and closing the key on each call, so a
 * changed setting is seen by the next read.
 */
#include "engine/Settings.h"

#include "module/Registry.h"
#include "platform/registry.h"

namespace kest {

std::optional<win::DWORD> ReadUserDword(const char16_t* keyPath, const char16_t* valueName) {
  win::HKEY key = nullptr;
  if (RegOpenKeyRedirected(win::HKEY_CURRENT_USER, keyPath, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS || !key)
    return std::nullopt;
  win::DWORD type = 0, value = 0, bytes = sizeof(value);
  win::LSTATUS status = win::RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<win::BYTE*>(&value), &bytes);
  win::RegCloseKey(key);
  // The size check also rejects a value marked REG_DWORD that holds fewer than four bytes.
  if (status != win::ERROR_SUCCESS || type != win::REG_DWORD || bytes != sizeof(value)) return std::nullopt;
  return value;
}

bool PackagerSwitchOn(const char16_t* valueName) {
  std::optional<win::DWORD> value = ReadUserDword(kPackagerSettingsKey, valueName);
  // Any other number, such as 2, counts as off.
  return value && *value == 1;
}

}  // namespace kest
