#pragma once

// The host's name objects: a file name and a document name, each holding one path. Both
// classes answer both interfaces, so that a file name can stand where a document name is asked
// for (a project appended to the input documents).
//
// Hookable operations: "Name.put_Path", "Name.get_Path".

#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IFileName : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x00C0)
  virtual win::HRESULT put_Path(win::LPCOLESTR path) = 0;
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;  // "" before one is set
};

struct IDocumentName : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x00C1)
  virtual win::HRESULT put_Path(win::LPCOLESTR path) = 0;
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;
};

inline constexpr win::CLSID CLSID_FileName = detail::HostObjectClassId(0x00C0);
inline constexpr win::CLSID CLSID_DocumentName = detail::HostObjectClassId(0x00C1);

}  // namespace host
