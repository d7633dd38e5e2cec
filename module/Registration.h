#pragma once

// Self-registration of the library's COM classes under HKEY_CLASSES_ROOT, written key by key
// (there is no registration script and no type library). For a class CLASS with ProgID
// PROGID = "kestGeoprocessing.CLASS" and the versioned ProgID PROGID.1:
//   CLSID\{clsid}                            default PROGID
//   CLSID\{clsid}\InprocServer32             default the library's path, ThreadingModel "Apartment"
//   CLSID\{clsid}\VersionIndependentProgID   default PROGID
//   CLSID\{clsid}\ProgID                     default PROGID.1
//   CLSID\{clsid}\TypeLib                    default {libid}
//   CLSID\{clsid}\Implemented Categories\{CATID_Programmable}   (the category manager's)
//   PROGID          default PROGID;  PROGID\CLSID default {clsid};  PROGID\CurVer default PROGID.1
//   PROGID.1        default PROGID;  PROGID.1\CLSID default {clsid}
// Every value is REG_SZ. Every key path goes through RedirectRegistryPath.

#include <string>

#include "platform/registry.h"
#include "platform/types.h"

namespace kest {

// Characters of a GUID text with its NUL.
inline constexpr int kGuidTextChars = 39;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case into out (at least kGuidTextChars
// characters); returns the characters written without the NUL, 0 on failure.
int FormatGuid(const win::GUID& guid, char16_t* out);
std::u16string FormatGuid(const win::GUID& guid);

// Writes the keys of one class (removing an earlier registration first). false when a registry
// call, the library's path or the category registration fails; what was written stays.
bool RegisterComClass(const char16_t* className, const win::CLSID& clsid);

// Removes the keys of one class. className may carry a ProgID prefix ("kestGeoprocessing.X");
// only the text after its first point is used. The ProgID prefix comes from the registered
// ProgID; when none is registered (never registered, already gone, or a registration that
// stopped before its ProgID key) the keys are removed by their names. Keys that do not exist are
// no failure; false only when an existing key could not be removed.
bool UnregisterComClass(const char16_t* className, const win::CLSID& clsid);

// Deletes path below root with all its subkeys; false when it cannot (a missing key included).
bool RegDeleteKeyTree(win::HKEY root, const char16_t* path);
// The same with the Win32 status (ERROR_FILE_NOT_FOUND for a missing key).
win::LSTATUS DeleteKeyTree(win::HKEY root, const char16_t* path);

// Adds the class to a component category through the component category manager.
win::HRESULT RegisterImplementedCategory(const win::CLSID& clsid, const win::CATID& category);

// A class's registry hook: register (S_OK, or E_FAIL when RegisterComClass fails) or unregister
// (S_OK, or E_FAIL when UnregisterComClass fails).
win::HRESULT UpdateClassRegistration(win::BOOL doRegister, const char16_t* registrationName,
                                     const win::CLSID& clsid);

}  // namespace kest
