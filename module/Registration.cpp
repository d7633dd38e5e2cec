/*
 * Registers and unregisters COM classes by writing and deleting registry keys directly.
 * UpdateClassRegistration picks the direction. Registering builds the ProgID, clears earlier keys
 * through UnregisterComClass and then writes the set anew, stopping at the first failure.
 * Unregistering reads the ProgID stored under the class id before it deletes that key, because the
 * key names depend on it. Scoped Key objects close their handles on early returns too. The
 * category step uses CoCreateInstance, so the calling thread must have COM initialized.
 */
#include "module/Registration.h"

#include <new>
#include <string_view>
#include <vector>

#include "kestGeoprocessing.h"
#include "module/Module.h"
#include "module/Registry.h"
#include "platform/com.h"
#include "platform/hresult.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kest {
namespace {

constexpr win::LSTATUS kSuccess = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);
constexpr win::LSTATUS kNotFound = static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND);

// An open key, closed when it goes.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  win::PHKEY put() {
    // Closes a key held from earlier use first; handing out the address of a live handle would
    // leak it when the call overwrites it.
    Close();
    return &key_;
  }
  win::HKEY get() const { return key_; }
  void Close() {
    if (key_) win::RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  win::HKEY key_ = nullptr;
};

bool CreateKey(win::HKEY parent, const std::u16string& path, Key* key) {
  // The class text parameter is a non-const pointer, so an empty writable buffer is passed instead
  // of a literal.
  char16_t noClass[1] = {0};
  return RegCreateKeyRedirected(parent, path.c_str(), 0, noClass, 0, win::KEY_READ | win::KEY_WRITE, nullptr,
                                key->put(), nullptr) == kSuccess;
}

// A REG_SZ value with its terminating NUL; NULL name is the key's default value.
bool SetText(const Key& key, const char16_t* name, const std::u16string& value) {
  // The size is in bytes and counts the NUL: "Apartment" has 9 characters, so (9 + 1) * 2 = 20
  // bytes are written.
  return win::RegSetValueExW(key.get(), name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                             static_cast<win::DWORD>((value.size() + 1) * sizeof(char16_t))) == kSuccess;
}

bool CreateKeyWithDefault(win::HKEY parent, const std::u16string& path, const std::u16string& value, Key* key) {
  return CreateKey(parent, path, key) && SetText(*key, nullptr, value);
}

bool CreateKeyWithDefault(win::HKEY parent, const std::u16string& path, const std::u16string& value) {
  // For keys that need no subkeys: the handle closes on return.
  Key key;
  return CreateKeyWithDefault(parent, path, value, &key);
}

// A key that is not there has nothing to remove.
bool RemovedOrAbsent(win::LSTATUS status) { return status == kSuccess || status == kNotFound; }

// Writes the keys in four scoped blocks, so each block's handles are closed before the next
// begins. Nothing is rolled back on failure; a later RegisterComClass starts by removing what is
// left. For progId "kestGeoprocessing.X" the versioned name is "kestGeoprocessing.X.1".
bool WriteClassKeys(const std::u16string& progId, const win::CLSID& clsid) {
  const std::u16string versioned = progId + u".1";
  const std::u16string clsidText = FormatGuid(clsid);
  // An empty text would make the path just "CLSID\", so the failed conversion has to stop here,
  // before a key is touched.
  if (clsidText.empty()) return false;
  const std::u16string clsidPath = u"CLSID\\" + clsidText;

  {
    Key classKey;
    if (!CreateKeyWithDefault(win::HKEY_CLASSES_ROOT, clsidPath, progId, &classKey)) return false;
    Key server;
    if (!CreateKey(classKey.get(), u"InprocServer32", &server)) return false;
    // The whole path, however long the installation folder is.
    std::u16string libraryPath = win::ModuleFileName(TheModule().ModuleInstance());
    if (libraryPath.empty()) return false;
    if (!SetText(server, nullptr, libraryPath) || !SetText(server, u"ThreadingModel", u"Apartment")) return false;
  }
  {
    Key progKey;
    if (!CreateKeyWithDefault(win::HKEY_CLASSES_ROOT, progId, progId, &progKey)) return false;
    if (!CreateKeyWithDefault(progKey.get(), u"CLSID", clsidText)) return false;
    if (!CreateKeyWithDefault(progKey.get(), u"CurVer", versioned)) return false;
  }
  {
    Key versionedKey;
    if (!CreateKeyWithDefault(win::HKEY_CLASSES_ROOT, versioned, progId, &versionedKey)) return false;
    if (!CreateKeyWithDefault(versionedKey.get(), u"CLSID", clsidText)) return false;
  }
  {
    Key classKey;
    // The key exists since the first block; creating an existing key simply opens it.
    if (!CreateKey(win::HKEY_CLASSES_ROOT, clsidPath, &classKey)) return false;
    if (!CreateKeyWithDefault(classKey.get(), u"VersionIndependentProgID", progId)) return false;
    if (!CreateKeyWithDefault(classKey.get(), u"ProgID", versioned)) return false;
    const std::u16string libId = FormatGuid(TheModule().TypeLibId());
    if (libId.empty()) return false;
    if (!CreateKeyWithDefault(classKey.get(), u"TypeLib", libId)) return false;
  }
  // Comes last, so the class key is complete before the category manager adds its own subkeys to
  // it.
  return win::SUCCEEDED(RegisterImplementedCategory(clsid, win::CATID_Programmable));
}

}  // namespace

int FormatGuid(const win::GUID& guid, char16_t* out) {
  if (!out) return 0;
  // The text is 32 hex digits, 4 hyphens and 2 braces, 38 characters, and the NUL makes
  // kGuidTextChars, 39. Data4 is printed byte by byte, which gives the last two groups.
  int n = win::FormatToBuffer(out, kGuidTextChars, u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                              static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                              static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                              guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return n < 0 ? 0 : n;
}

std::u16string FormatGuid(const win::GUID& guid) {
  char16_t text[kGuidTextChars];
  // A count of 0 becomes an empty string, which the callers here test for as the failure sign.
  return FormatGuid(guid, text) ? std::u16string(text) : std::u16string();
}

// Works depth first: it empties the key by recursion, then deletes it. Subkeys are addressed by a
// single name relative to their open parent, so they cannot match the two-component prefix that
// the redirection looks for.
win::LSTATUS DeleteKeyTree(win::HKEY root, const char16_t* path) {
  {
    Key key;
    win::LSTATUS status = RegOpenKeyRedirected(root, path, 0, win::KEY_ALL_ACCESS, key.put());
    if (status != kSuccess) return status;
    std::vector<char16_t> name(260);
    for (;;) {
      // Always the first subkey: the one before it is gone.
      win::DWORD chars = static_cast<win::DWORD>(name.size());
      // chars goes in as the buffer's capacity and comes back as the name's length, so it must be
      // set afresh on each pass.
      status = win::RegEnumKeyExW(key.get(), 0, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
      if (status == static_cast<win::LSTATUS>(win::ERROR_MORE_DATA)) {
        // Nothing was deleted, so the retry asks for the same subkey with a buffer of 520
        // characters, then 1040 and so on.
        name.resize(name.size() * 2);
        continue;
      }
      // The normal way out is the status for no more subkeys; other errors leave the loop here as
      // well.
      if (status != kSuccess) break;
      // Going on after a failed delete would fetch the same first subkey again without end.
      if (DeleteKeyTree(key.get(), name.data()) != kSuccess) break;
    }
  }
  // The handle is closed by now. RegDeleteKeyW refuses a key that still has subkeys, so a loop
  // that stopped early shows up as this call's failure status.
  return RegDeleteKeyRedirected(root, path);
}

bool RegDeleteKeyTree(win::HKEY root, const char16_t* path) {
  // The name buffer can throw while it is allocated or grown; here that becomes an ordinary false.
  try {
    return DeleteKeyTree(root, path) == kSuccess;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

win::HRESULT RegisterImplementedCategory(const win::CLSID& clsid, const win::CATID& category) {
  win::ComPtr<win::ICatRegister> categories;
  win::HRESULT hr = win::CoCreateInstance(win::CLSID_StdComponentCategoriesMgr, nullptr, win::CLSCTX_ALL,
                                          win::IID_ICatRegister, categories.put_void());
  if (win::FAILED(hr)) return hr;
  win::CATID ids[1] = {category};
  return categories->RegisterClassImplCategories(clsid, 1, ids);
}

bool RegisterComClass(const char16_t* className, const win::CLSID& clsid) {
  try {
    std::u16string progId = std::u16string(kProgIdPrefix) + u"." + className;
    // The full ProgID may be passed because the callee cuts the text up to the first point. Its
    // result is ignored: leftover keys do not stop the new registration, which overwrites the
    // values it sets.
    UnregisterComClass(progId.c_str(), clsid);  // an earlier registration goes first
    return WriteClassKeys(progId, clsid);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool UnregisterComClass(const char16_t* className, const win::CLSID& clsid) {
  try {
    std::u16string_view name(className ? className : u"");
    size_t point = name.find(u'.');
    // "kestGeoprocessing.X" and plain "X" both give "X"; NULL was turned into empty text above.
    std::u16string classPart(point == std::u16string_view::npos ? name : name.substr(point + 1));

    std::u16string prefix;
    win::LPOLESTR registered = nullptr;
    // Must run before the class id's tree is deleted, since the lookup reads the ProgID stored
    // there.
    if (win::SUCCEEDED(win::ProgIDFromCLSID(clsid, &registered)) && registered) {
      std::u16string_view progId(registered);
      size_t dot = progId.find(u'.');
      if (dot == std::u16string_view::npos) {
        win::CoTaskMemFree(registered);
        return true;
      }
      // Copies the prefix out before the free, because progId is only a view into that memory.
      prefix.assign(progId.substr(0, dot));
      win::CoTaskMemFree(registered);
    } else {
      // No ProgID under the class id: never registered, already gone, or a registration that
      // stopped early. Our keys then have their own names.
      prefix = kProgIdPrefix;
    }

    const std::u16string clsidText = FormatGuid(clsid);
    if (clsidText.empty()) return false;
    bool ok = true;
    {
      Key clsidRoot;
      win::LSTATUS status =
          RegOpenKeyRedirected(win::HKEY_CLASSES_ROOT, u"CLSID", 0, win::KEY_ALL_ACCESS, clsidRoot.put());
      if (status == kSuccess)
        ok = RemovedOrAbsent(DeleteKeyTree(clsidRoot.get(), clsidText.c_str()));
      else
        ok = status == kNotFound;
    }
    const std::u16string progId = prefix + u"." + classPart;
    // The delete stands left of && so that it runs even when an earlier one failed; ok still
    // remembers that failure.
    ok = RemovedOrAbsent(DeleteKeyTree(win::HKEY_CLASSES_ROOT, progId.c_str())) && ok;
    ok = RemovedOrAbsent(DeleteKeyTree(win::HKEY_CLASSES_ROOT, (progId + u".1").c_str())) && ok;
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

win::HRESULT UpdateClassRegistration(win::BOOL doRegister, const char16_t* registrationName,
                                     const win::CLSID& clsid) {
  if (doRegister) return RegisterComClass(registrationName, clsid) ? win::S_OK : win::E_FAIL;
  return UnregisterComClass(registrationName, clsid) ? win::S_OK : win::E_FAIL;
}

}  // namespace kest
