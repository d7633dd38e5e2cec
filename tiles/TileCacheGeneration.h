#pragma once

// Cooking the tiles of a tile package: the map saved as a temporary map service document in the
// content folder, given the scheme's spatial reference and cooked by the host's cooking
// components over the area (the clip geometry, else the extent), then the service description.

#include "host/chartel/CacheInfo.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

inline constexpr const char16_t* kPackageGenerationKey = u"Software\\KEST\\Settings\\PackageGeneration";
inline constexpr const char16_t* kMultiPartMaximumSizeValue = u"MultiPartTPKXMaximumSize";
// The largest part of a multi-part package: 100 GiB.
inline constexpr double kMaximumPartBytes = 107374182400.0;

// Cooks the map at mapPath into contentFolder (which ends with a separator), then writes the
// service description beside the tiles and removes the temporary ".msd" (unless the per-user
// "KeepStageFolder" is non-zero). S_OK; E_POINTER for a NULL out-argument; the failure of
// opening the map, of the compact layout's map document extent, of the cooking (after the
// geoprocessing error message 1461) or of the service description.
// *usedSpatialReference receives the spatial reference cooked in.
win::HRESULT GenerateTileCache(Bundlewright& bundle, host::IPropertySet* options, win::BSTR mapPath,
                               win::BSTR contentFolder, host::ICacheInfo* cacheInfo, host::IJSONObject* json,
                               host::IArray* layers, host::ISpatialReference** usedSpatialReference);

// Drives the host's cooker over the document msdPath: the levels from "LowestLOD" to
// "HighestLOD" (in either order), the antialiasing modes, and with "NumberOfInstances" of 1 or
// more the multithreaded cooker (which writes the package itself in the compact layout).
// With the multithreaded cooker in the compact layout the package file is this run's afterwards
// (packageFileCreated). E_INVALIDARG when there is no area to cook (after the sharing-log entry
// 10099) or the range names no level of the scheme; E_FAIL for a document without maps; the
// host's failures, reported in the sharing log.
win::HRESULT CookTiles(Bundlewright& bundle, host::IPropertySet* options, win::BSTR msdPath, win::BSTR contentFolder,
                       host::IGeometry* area, host::ICacheInfo* cacheInfo, win::SHORT antialiasing,
                       host::IJSONObject* json, host::IArray* layers);

// The largest size of one part of a multi-part package, in bytes, from the per-user
// "MultiPartTPKXMaximumSize" (megabytes as text, its leading number read as atof reads it; the
// key path redirected for the installation). A value that is missing, not a REG_SZ, or not a
// positive finite number is written as "1000.000000" and gives 1000 MiB; one of 100 GiB or more
// is written back as "100000.000000" and gives 100 GiB.
double MultiPartSizeLimit();

// An extent for a map from its saved map document: walking the document's maps, the last own
// extent met, or the document's extent of a map without one of its own (what its layers cover),
// which ends the walk when it is not empty. S_OK, possibly with no extent (also for a path that
// begins with ".msd"); E_POINTER for a NULL out; E_INVALIDARG for an empty path; the document's
// failure to open.
win::HRESULT GetMapDocumentExtent(win::BSTR documentPath, host::IEnvelope** extent);

// The extent of the open map as the compact layout takes it: from the map's saved document
// (GetMapDocumentExtent of the document path the helper reports).
win::HRESULT GetOpenMapDocumentExtent(host::LayerMapHelperClass& map, host::IEnvelope** extent);

// A copy of an envelope through the host's clone interface. S_OK with NULL for a NULL object;
// E_NOINTERFACE for an object that cannot be cloned; E_FAIL for a NULL clone; E_POINTER for a
// NULL out.
win::HRESULT CloneEnvelope(win::IUnknown* object, host::IEnvelope** copy);

}  // namespace kest
