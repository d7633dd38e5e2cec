#pragma once

// Creation of an object by class id (over the COM runtime, so the platform's class-creation
// hooks apply).

#include "host/export.h"
#include "platform/com.h"

namespace host {

KEST_HOST_API win::HRESULT QvCreateInstance(win::REFCLSID clsid, win::IUnknown* outer, win::DWORD context,
                                            win::REFIID iid, void** out);

template <class I>
win::HRESULT QvCreateInstance(win::REFCLSID clsid, win::ComPtr<I>* out, win::DWORD context = win::CLSCTX_ALL) {
  if (!out) return win::E_POINTER;
  return QvCreateInstance(clsid, nullptr, context, win::uuidof<I>(), out->put_void());
}

}  // namespace host
