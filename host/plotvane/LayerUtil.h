#pragma once

// Plotvane's layer helpers: finding a definition by URI and the by-reference sublayers of a group.

#include "host/export.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/Iterators.h"

namespace host {

class KEST_HOST_API LayerUtil {
 public:
  // Walks the enumerator from its start for the definition with that URI: S_OK with it, S_FALSE
  // with NULL when none has it. E_POINTER for a NULL enumerator or out-argument.
  static win::HRESULT FindLayerDefinition(const char16_t* uri, IEnumCIMDefinition* definitions,
                                          ICIMDefinition** found);
  // The URIs of a group layer definition's sublayers (held by reference): S_OK with a new array;
  // S_FALSE with NULL for a definition that is not a group layer. E_POINTER for NULLs.
  static win::HRESULT GetByReferenceSublayers(ICIMDefinition* definition, IStringArray** uris);
};

}  // namespace host
