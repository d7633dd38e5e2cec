#pragma once

// The tile package of a raster tile cache that exists on disk: the cache copied into a staging
// folder of the call (the user's folder is only read), opened as a raster dataset for its extent
// and spatial reference, its layer file, optionally a service description (of the map service,
// or of the image service for an elevation cache), the item files, and the zip package.

#include "host/baldrin/String.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// Builds the tile package at packagePath from the cache folder cachePath: the classic layout
// (the cache under its own name in "v101", its layer file beside it) or, with "CreateTPK2", the
// compact one (the bundles in "tile", level folders lifted out of "_alllayers"). A cache that is
// not a traditional one (CacheUtils::IsTraditionalCache) is copied whole to the stage's root.
// S_OK; E_INVALIDARG for an empty cache or package path, a package path without a base name,
// over a file of the cache or inside the cache folder; E_FAIL for a compact package that would
// hold no ".bundle"; E_PACKAGE_COMPRESS_FAILED when compression fails; otherwise the failing
// step's HRESULT (a tile that cannot be copied fails the call). Writing "root.json" or the item
// stub, the image service description, the temporary input document or the compact item JSON
// fail without the cleanup: the staging folder stays. An earlier package stays until the new
// one is complete; a file beside the package is never replaced.
win::HRESULT PackageTileCache(Bundlewright& bundle, win::BSTR cachePath, win::BSTR packagePath,
                              host::IPropertySet* options, host::ITrackCancel* trackCancel);

// Copies the cache folder source into destination: in the classic layout under its own name
// (the last component of source), in the compact layout only its bundles, straight into
// destination. S_OK (also when the cancel and disk test stopped the copy); the failure of a file
// that cannot be copied or a folder that cannot be made or listed.
win::HRESULT CopyTileCacheFolder(Bundlewright& bundle, const host::String& source, const host::String& destination);

// The recursive copy behind it. The cancel and disk test runs on the stage before every entry;
// when it fails the copy stops and S_FALSE is returned (the caller's next test reports it).
// Compact layout: "_alllayers" (exactly so) is flattened and only ".bundle" files (exactly that
// extension) are copied. A target file that exists is kept; any other file that cannot be
// copied (a link among them) fails the copy with its code.
win::HRESULT CopyTileCacheFiles(Bundlewright& bundle, const host::String& source, const host::String& destination);

// Writes "MinScale", "MaxScale" (doubles) and "fullExtent" (a geometry) of the options into the
// "contents" of the service JSON file, which is replaced by a finished whole. S_OK (also when
// nothing changed: the file is then untouched); S_FALSE when the file has no "contents"; else
// the failing HRESULT.
win::HRESULT ApplyScaleAndExtentToServiceJson(Bundlewright& bundle, const host::String& jsonPath,
                                              host::IPropertySet* options);

// Merges an image service description into the root description file: its cache type, export
// flag, tile information and storage information, with the root's "initialExtent" and
// "fullExtent" moved after them. The file is replaced by a finished whole. E_POINTER for a NULL
// service JSON; else the failing HRESULT or S_OK.
win::HRESULT UpdateRootJsonFromServiceInfo(Bundlewright& bundle, const host::String& rootJsonPath,
                                           host::IJSONObject* serviceJson);

}  // namespace kest
