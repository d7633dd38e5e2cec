#pragma once

// Extents in geographic WGS 1984 (factory code 4326) and the spatial references that item
// files name. The geometry is the host's: its spatial reference environment, envelopes and
// projection.

#include "host/objects/Arrays.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/unknown.h"

namespace kest {

inline constexpr win::LONG kWGS1984 = 4326;

// The extent of a layer or dataset in WGS 1984: a group layer's is the union of its sublayers'
// (a sublayer that fails is left out), an object with a geographic dataset view gives its
// extent, a document-model definition (or an enumeration of them) the extent of each dataset.
// *extent always receives an envelope in 4326 on success, empty when nothing had an extent; an
// extent that cannot be projected into 4326 is left out. E_POINTER for a null out, E_FAIL
// without the spatial reference environment, the failure of making 4326.
win::HRESULT GetExtentInWGS84(win::IUnknown* object, host::IEnvelope** extent);

// The union of GetExtentInWGS84 over the items, in order. E_POINTER for a null out, E_INVALIDARG
// for null items, E_FAIL without the spatial reference environment. An item whose extent
// cannot be had (or not be united) is left out; only when items were tried and every one failed
// is the first failure returned, with *extent NULL. No items: S_OK and an empty envelope.
win::HRESULT GetUnionExtentInWGS84(host::IArray* items, host::IEnvelope** extent);

// Unites the WGS 1984 extent of each non-null item into envelope (which is in 4326), under the
// rule above; a failure to read the array itself is returned at once.
win::HRESULT AddItemExtentsInWGS84(host::IArray* items, host::IEnvelope* envelope);

// The spatial reference of a map service document: its first map's, else the first of its
// layers' that has one. S_OK with NULL when the path is empty or holds no ".msd" (any case), or
// when nothing in the document has one. E_POINTER for a null out; the document's failure to open.
win::HRESULT GetMsdSpatialReference(const char16_t* path, host::ISpatialReference** reference);

// The layer's spatial reference, else, for a group layer, the first found among its sublayers,
// depth first in order. S_OK with NULL when none has one. E_INVALIDARG for a null layer,
// E_POINTER for a null out.
win::HRESULT FindLayerSpatialReference(win::IUnknown* layer, host::ISpatialReference** reference);

}  // namespace kest
