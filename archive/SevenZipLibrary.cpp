#include "archive/SevenZipLibrary.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/fileapi.h"

namespace kestSevenZip {
namespace {

// The library binds its own SysFreeString, VariantClear, GetLastError... through the global
// scope, so an earlier library in the host's process exporting one of those names would take its
// calls (our own binaries export none, but the host loads libraries we do not build).
// RTLD_DEEPBIND makes it bind to its own definitions first; RTLD_LOCAL keeps its thousands of
// symbols out of later lookups. Sanitizer runtimes refuse RTLD_DEEPBIND, so such builds go without
// (clang 14 defines neither GCC macro; the build's own definition covers it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KEST_SANITIZER_BUILD)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

template <class F>
F Symbol(void* handle, const char* name) {
  return reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

const Library* LoadLibraryAt(const std::u16string& path) {
  // Tables are never freed: the library stays loaded until the process ends.
  static std::mutex mutex;
  static auto* tables = new std::map<void*, std::unique_ptr<Library>>();

  std::string native = win::NativePath(path.c_str());
  if (native.empty()) return nullptr;
  void* handle = dlopen(native.c_str(), kOpenFlags);
  if (!handle) return nullptr;

  std::lock_guard<std::mutex> lock(mutex);
  auto found = tables->find(handle);
  if (found != tables->end()) return found->second.get();

  // A refused file stays loaded (its constructors have run); it is simply never used.
  auto library = std::make_unique<Library>();
  library->CreateObject = Symbol<CreateObjectFunc>(handle, "CreateObject");
  library->GetModuleProp = Symbol<GetModulePropFunc>(handle, "GetModuleProp");
  if (!library->CreateObject || !library->GetModuleProp) return nullptr;
  // Only after this check may any vtable of the library be touched.
  if (!IsInterfaceTypeSupported(library->GetModuleProp, Symbol<VariantClearFunc>(handle, "VariantClear")))
    return nullptr;
  // Strings handed to the library are freed by it, and those it hands out are freed through it.
  library->SysAllocStringLen = Symbol<SysAllocStringLenFunc>(handle, "SysAllocStringLen");
  library->SysFreeString = Symbol<SysFreeStringFunc>(handle, "SysFreeString");
  library->SysStringLen = Symbol<SysStringLenFunc>(handle, "SysStringLen");
  library->VariantClear = Symbol<VariantClearFunc>(handle, "VariantClear");
  if (!library->SysAllocStringLen || !library->SysFreeString || !library->SysStringLen || !library->VariantClear)
    return nullptr;
  const Library* result = library.get();
  tables->emplace(handle, std::move(library));
  return result;
}

bool IsInterfaceTypeSupported(GetModulePropFunc getModuleProp, VariantClearFunc clear) {
  if (!getModuleProp) return false;
  PROPVARIANT value{};
  value.vt = kVtEmpty;
  HRESULT hr = getModuleProp(kModulePropInterfaceType, &value);
  bool ok = hr == win::S_OK && value.vt == kVtUi4 && value.ulVal == 0;
  if (value.vt == kVtBstr && clear) clear(&value);
  return ok;
}

std::u16string FromLibraryString(const Library& library, BSTR text) {
  std::u16string out;
  if (!text) return out;
  uint32_t length = library.SysStringLen(text);
  out.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else if (c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(u'\uFFFD');
    }
  }
  return out;
}

BSTR ToLibraryString(const Library& library, std::u16string_view text) {
  // The library's writers store each wchar_t as one UTF-16 unit, so surrogate pairs stay pairs.
  std::wstring wide(text.begin(), text.end());
  return library.SysAllocStringLen(wide.c_str(), static_cast<uint32_t>(wide.size()));
}

void PropVariant::Clear() {
  if (value_.vt != kVtEmpty) library_->VariantClear(&value_);
  value_ = PROPVARIANT{};
  value_.vt = kVtEmpty;
}

HRESULT GetItemString(const Library& library, IInArchive* archive, uint32_t index, PROPID id, std::u16string* out) {
  PropVariant value(library);
  HRESULT hr = archive->GetProperty(index, id, value.Out());
  if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
  if (value.vt() == kVtEmpty) return win::S_FALSE;
  if (value.vt() != kVtBstr) return win::E_FAIL;
  *out = FromLibraryString(library, value->bstrVal);
  return win::S_OK;
}

}  // namespace kestSevenZip
