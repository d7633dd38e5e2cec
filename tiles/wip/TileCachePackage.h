#pragma once

// The tile package of a raster tile cache that exists on disk: the cache staged (or, for a cache
// already in the compact tile layout, packaged in place), its layer file, optionally a service
// description, the item files, and the zip package.

#include "host/baldrin/String.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// S_OK; E_INVALIDARG for an empty cache or package path; E_PACKAGE_COMPRESS_FAILED when
// compression fails; otherwise the failing step's HRESULT. A cache packaged in place is never
// deleted, neither after success nor by the cleanup after a failure.
win::HRESULT PackageTileCache(Bundlewright& bundle, win::BSTR cachePath, win::BSTR packagePath,
                              host::IPropertySet* options, host::ITrackCancel* trackCancel);

// Copies the cache folder source into destination: in the classic layout under its own name,
// in the compact layout only its bundles, straight into destination. Always S_OK.
win::HRESULT CopyTileCacheFolder(Bundlewright& bundle, const host::String& source, const host::String& destination);

// The recursive copy behind it. The cancel and disk test runs before every entry; when it fails
// the copy stops silently. Compact layout: "_alllayers" is flattened and only ".bundle" files
// (exactly that extension) are copied. An existing target file is kept; links are not followed.
void CopyTileCacheFiles(Bundlewright& bundle, const host::String& source, const host::String& destination);

// Writes "MinScale", "MaxScale" (doubles) and "fullExtent" (a geometry) of the options into the
// "contents" of the service JSON file. S_OK (also when nothing changed); S_FALSE when the file
// has no "contents" or cannot be deleted for rewriting; else the failing HRESULT.
win::HRESULT ApplyScaleAndExtentToServiceJson(Bundlewright& bundle, const host::String& jsonPath,
                                              host::IPropertySet* options);

// Merges an image service description into the root description file: its cache type, export
// flag, tile information and storage information, with "initialExtent" and "fullExtent" kept
// last. E_POINTER for a NULL service JSON; S_FALSE when the old file cannot be deleted (nothing
// written); else the failing HRESULT or S_OK.
win::HRESULT UpdateRootJsonFromServiceInfo(Bundlewright& bundle, const host::String& rootJsonPath,
                                           host::IJSONObject* serviceJson);

}  // namespace kest
