/*
 * Connects the library to the loader and to COM: attach and detach, class objects, the unload
 * check, the version and registration. The entry points work from one class table, which attach
 * hands to the module and the two kest registration functions walk themselves. Exceptions raised
 * while making class objects or registering are caught here and become HRESULTs, because none may
 * cross the C boundary.
 */
#include "module/Frame.h"

#include <new>

#include "engine/Bundlewright.h"
#include "module/Module.h"
#include "module/Registration.h"
#include "platform/com.h"
#include "platform/hresult.h"
#include "platform/system.h"
#include "reader/PackageHelperX.h"
#include "schema/FeatureDefinitionPackageManagerX.h"

namespace kest {
namespace {

// Constant-initialised: the table is complete before any code of the library runs.
constinit win::atl::ObjectMapEntry g_classes[] = {
    Bundlewright::MapEntry(),
    FeatureDefinitionPackageManagerX::MapEntry(),
    PackageHelperX::MapEntry(),
};

win::HRESULT RegisterCategories(const win::atl::ObjectMapEntry& e) {
  if (!e.GetCategoryMap) return win::S_OK;
  // The map is a list of pointers ended by NULL. ComClass returns no map at all, which the loop
  // condition also accepts.
  const win::CATID* const* categories = e.GetCategoryMap();
  for (; categories && *categories; ++categories) {
    win::HRESULT hr = RegisterImplementedCategory(*e.clsid, **categories);
    if (win::FAILED(hr)) return hr;
  }
  return win::S_OK;
}

void UnregisterCategories(const win::atl::ObjectMapEntry& e) {
  if (!e.GetCategoryMap) return;
  const win::CATID* const* categories = e.GetCategoryMap();
  // Leaves before the category manager is created, so a class without categories needs no COM call
  // here.
  if (!categories || !*categories) return;
  win::ComPtr<win::ICatRegister> manager;
  if (win::FAILED(win::CoCreate(win::CLSID_StdComponentCategoriesMgr, &manager))) return;
  for (; *categories; ++categories) {
    // A local copy, because the manager takes a pointer to a modifiable id.
    win::CATID id = **categories;
    manager->UnRegisterClassImplCategories(*e.clsid, 1, &id);
  }
}

}  // namespace

std::span<win::atl::ObjectMapEntry> ClassTable() { return g_classes; }

}  // namespace kest

extern "C" {

KEST_MODULE_API win::BOOL DllMain(win::HINSTANCE instance, win::DWORD reason, void*) {
  try {
    if (reason == win::DLL_PROCESS_ATTACH)
      kest::TheModule().ProcessAttach(kest::ClassTable(), instance);
    else if (reason == win::DLL_PROCESS_DETACH)
      kest::TheModule().ProcessDetach();
  } catch (...) {
    // The loader is not told: a library without its language texts still works.
  }
  return win::TRUE;
}

KEST_MODULE_API win::HRESULT DllGetClassObject(win::REFCLSID clsid, win::REFIID iid, void** out) {
  try {
    return kest::TheModule().GetClassObject(clsid, iid, out);
  } catch (const std::bad_alloc&) {
    return win::E_OUTOFMEMORY;
  } catch (...) {
    return win::E_UNEXPECTED;
  }
}

KEST_MODULE_API win::HRESULT DllCanUnloadNow() {
  return kest::TheModule().GetLockCount() == 0 ? win::S_OK : win::S_FALSE;
}

KEST_MODULE_API win::HRESULT DllGetVersion(win::DLLVERSIONINFO* info) {
  // The caller fills in cbSize beforehand. A larger structure that begins with the same fields
  // passes too, and only those fields are written.
  if (!info || info->cbSize < sizeof(win::DLLVERSIONINFO)) return win::E_INVALIDARG;
  info->dwMajorVersion = KEST_VERSION_MAJOR;
  info->dwMinorVersion = KEST_VERSION_MINOR;
  info->dwBuildNumber = KEST_VERSION_PATCH;
  info->dwPlatformID = 2;  // the platform code of Windows NT and its successors
  return win::S_OK;
}

KEST_MODULE_API win::HRESULT kestDllRegisterServer() {
  try {
    for (win::atl::ObjectMapEntry& e : kest::ClassTable()) {
      win::HRESULT hr = e.UpdateRegistry(win::TRUE);
      // Nothing is rolled back: classes registered before the failure stay registered until
      // kestDllUnregisterServer removes them.
      if (win::FAILED(hr)) return hr;
      hr = kest::RegisterCategories(e);
      if (win::FAILED(hr)) return hr;
    }
    return win::S_OK;
  } catch (...) {
    return win::E_OUTOFMEMORY;
  }
}

KEST_MODULE_API win::HRESULT kestDllUnregisterServer() {
  // Every class is tried, whatever happened to the ones before it.
  win::HRESULT result = win::S_OK;
  for (win::atl::ObjectMapEntry& e : kest::ClassTable()) {
    try {
      // Runs in the reverse order of registration: categories first, then the class's own entry.
      // It returns nothing, so a category that cannot be removed does not change the result unless
      // an exception is thrown.
      kest::UnregisterCategories(e);
      if (win::FAILED(e.UpdateRegistry(win::FALSE))) result = win::E_FAIL;
    } catch (...) {
      result = win::E_FAIL;
    }
  }
  return result;
}

// The standard names succeed without touching the registry; the real work is done only under the
// kest names above.
KEST_MODULE_API win::HRESULT DllRegisterServer() { return win::S_OK; }
KEST_MODULE_API win::HRESULT DllUnregisterServer() { return win::S_OK; }

}  // extern "C"
