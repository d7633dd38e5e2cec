#pragma once

// The loaded 7-Zip library and the helpers that speak its types: its strings, its property
// variants and a reference-counted base for the objects we hand to it.

#include <atomic>
#include <new>
#include <string>
#include <string_view>

#include "archive/SevenZipAbi.h"
#include "platform/unknown.h"

namespace kestSevenZip {

// The entry points of one loaded library. A table lives as long as the process: the library is
// never unloaded, so objects and callbacks may keep a pointer to it.
struct Library {
  CreateObjectFunc CreateObject = nullptr;
  GetModulePropFunc GetModuleProp = nullptr;
  SysAllocStringLenFunc SysAllocStringLen = nullptr;
  SysFreeStringFunc SysFreeString = nullptr;
  SysStringLenFunc SysStringLen = nullptr;
  VariantClearFunc VariantClear = nullptr;
};

// Loads the library file at path (once per process; later calls find the same table) and checks
// that it speaks the interface declared in SevenZipAbi.h. Null when the file does not load, lacks
// CreateObject, GetModuleProp or its string functions, or reports another interface type.
const Library* LoadLibraryAt(const std::u16string& path);

// True when GetModuleProp reports interface type 0 (VT_UI4): an IUnknown without a virtual
// destructor, the layout SevenZipAbi.h declares. clear (may be null) frees an unexpected string.
bool IsInterfaceTypeSupported(GetModulePropFunc getModuleProp, VariantClearFunc clear);

// ---- strings --------------------------------------------------------------------------------
// A library string as UTF-16; a unit above 0xFFFF (never sent by this library) becomes a pair.
std::u16string FromLibraryString(const Library& library, BSTR text);
// A new library string holding the UTF-16 units of text; null when out of memory.
BSTR ToLibraryString(const Library& library, std::u16string_view text);

// ---- property variants ----------------------------------------------------------------------
// Owns a PROPVARIANT filled by the library and clears it through the library.
class PropVariant {
 public:
  explicit PropVariant(const Library& library) : library_(&library) { value_.vt = kVtEmpty; }
  ~PropVariant() { Clear(); }
  PropVariant(const PropVariant&) = delete;
  PropVariant& operator=(const PropVariant&) = delete;

  void Clear();
  // Cleared and ready for an out-argument.
  PROPVARIANT* Out() {
    Clear();
    return &value_;
  }
  const PROPVARIANT& operator*() const { return value_; }
  const PROPVARIANT* operator->() const { return &value_; }
  VARTYPE vt() const { return value_.vt; }

 private:
  const Library* library_;
  PROPVARIANT value_{};
};

// Reads a string property of an item; S_FALSE when it is VT_EMPTY, E_FAIL for another type.
HRESULT GetItemString(const Library& library, IInArchive* archive, uint32_t index, PROPID id, std::u16string* out);

// ---- objects handed to the library ----------------------------------------------------------
// Turns an exception into an HRESULT: nothing may unwind through the library's frames.
template <class F>
HRESULT Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return win::E_OUTOFMEMORY;
  } catch (...) {
    return win::E_FAIL;
  }
}

// Reference counting and QueryInterface for Derived, which derives from every interface listed.
// QueryInterface answers IUnknown and each listed interface; Derived::QueryOther may add base
// interfaces. Counts are atomic: the library calls from its worker threads. New objects start at
// 0 and are held through win::ComPtr.
template <class Derived, class First, class... Rest>
class LibraryObject : public First, public Rest... {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) noexcept override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    void* p = nullptr;
    if (iid == IUnknown::kIID)
      p = static_cast<IUnknown*>(static_cast<First*>(this));
    else
      p = Find<First, Rest...>(iid);
    if (!p) p = static_cast<Derived*>(this)->QueryOther(iid);
    if (!p) return win::E_NOINTERFACE;
    AddRef();
    *out = p;
    return win::S_OK;
  }
  uint32_t AddRef() noexcept override { return ++refs_; }
  uint32_t Release() noexcept override {
    uint32_t n = --refs_;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }

 protected:
  LibraryObject() = default;
  ~LibraryObject() = default;
  void* QueryOther(const GUID&) { return nullptr; }

 private:
  template <class I, class... More>
  void* Find(const GUID& iid) {
    if (iid == I::kIID) return static_cast<I*>(static_cast<Derived*>(this));
    if constexpr (sizeof...(More) > 0)
      return Find<More...>(iid);
    else
      return nullptr;
  }

  std::atomic<uint32_t> refs_{0};
};

// Creates an object and takes the first reference.
template <class T, class... Args>
win::ComPtr<T> MakeLibraryObject(Args&&... args) {
  return win::ComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace kestSevenZip
