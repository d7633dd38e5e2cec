#pragma once

// The per-user settings of the packager: REG_DWORD values under HKEY_CURRENT_USER. A missing
// key or value, or a value of another type, counts as missing and is never an error.

#include <optional>

#include "platform/types.h"

namespace kest {

inline constexpr const char16_t* kPackagerSettingsKey = u"SOFTWARE\\KEST\\Terrix Packager\\Settings";
inline constexpr const char16_t* kProjectPackageSettingsKey = u"SOFTWARE\\KEST\\Terrix Packager\\Settings\\PPKX";
inline constexpr const char16_t* kMapPackageSettingsKey = u"SOFTWARE\\KEST\\Terrix Packager\\Settings\\MPK";
inline constexpr const char16_t* kLayerPackageSettingsKey = u"SOFTWARE\\KEST\\Terrix Packager\\Settings\\LPK";
inline constexpr const char16_t* kFileHandlerSettingsKey = u"SOFTWARE\\KEST\\Terrix File Handler\\Settings";

// The REG_DWORD value of HKEY_CURRENT_USER\keyPath, the path redirected for the installation.
std::optional<win::DWORD> ReadUserDword(const char16_t* keyPath, const char16_t* valueName);

// A packager switch: on only when the value under kPackagerSettingsKey is the DWORD 1.
bool PackagerSwitchOn(const char16_t* valueName);

}  // namespace kest
