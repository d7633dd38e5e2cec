#pragma once

// What the map document answers on one of its maps (the items of the enumeration of kind 26):
// the extent of what the map shows, when the map definition carries no extent of its own.

#include "host/documents/Documents.h"
#include "host/export.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/oleauto.h"

namespace host {

class KEST_HOST_API MapDocumentItems {
 public:
  // The extent of the map's layers (their own extents joined, each projected into the map's
  // spatial reference when the map has one; a layer that cannot be projected is left out), as a
  // new envelope. S_FALSE with NULL when no layer has an extent. E_POINTER for NULL arguments;
  // E_INVALIDARG for an item that is no map of the document; E_UNEXPECTED for a closed document.
  static win::HRESULT GetItemExtent(IMapDocument* document, win::IUnknown* item, IEnvelope** extent);
};

}  // namespace host
