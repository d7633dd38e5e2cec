/*
 * Creates COM objects through CoCreateInstance, clearing the output first so that it never keeps a
 * stale pointer.
 */
#include "host/baldrin/QvCreateInstance.h"

namespace host {

win::HRESULT QvCreateInstance(win::REFCLSID clsid, win::IUnknown* outer, win::DWORD context, win::REFIID iid,
                              void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  return win::CoCreateInstance(clsid, outer, context, iid, out);
}

}  // namespace host
