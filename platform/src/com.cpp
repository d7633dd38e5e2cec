// The COM runtime: the class table of run-time registered class objects, in-process servers
// found through HKCR\CLSID\{clsid}\InprocServer32, ProgID lookup and the component category
// manager.
//
// Locking: one mutex guards the class table and the list of loaded servers. No foreign code
// runs under it except a server's DllCanUnloadNow (which must only read its lock count): loading
// a library runs its constructors, which may register classes (and so take the mutex), and a
// factory's QueryInterface or DllGetClassObject may create further objects. A server is pinned
// while its DllGetClassObject runs outside the mutex so that CoFreeUnusedLibraries on another
// thread cannot unload it underneath.

#include "platform/com.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/src/errorinfo_internal.h"
#include "platform/src/hooks_internal.h"
#include "platform/src/registry_direct.h"
#include "platform/system.h"
#include "platform/text.h"

namespace win {
namespace {

// The runtime's own registry work is not the caller's: it bypasses the registry's test hooks.
namespace reg = registry::direct;

struct ClassEntry {
  DWORD cookie;
  CLSID clsid;
  IUnknown* factory;  // one reference, held until revoked
  DWORD context;
};

struct Server {
  std::u16string path;
  HMODULE module;
  DllGetClassObjectFn getClassObject;
  DllCanUnloadNowFn canUnloadNow;  // null: the library stays loaded
  int pins = 0;                    // calls into DllGetClassObject in progress
};

struct Runtime {
  std::mutex mutex;
  std::vector<ClassEntry> classes;  // the latest registration of a class id wins
  DWORD nextCookie = 1;
  std::list<Server> servers;  // std::list: a pinned entry must not move
};

Runtime& runtime() {
  // Never destroyed: class objects and libraries are not released at exit, when their code
  // may already be gone.
  static Runtime* r = new Runtime;
  return *r;
}

std::u16string GuidText(REFGUID guid) {
  char16_t buffer[40] = {};
  if (StringFromGUID2(guid, buffer, 40) == 0) return std::u16string();
  return buffer;
}

// The default value of HKCR\<path> as text (REG_SZ or REG_EXPAND_SZ, taken as stored).
// ERROR_FILE_NOT_FOUND when the key or value is missing, ERROR_INVALID_DATA for another type.
LSTATUS ReadDefaultText(const std::u16string& path, std::u16string* out) {
  HKEY key = nullptr;
  LSTATUS status = reg::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (status != 0) return status;
  DWORD type = 0, bytes = 0;
  status = reg::RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &bytes);
  std::vector<BYTE> data;
  // The value may grow between the two calls (another process writing): ask again.
  for (int attempt = 0; status == 0 && attempt < 4; ++attempt) {
    data.resize(bytes);
    status = reg::RegQueryValueExW(key, nullptr, nullptr, &type, data.data(), &bytes);
    if (status != static_cast<LSTATUS>(ERROR_MORE_DATA)) break;
  }
  reg::RegCloseKey(key);
  if (status != 0) return status;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return static_cast<LSTATUS>(ERROR_INVALID_DATA);
  data.resize(bytes);
  out->clear();
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == u'\0') break;  // the text ends at its first NUL
    *out += c;
  }
  return 0;
}

HRESULT RegistryFailure(LSTATUS status) {
  return status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) || status == static_cast<LSTATUS>(ERROR_INVALID_DATA)
             ? REGDB_E_CLASSNOTREG
             : REGDB_E_READREGDB;
}

// ---- the component category manager --------------------------------------------------------

std::u16string ClassKey(REFCLSID clsid) { return u"CLSID\\" + GuidText(clsid); }
std::u16string CategoryKey(REFGUID catid) { return u"Component Categories\\" + GuidText(catid); }

HRESULT CreateKey(const std::u16string& path, HKEY* out) {
  LSTATUS status =
      reg::RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, out, nullptr);
  return status == 0 ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Deletes HKCR\<path> when it has neither subkeys nor values.
void DeleteIfEmpty(const std::u16string& path) {
  HKEY key = nullptr;
  if (reg::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != 0) return;
  DWORD subKeys = 0, values = 0;
  LSTATUS status = reg::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                         nullptr, nullptr, nullptr);
  reg::RegCloseKey(key);
  if (status == 0 && subKeys == 0 && values == 0) reg::RegDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
}

class CategoryManager final : public ICatRegister {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_ICatRegister) return E_NOINTERFACE;
    *out = static_cast<ICatRegister*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) override {
    if (count && !infos) return E_INVALIDARG;
    try {
      for (ULONG i = 0; i < count; ++i) {
        HKEY key = nullptr;
        HRESULT hr = CreateKey(CategoryKey(infos[i].catid), &key);
        if (FAILED(hr)) return hr;
        // The description is named by its locale id in hexadecimal ("409"); the buffer's
        // 128 characters bound it even without a NUL.
        size_t length = 0;
        while (length < 128 && infos[i].szDescription[length]) ++length;
        std::u16string text(infos[i].szDescription, length);
        std::u16string name = Format(u"%x", infos[i].lcid);
        LSTATUS status = reg::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                             static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
        reg::RegCloseKey(key);
        if (status != 0) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
      }
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT UnRegisterCategories(ULONG count, CATID* ids) override {
    if (count && !ids) return E_INVALIDARG;
    try {
      for (ULONG i = 0; i < count; ++i) {
        LSTATUS status = reg::RegDeleteTreeW(HKEY_CLASSES_ROOT, CategoryKey(ids[i]).c_str());
        if (status != 0 && status != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
          return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
      }
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* ids) override {
    return RegisterClassCategories(clsid, u"Implemented Categories", count, ids);
  }
  HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* ids) override {
    return UnregisterClassCategories(clsid, u"Implemented Categories", count, ids);
  }
  HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* ids) override {
    return RegisterClassCategories(clsid, u"Required Categories", count, ids);
  }
  HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* ids) override {
    return UnregisterClassCategories(clsid, u"Required Categories", count, ids);
  }

 private:
  ~CategoryManager() = default;

  // HKCR\CLSID\{clsid}\<list>\{catid}: a key with no values per category.
  static HRESULT RegisterClassCategories(REFCLSID clsid, const char16_t* list, ULONG count, CATID* ids) {
    if (count && !ids) return E_INVALIDARG;
    try {
      for (ULONG i = 0; i < count; ++i) {
        HKEY key = nullptr;
        HRESULT hr = CreateKey(ClassKey(clsid) + u"\\" + list + u"\\" + GuidText(ids[i]), &key);
        if (FAILED(hr)) return hr;
        reg::RegCloseKey(key);
      }
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  // Removes the categories, and the list key once it is empty.
  static HRESULT UnregisterClassCategories(REFCLSID clsid, const char16_t* list, ULONG count, CATID* ids) {
    if (count && !ids) return E_INVALIDARG;
    try {
      std::u16string listKey = ClassKey(clsid) + u"\\" + list;
      for (ULONG i = 0; i < count; ++i) {
        LSTATUS status = reg::RegDeleteTreeW(HKEY_CLASSES_ROOT, (listKey + u"\\" + GuidText(ids[i])).c_str());
        if (status != 0 && status != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
          return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
      }
      DeleteIfEmpty(listKey);
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  std::atomic<ULONG> refs_{1};
};

// The class object of the built-in classes; it lives as long as the process.
class CategoryManagerFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* manager = new (std::nothrow) CategoryManager;
    if (!manager) return E_OUTOFMEMORY;
    HRESULT hr = manager->QueryInterface(iid, out);
    manager->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

IClassFactory* BuiltInFactory(REFCLSID clsid) {
  static CategoryManagerFactory* categories = new CategoryManagerFactory;
  if (clsid == CLSID_StdComponentCategoriesMgr) return categories;
  return nullptr;
}

// ---- in-process servers ----------------------------------------------------------------------

// Finds or loads the server library of a class and pins it; the caller unpins.
HRESULT PinServer(const std::u16string& path, Server** out) {
  Runtime& rt = runtime();
  {
    std::lock_guard<std::mutex> lock(rt.mutex);
    for (auto& server : rt.servers) {
      if (server.path == path) {
        ++server.pins;
        *out = &server;
        return S_OK;
      }
    }
  }
  // Loaded without the mutex: the library's constructors may register classes.
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) {
    DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : CO_E_DLLNOTFOUND;
  }
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  if (!getClassObject) {
    FreeLibrary(module);
    return CO_E_ERRORINDLL;
  }
  auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(module, "DllCanUnloadNow"));
  bool duplicate = false;
  {
    std::lock_guard<std::mutex> lock(rt.mutex);
    // Another thread, or another path naming the same file, may have loaded it meanwhile.
    Server* found = nullptr;
    for (auto& server : rt.servers) {
      if (server.module == module) {
        found = &server;
        break;
      }
    }
    if (found) {
      duplicate = true;
    } else {
      rt.servers.push_back(Server{path, module, getClassObject, canUnloadNow, 0});
      found = &rt.servers.back();
    }
    ++found->pins;
    *out = found;
  }
  if (duplicate) FreeLibrary(module);  // drops only this call's extra load count
  return S_OK;
}

void UnpinServer(Server* server) {
  std::lock_guard<std::mutex> lock(runtime().mutex);
  --server->pins;
}

HRESULT ServerClassObject(REFCLSID clsid, REFIID iid, void** out) {
  std::u16string clsidText = GuidText(clsid);
  if (clsidText.empty()) return E_UNEXPECTED;
  std::u16string path;
  LSTATUS status = ReadDefaultText(u"CLSID\\" + clsidText + u"\\InprocServer32", &path);
  if (status != 0) return RegistryFailure(status);
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  Server* server = nullptr;
  HRESULT hr = PinServer(path, &server);
  if (FAILED(hr)) return hr;
  try {
    hr = server->getClassObject(clsid, iid, out);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  UnpinServer(server);
  return hr;
}

}  // namespace

// ---- initialisation ------------------------------------------------------------------------

HRESULT CoInitialize(void*) { return S_OK; }
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() { detail::ReleaseThreadErrorInfo(); }

// ---- the class table -----------------------------------------------------------------------

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD /*flags*/, DWORD* cookie) {
  if (cookie) *cookie = 0;
  if (!factory || !cookie) return E_INVALIDARG;
  try {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.classes.reserve(rt.classes.size() + 1);  // nothing below may throw after the AddRef
    factory->AddRef();
    DWORD id = rt.nextCookie++;
    rt.classes.push_back(ClassEntry{id, clsid, factory, context});
    *cookie = id;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  IUnknown* factory = nullptr;
  {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    auto it =
        std::find_if(rt.classes.begin(), rt.classes.end(), [&](const ClassEntry& e) { return e.cookie == cookie; });
    if (it == rt.classes.end()) return E_INVALIDARG;
    factory = it->factory;
    rt.classes.erase(it);
  }
  factory->Release();  // outside the mutex: the last release may run any code
  return S_OK;
}

// ---- creation ------------------------------------------------------------------------------

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* /*serverInfo*/, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    HRESULT refused = hooks::ClassCreationFailure(clsid);
    if (refused != 0) return refused;

    ComPtr<IUnknown> registered;
    {
      Runtime& rt = runtime();
      std::lock_guard<std::mutex> lock(rt.mutex);
      for (auto it = rt.classes.rbegin(); it != rt.classes.rend(); ++it) {
        if (it->clsid == clsid && (it->context & context)) {
          registered = ComPtr<IUnknown>(it->factory);
          break;
        }
      }
    }
    if (registered) return registered->QueryInterface(iid, out);

    if (IClassFactory* builtIn = BuiltInFactory(clsid)) return builtIn->QueryInterface(iid, out);

    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    return ServerClassObject(clsid, iid, out);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.put_void());
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  // Whether the class can be aggregated, and COM's rule that an aggregated creation asks for
  // IUnknown, are the factory's to apply.
  try {
    hr = factory->CreateInstance(outer, iid, out);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

void CoFreeUnusedLibraries() {
  std::vector<HMODULE> unload;
  {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    for (auto it = rt.servers.begin(); it != rt.servers.end();) {
      // Asked under the mutex so that no new class object can be handed out between the
      // answer and the unload.
      if (it->pins == 0 && it->canUnloadNow && it->canUnloadNow() == S_OK) {
        unload.push_back(it->module);
        it = rt.servers.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the mutex: unloading runs the library's destructors. A request that arrives
  // meanwhile loads the library anew, which keeps it mapped.
  for (HMODULE module : unload) FreeLibrary(module);
}

// ---- ProgIDs -------------------------------------------------------------------------------

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* out) {
  if (!progId || !out) return E_INVALIDARG;
  *out = CLSID_NULL;
  try {
    std::u16string id(progId);
    // A ProgID is one key name: a separator would reach some other key of HKCR.
    if (id.empty() || id.find(u'\\') != std::u16string::npos) return CO_E_CLASSSTRING;
    std::u16string text;
    LSTATUS status = ReadDefaultText(id + u"\\CLSID", &text);
    if (status != 0) return RegistryFailure(status);
    CLSID clsid{};
    if (FAILED(CLSIDFromString(text.c_str(), &clsid))) return CO_E_CLASSSTRING;
    *out = clsid;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  try {
    std::u16string clsidText = GuidText(clsid);
    if (clsidText.empty()) return E_UNEXPECTED;
    std::u16string progId;
    LSTATUS status = ReadDefaultText(u"CLSID\\" + clsidText + u"\\ProgID", &progId);
    if (status != 0) return RegistryFailure(status);
    auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((progId.size() + 1) * sizeof(OLECHAR)));
    if (!text) return E_OUTOFMEMORY;
    std::copy(progId.begin(), progId.end(), text);
    text[progId.size()] = u'\0';
    *out = text;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace win
