#pragma once

// The tile package: one map cooked into tiles for a tiling scheme the caller supplies, in the
// classic layout ("v101", a layer file beside the cache, "mapserver.json") or the compact one
// ("tile", "root.json"; optionally written by several cooking workers as a multi-part package).

#include "host/baldrin/String.h"
#include "host/chartel/CacheInfo.h"
#include "host/layers/MELayer.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace kest {

class Bundlewright;

// The IBundlewright slot: the worker below between saving and restoring the process's current
// folder, then the staging folder of this call removed (unless a setting keeps it).
win::HRESULT PackageMapTiles(Bundlewright& bundle, win::BSTR mapPath, win::BSTR packagePath,
                             host::IPropertySet* options, host::ITrackCancel* trackCancel);

// Builds the tile package at packagePath from the map at mapPath. S_OK; E_INVALIDARG for an
// empty map or package path or no options; E_FAIL without a cache description ("CacheInfo");
// otherwise the first failure, after the cleanup once the staging folder exists.
win::HRESULT PackageMapTilesInternal(Bundlewright& bundle, win::BSTR mapPath, win::BSTR packagePath,
                                     host::IPropertySet* options, host::ITrackCancel* trackCancel);

// Reads the tile options into the packaging object and hands out the upload flag and the cache
// description to cook with (a reference for the caller): the caller's own, or, in the classic
// layout without "HighestLOD", a copy whose scheme keeps the levels of index 0 to "LowestLOD".
// E_INVALIDARG for a NULL option set, E_POINTER for a NULL out, E_FAIL when "CacheInfo" is no
// cache description or cannot be copied.
win::HRESULT GetTileOptions(Bundlewright& bundle, host::IPropertySet* options, win::VARIANT_BOOL* saveToOnline,
                            host::ICacheInfo** cacheInfo);

// A deep copy of a persistable host object through a memory stream. E_FAIL for an object
// without IPersistStream (the out-argument is then untouched); the stream's failures.
win::HRESULT CloneObjectByStream(win::IUnknown* object, win::IUnknown** copy);

// The layer file of a cache layer: a host layer file at path taking the layer, every layer of
// its tree given folder as its data folder, saved for release 5. The results are not looked at.
void WriteCacheLayerFile(host::IMELayer* layer, const host::String& path, const host::String& folder);

}  // namespace kest
