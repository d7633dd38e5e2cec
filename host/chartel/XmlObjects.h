#pragma once

// Objects read from their XML form: an XML reader set on a stream, and the object reader that
// reads the one object such a document holds (the cache description objects of CacheInfo.h;
// the root element names the class).
//
// Hookable operations: "XMLObjectReader.ReadObject".

#include "host/chartel/Ids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IXMLStreamReader : win::IUnknown {
  KEST_TILE_IID(0x0050)
  // The stream read from its current position (one reference held); E_POINTER for NULL.
  virtual win::HRESULT SetInput(win::IStream* stream) = 0;
};

struct IXMLObjectReader : win::IUnknown {
  KEST_TILE_IID(0x0051)
  // A new object of the class the document's root element names. E_POINTER for NULLs;
  // E_UNEXPECTED for a reader without input; HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a
  // document that holds no such object; the stream's failure.
  virtual win::HRESULT ReadObject(IXMLStreamReader* reader, win::IUnknown** object) = 0;
};

inline constexpr win::CLSID CLSID_XMLStreamReader = detail::TileClassId(0x0050);
inline constexpr win::CLSID CLSID_XMLObjectReader = detail::TileClassId(0x0051);

}  // namespace host
