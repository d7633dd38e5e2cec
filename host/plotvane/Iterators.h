#pragma once

// Plotvane's iterators.

#include "host/export.h"
#include "host/plotvane/CIM.h"

namespace host {

class KEST_HOST_API Iterators {
 public:
  // An enumerator over the array's elements that answer ICIMDefinition (others are skipped),
  // in order; the enumerator holds its own references. E_POINTER for NULLs.
  static win::HRESULT ArrayToEnumerator(IArray* definitions, IEnumCIMDefinition** enumerator);
};

}  // namespace host
