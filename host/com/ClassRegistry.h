#pragma once

// Registration of the host's creatable classes with the COM runtime. Each host class registers
// itself once, at library load, with KEST_HOST_CLASS; afterwards CoCreateInstance finds it.

#include <new>

#include "host/export.h"
#include "platform/com.h"

namespace host {

// Creates an object of a class (no aggregation) and queries it for iid.
using CreateFunction = win::HRESULT (*)(win::REFIID iid, void** out);

// Registers a class object for clsid that calls create; returns the runtime's HRESULT.
KEST_HOST_API win::HRESULT RegisterHostClass(const win::CLSID& clsid, CreateFunction create);

template <class T>
win::HRESULT CreateHostObject(win::REFIID iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  T* p = new (std::nothrow) T();
  if (!p) return win::E_OUTOFMEMORY;
  win::HRESULT hr = p->QueryInterface(iid, out);
  p->Release();
  return hr;
}

namespace detail {
struct HostClassRegistrar {
  HostClassRegistrar(const win::CLSID& clsid, CreateFunction create) { RegisterHostClass(clsid, create); }
};
}  // namespace detail

}  // namespace host

// At namespace scope in one .cpp of the host library: registers class T (default-constructible,
// deriving host::ComObject) under clsid when the library loads.
#define KEST_HOST_CLASS(clsid, T)                                                          \
  static ::host::detail::HostClassRegistrar kestHostClass_##T##_registrar_{clsid,          \
                                                                           &::host::CreateHostObject<T>};
