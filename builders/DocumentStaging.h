#pragma once

// Staging by reference: instead of having the host consolidate maps and their data, the map
// documents alone are placed in the current-release folder of the stage ("p30", or "tile" in
// the compact tile layout), and the caller's user files are copied into
// <stage>commondata/userdata. The single-map builder stages its one document, the multi-map
// builder its maps; both then end a failed run without the cleanup routine.

#include "host/objects/Arrays.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// Copies the document at documentPath, through the host's document object, into the
// current-release folder under its own file name, then the user data (see StageUserData).
// The tracker is not used. S_OK; E_FAIL when a folder cannot be made or the document object
// cannot be created; E_INVALIDARG when no file is at documentPath; the document's failure to
// open or to be saved there; a user-data copy's failure.
win::HRESULT StageSingleDocument(Bundlewright& bundle, win::BSTR documentPath, host::IStringArray* userData,
                                 host::ITrackCancel* trackCancel);

// Writes each map of mapPaths, in order, as "<map name>.mapx" in the current-release folder
// (the map's name repaired as a file name, whatever followed its last point replaced by the
// extension), and with alsoMsd also as "<map name>.msd"; a name that is taken (by a map before it
// or on disk, ignoring case) is numbered ("Twin_1.mapx"), so that two maps of one name both
// arrive. A path that does not open as a map, or a document without a map, is passed over. Then
// the user data. The tracker is not used. S_OK; E_INVALIDARG without mapPaths; E_FAIL when a
// folder cannot be made; the failure of reading mapPaths, of a save, or of a user-data copy.
win::HRESULT StageMapDocuments(Bundlewright& bundle, host::IStringArray* mapPaths, host::IStringArray* userData,
                               host::ITrackCancel* trackCancel, win::VARIANT_BOOL alsoMsd);

// Copies every path of userData that names an existing file into <stage>commondata/userdata
// (made when the list holds a path) under its own file name; a file of another source whose
// name is taken already in this call gets a free variant ("stops_1.csv"). Folders and missing
// files are passed over. S_OK for no list or an empty one; E_FAIL when the folder cannot be
// made; the failure of reading the list or of a copy.
win::HRESULT StageUserData(Bundlewright& bundle, host::IStringArray* userData);

}  // namespace kest
