#pragma once

// The vector tile package: the host's vector tile generator writes the tiles of one map into the
// content folder "p12" of a staging folder, root.json describes them beside the tiles, the item
// files are added and the staging folder becomes a zip archive (".vtpk").

#include <vector>

#include "host/chartel/CacheInfo.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// The IBundlewright slot: the worker below between saving and restoring the process's current
// folder; then the staging folder this call made is removed (unless a setting keeps it, or the
// call failed while "KeepStageFolderOnError" is 1).
win::HRESULT PackageVectorTiles(Bundlewright& bundle, win::BSTR mapPath, win::BSTR packagePath,
                                host::IPropertySet* options, host::ITrackCancel* trackCancel);

// Builds the package. E_INVALIDARG for an empty map or package path, no option set or a package
// path that would replace what the build reads, before anything is made; the failures of the
// package id and of the staging folder as they are; after that every failure (the generator's,
// the root description's E_FAIL without a cache description, the guards', the item files') goes
// through the cleanup; a failed compression gives E_PACKAGE_COMPRESS_FAILED.
// The option set leaves the call holding "TrackCancel", "InputMapPath", "StagingLocation" and
// "CacheInfo".
win::HRESULT PackageVectorTilesInternal(Bundlewright& bundle, win::BSTR mapPath, win::BSTR packagePath,
                                        host::IPropertySet* options, host::ITrackCancel* trackCancel);

// The content folder made when missing, the generator's options written into the set, the host's
// vector tile generator run with them, then root.json. The generator's or the description's
// failure.
win::HRESULT GenerateVectorTileCache(Bundlewright& bundle, win::BSTR mapPath, win::BSTR contentFolder,
                                     host::IPropertySet* options, host::ICacheInfo* cacheInfo);

// root.json in contentFolder, from the options and the cache description they hold ("CacheInfo":
// E_FAIL when it is none). Sets minScale and maxScale of the object to the scale range
// described. The failures of the conversions and of writing the file.
win::HRESULT WriteVectorTileRootJson(Bundlewright& bundle, win::BSTR contentFolder, host::IPropertySet* options);

// The zoom range of a scheme's levels for a scale range (a scale of 0 leaves its end open).
struct VectorTileLevel {
  win::LONG level;
  double scale;
};
struct VectorTileZooms {
  win::LONG minZoom = -1;  // -1: none
  win::LONG maxZoom = -1;
  double minScale = 0;     // the smallest scale, no coarser than level 0's
};
// Walks the levels in order: a level coarser than minScale moves the minimum zoom to it; one at
// minScale does too; one not finer than maxScale moves the maximum zoom to it. Scales are
// compared rounded to whole numbers.
VectorTileZooms ComputeVectorTileZooms(const std::vector<VectorTileLevel>& levels, double minScale, double maxScale);

}  // namespace kest
