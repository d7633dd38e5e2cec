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
// first map (its base name, repaired as a file name) in outputFolder, made when missing so that
// the staging folder is its sibling. A folder already at that place is moved aside under a
// private name, the stage moved in (copied and deleted across file systems), and only then the
// old one deleted; a failed move puts the old one back. The current directory is the same
// afterwards, whatever happens. S_OK; E_INVALIDARG, before anything is made, for no map paths,
// no map, no options, an empty output folder, a first map path without a name, or a result
// folder that holds an input map or would hold the staging folder; otherwise the worker's
// failure or that of moving the result into place, after which the staging folder this call
// made is gone (unless "KeepStageFolderOnError" keeps it) and an earlier result is as it was.
win::HRESULT CreateOfflineMap(Bundlewright& bundle, host::IStringArray* mapPaths, win::BSTR outputFolder,
                              host::IPropertySet* options, host::ITrackCancel* trackCancel);

// The worker: everything but the move into place. On success the result is the staging folder.
win::HRESULT CreateOfflineMapInternal(Bundlewright& bundle, host::IStringArray* mapPaths, win::BSTR outputFolder,
                                      host::IPropertySet* options, host::ITrackCancel* trackCancel);

// The configuration keyword of the consolidation: "OLM", then ":NETWORKONLY" for the network
// flag, then by vectorData 0 ":READONLY", 1 ":VECTORONLY", 2 ":VECTORONLY:DELETEFIELDS:READONLY",
// any other ":VECTORONLY:READONLY", and last ":BASEMAP" for basemapOutput.
host::String OfflineConfigurationKeyword(bool network, int32_t vectorData, bool basemapOutput);

}  // namespace kest
