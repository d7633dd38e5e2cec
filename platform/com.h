#pragma once

// The COM runtime stand-in: task memory, GUID text, creation by class id (classes registered
// at run time by the host, and in-process servers found in HKCR\CLSID\{...}\InprocServer32),
// ProgID lookup and the component category manager.

#include "platform/export.h"
#include "platform/unknown.h"

namespace win {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_ALL = 0x17;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// Task memory (ProgIDs and other texts handed out by the runtime).
KEST_PLATFORM_API void* CoTaskMemAlloc(SIZE_T bytes);
KEST_PLATFORM_API void* CoTaskMemRealloc(void* p, SIZE_T bytes);
KEST_PLATFORM_API void CoTaskMemFree(void* p);

// Initialisation is accepted and does nothing; the runtime is ready when the library loads.
// CoUninitialize releases the calling thread's error object (platform/errorinfo.h).
KEST_PLATFORM_API HRESULT CoInitialize(void* reserved);
KEST_PLATFORM_API HRESULT CoInitializeEx(void* reserved, DWORD flags);
KEST_PLATFORM_API void CoUninitialize();

KEST_PLATFORM_API HRESULT CoCreateGuid(GUID* out);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case; returns characters written with the
// NUL (39), or 0 when cch is too small.
KEST_PLATFORM_API int StringFromGUID2(REFGUID guid, LPOLESTR out, int cch);
KEST_PLATFORM_API HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out);  // CoTaskMem text
KEST_PLATFORM_API HRESULT StringFromIID(REFIID iid, LPOLESTR* out);
// Accepts the braced form in either case; CO_E_CLASSSTRING for anything else.
KEST_PLATFORM_API HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out);
KEST_PLATFORM_API HRESULT IIDFromString(LPCOLESTR text, IID* out);

// Run-time registration of a class object (the host registers its classes this way).
// The runtime keeps one reference to the factory until revoked. When a class id is registered
// more than once, the latest registration answers; revoking it uncovers the one before.
KEST_PLATFORM_API HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                                                DWORD* cookie);
KEST_PLATFORM_API HRESULT CoRevokeClassObject(DWORD cookie);

// Run-time registered classes first; then HKCR\CLSID\{clsid}\InprocServer32 (the library is
// loaded once and its DllGetClassObject asked). REGDB_E_CLASSNOTREG when neither knows the class.
// A class id failed by hooks::FailClassCreation fails before anything is looked up or loaded.
// The runtime's own registry reads and writes do not pass through the registry's test hooks.
KEST_PLATFORM_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid, void** out);
KEST_PLATFORM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);

template <class I>
HRESULT CoCreate(REFCLSID clsid, ComPtr<I>* out, DWORD context = CLSCTX_ALL) {
  return CoCreateInstance(clsid, nullptr, context, uuidof<I>(), out->put_void());
}

// Asks every library loaded by the runtime whether it can unload (DllCanUnloadNow) and unloads
// those that answer S_OK.
KEST_PLATFORM_API void CoFreeUnusedLibraries();

// HKCR\ProgID\CLSID and HKCR\CLSID\{clsid}\ProgID. REGDB_E_CLASSNOTREG when missing;
// CO_E_CLASSSTRING for a registered text that is no class id, and for a ProgID that is empty or
// holds a "\" (it would name some other key).
KEST_PLATFORM_API HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* out);
KEST_PLATFORM_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* out);  // CoTaskMem text

// ---- component categories ----------------------------------------------------------------
struct CATEGORYINFO {
  CATID catid;
  DWORD lcid;
  OLECHAR szDescription[128];
};

struct ICatRegister : IUnknown {
  KEST_IID(0x0002E012, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
  virtual HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) = 0;
  virtual HRESULT UnRegisterCategories(ULONG count, CATID* ids) = 0;
  virtual HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
  virtual HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
  virtual HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
  virtual HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
};
inline constexpr const GUID& IID_ICatRegister = ICatRegister::kIID;

// The standard component category manager; the runtime answers it itself. It writes
// HKCR\CLSID\{clsid}\Implemented Categories\{catid} (and Required Categories).
inline constexpr GUID CLSID_StdComponentCategoriesMgr{
    0x0002E005, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID CATID_Programmable{
    0x40FC6ED5, 0x2438, 0x11CF, {0xA3, 0xDB, 0x08, 0x00, 0x36, 0xF1, 0x25, 0x02}};

// Signatures of a server library's exports.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT (*)();

// A library's version, as its DllGetVersion export reports it (cbSize set by the caller).
struct DLLVERSIONINFO {
  DWORD cbSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformID;
};
using DllGetVersionFn = HRESULT (*)(DLLVERSIONINFO*);

}  // namespace win
