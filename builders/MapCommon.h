#pragma once

// Steps the map packages (of one map and of several) and the offline map share: the package
// kind, the item's description from a map, the runtime map document, the upload's extent, the
// resolution their consolidation's spatial reference is given, the folder a locator object is
// consolidated into, the runtime preparation of the locators there, and a locator package
// referred to by its item id or unpacked. Which of them a builder runs, with what extent and on
// which failure it cleans up, stays each builder's.

#include <vector>

#include "builders/Upload.h"
#include "engine/PackageOptions.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/String.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// The four kinds of a map package, first match wins: basemap, map, mobile map, mobile scene.
struct MapKind {
  const char16_t* uploadSuffix;  // of a package built for an upload only
  const char16_t* itemType;
  PortalItemTypeCode portalType;
};
MapKind MapKindOf(const PackageOptions& options);

// The item's description: the metadata of the document at mapPath (none for ""), each text the
// caller set on the object over it, and the package's base name as the title.
void DescribeItemFromMap(Bundlewright& bundle, const host::String& mapPath);

// For the runtime platform, the map at mapPath also as a map service document in the
// current-release folder (its file name with the extension "msd"); best effort.
void SaveRuntimeMapDocument(Bundlewright& bundle, const host::String& mapPath);

// The upload's extent: the content items' union in WGS 1984 (left at 0 when there is none).
void SetUploadExtent(Bundlewright& bundle, UploadRequest* request);

// The single-precision 0.1 and the degree in radians the resolution is made of, as the host's
// own tools write them.
inline constexpr double kSingleTenth = 0.10000000149011612;
inline constexpr double kRadiansPerDegree = 0.017453292519944444;

// The XY resolution (in the reference's standard units) of a tenth of a metre: 0.1 by default;
// for a projected reference with a linear unit, its factor times the single-precision 0.1; for a
// geographic one with an angular unit, the single-precision 0.1 converted by the host's unit
// converter from metres (unit 9) to decimal degrees (unit 11), times 0.017453292519944444 and the
// angular unit's factor. A step that fails (or no converter) leaves 0.1.
double ConsolidationXYResolution(host::ISpatialReference* reference, host::IUnitConverter* converter);

// Gives reference that resolution through its precision interface (with -1, standard units),
// the unit converter made by class id; nothing happens for a NULL reference.
void ApplyConsolidationResolution(host::ISpatialReference* reference);

// The folder a locator named name is consolidated into: <stage>locator/<name> (made when missing),
// the name repaired as a file name and numbered ("Streets1", ...) when a folder of that name
// exists. E_UNEXPECTED, nothing made, when the joined path would not lie inside the stage.
win::HRESULT MakeLocatorFolder(Bundlewright& bundle, const host::String& name, host::BString* folder);

// How a runtime preparation treats what it cannot open, and a failure.
struct RuntimePreparation {
  bool unopenedIsEmpty = true;  // a folder that does not open holds nothing to prepare
  bool tryEvery = false;        // prepare every locator after a failure, then report the first
};

// Prepares the address locators (kind 1, role "Address") of the locator workspace at folder for
// the runtime platform, in the workspace's order, with the object's tracker. S_OK when there is
// nothing to prepare; E_FAIL when the host's workspace factory cannot be made; else the failure
// of opening the workspace (unless unopenedIsEmpty), of listing its locators or the first
// failed preparation.
win::HRESULT PrepareRuntimeLocators(Bundlewright& bundle, const host::String& folder, const RuntimePreparation& how);

// <stage>locator/locator.json naming the locator package at path by its item id: {"id": "..."}.
// S_OK to go on. The package helper, the id and the JSON object failing go through the cleanup
// (E_FAIL for an object that cannot be made); writing the file fails without it, and a file that
// did not come out whole is removed.
win::HRESULT WriteLocatorReference(Bundlewright& bundle, const host::String& path);

// The locator package at path unpacked into <stage>locator. S_OK to go on; a failure (an entry
// that would leave the folder among them) goes through the cleanup.
win::HRESULT UnpackLocatorPackage(Bundlewright& bundle, const host::String& path);

}  // namespace kest
