#pragma once

// The library's entry points (C linkage; the only symbols the library exports) and its class
// table, in the order of registration: Bundlewright, FeatureDefinitionPackageManagerX,
// PackageHelperX.

#include <span>

#include "module/Export.h"
#include "platform/atl.h"
#include "platform/types.h"

extern "C" {
// Process attach and detach (run by the library itself at load and unload); always TRUE.
KEST_MODULE_API win::BOOL DllMain(win::HINSTANCE instance, win::DWORD reason, void* reserved);
// E_POINTER for a NULL out; CLASS_E_CLASSNOTAVAILABLE (and NULL) for a class not in the table.
KEST_MODULE_API win::HRESULT DllGetClassObject(win::REFCLSID clsid, win::REFIID iid, void** out);
// S_OK when nothing holds the library (no object, enumerator, class object reference or server
// lock), else S_FALSE.
KEST_MODULE_API win::HRESULT DllCanUnloadNow();
// Registers the classes in table order; the first failure stops it and is returned.
KEST_MODULE_API win::HRESULT kestDllRegisterServer();
// Unregisters every class; E_FAIL when any of them could not be removed.
KEST_MODULE_API win::HRESULT kestDllUnregisterServer();
// Write nothing; S_OK.
KEST_MODULE_API win::HRESULT DllRegisterServer();
KEST_MODULE_API win::HRESULT DllUnregisterServer();
}

namespace kest {
// The class table.
std::span<win::atl::ObjectMapEntry> ClassTable();
}  // namespace kest
