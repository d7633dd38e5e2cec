#pragma once

// Offline maps: the data of maps consolidated into a folder for use without a connection, as
// read-only or vector-only data, with an optional locator. Nothing is compressed or uploaded; no
// item files are written.

#include "host/baldrin/String.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// Makes the offline map of mapPaths in outputFolder: the result is the folder named after the
// first map (its base name) in outputFolder, which replaces a folder of that name. The current
// directory is the same afterwards. S_OK; E_INVALIDARG for no map paths, no map, no options, an
// empty output folder or a first map path without a name; E_FAIL when the old result folder
// cannot be removed (the new one then stays in the staging folder, whose path
// Bundlewright::stageLocation tells); the failure of moving the result into place (likewise);
// otherwise the worker's failure, after which no staging folder is left.
win::HRESULT CreateOfflineMap(Bundlewright& bundle, host::IStringArray* mapPaths, win::BSTR outputFolder,
                              host::IPropertySet* options, host::ITrackCancel* trackCancel);

// The worker: everything but the move into place. On success the result is the staging folder.
win::HRESULT CreateOfflineMapInternal(Bundlewright& bundle, host::IStringArray* mapPaths, win::BSTR outputFolder,
                                      host::IPropertySet* options, host::ITrackCancel* trackCancel);

// The configuration keyword of the consolidation: "OLM", then ":NETWORKONLY" for the network
// flag, then by vectorData 0 ":READONLY", 1 ":VECTORONLY", 2 ":VECTORONLY:DELETEFIELDS:READONLY",
// any other ":VECTORONLY:READONLY", and last ":BASEMAP" for basemapOutput.
host::String OfflineConfigurationKeyword(bool network, int32_t vectorData, bool basemapOutput);

// The XY resolution the consolidation's spatial reference is given: 0.1, or for a projected
// reference its linear unit factor times the single-precision 0.1, or for a geographic one the
// single-precision 0.1 converted from metres to decimal degrees by the host's unit converter,
// times pi / 180 and the angular unit factor. The converter may be NULL (then 0.1 stands for a
// geographic reference).
double OfflineXYResolution(host::ISpatialReference* reference, host::IUnitConverter* converter);

}  // namespace kest
