#pragma once

// The common options of the packaging methods, as GetPropertySetOptions reads them from the
// caller's property set, and the per-user registry fallbacks of the package kinds.

#include <vector>

#include "host/baldrin/BString.h"
#include "host/objects/Arrays.h"
#include "host/objects/geometry/Geometry.h"
#include "kestGeoprocessing.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace kest {

// Flags keep the VARIANT_BOOL the caller gave (some count only when exactly VARIANT_TRUE).
// Fields marked "kept" are written only when their key is present with its type; the others
// always receive the key's value or the default shown.
struct PackageOptions {
  win::VARIANT_BOOL saveToPortal = win::VARIANT_FALSE;              // "SaveToTerrixOnline"
  win::VARIANT_BOOL templateOutput = win::VARIANT_FALSE;            // "TemplateOutput"
  win::VARIANT_BOOL includeAllData = win::VARIANT_TRUE;             // "IncludeAllData"
  win::VARIANT_BOOL includeQDX = win::VARIANT_TRUE;                 // "IncludeQDX"
  win::VARIANT_BOOL applyExtentQDXOnly = win::VARIANT_FALSE;        // "ApplyExtentQDXOnly"
  win::VARIANT_BOOL schemaOnly = win::VARIANT_FALSE;                // "SchemaOnly"
  host::BString configKeyword;                                      // "ConfigKeyword", "" by default
  win::ComPtr<host::IGeometry> extent;                              // "Extent"
  win::ComPtr<host::ISpatialReference> spatialReference;            // "SpatialReference" (kept)
  host::BString lastModifiedTime;                                   // "LastModifiedTime" (kept)
  double minScale = 0;                                              // "MinScale" (kept, with MaxScale)
  double maxScale = 0;                                              // "MaxScale" (kept, with MinScale)
  win::VARIANT_BOOL hasV10 = win::VARIANT_FALSE;                    // release 4 in "Versions"
  win::ComPtr<host::IStringArray> userData;                         // "UserData"
  win::VARIANT_BOOL hasV93 = win::VARIANT_FALSE;                    // release 3 in "Versions"
  win::VARIANT_BOOL excludeComplexLayerData = win::VARIANT_FALSE;   // "ExcludeComplexLayerData"
  win::VARIANT_BOOL fromGPTool = win::VARIANT_FALSE;                // "FromGPTool"
  win::VARIANT_BOOL supportRuntime = win::VARIANT_FALSE;            // "SupportTerrixRuntime"
  win::ComPtr<host::IIntegerArray> versions;                        // "Versions" (kept), a new array
  win::VARIANT_BOOL supportPlatform = win::VARIANT_FALSE;           // "SupportTerrixPlatform"
  win::VARIANT_BOOL packageBasemap = win::VARIANT_FALSE;            // "PackageBasemap"
  win::VARIANT_BOOL basemapOutput = win::VARIANT_FALSE;             // "BasemapOutput"
  win::VARIANT_BOOL packageForMobile = win::VARIANT_FALSE;          // "PackageForMobile"
  win::VARIANT_BOOL isMobileScenePackage = win::VARIANT_FALSE;      // "IsMobileScenePackage"
  host::BString serverFolderItemID;                                 // "ServerFolderItemID", "" by default
  win::VARIANT_BOOL selectRelatedTables = win::VARIANT_FALSE;       // "SelectRelatedTables"
  win::VARIANT_BOOL referenceOnlineContent = win::VARIANT_FALSE;    // "ReferenceOnlineContent"
  win::VARIANT_BOOL expertMode = win::VARIANT_FALSE;                // "ExpertMode"
  // Read only when the caller asks for them (the layer package builder).
  win::ComPtr<host::IArray> binaryReferences;          // "BinaryReferences"
  win::ComPtr<host::IStringArray> binaryReferencePaths;  // "BinaryReferencePaths"
};

// What a package kind's registry key says when no property set is given.
struct RegistryPackageOptions {
  win::VARIANT_BOOL saveToPortal = win::VARIANT_FALSE;  // "SaveToTerrixOnline" = 1
  win::VARIANT_BOOL includeQDX = win::VARIANT_TRUE;     // "IncludeQDX": 1, another number false, missing true
  // Layer packages only:
  win::VARIANT_BOOL schemaOnly = win::VARIANT_FALSE;  // "SchemaOnlyPackage" = 1
  // "SupportV10" (1, or missing) gives release 4, then "SupportV931" = 1 gives release 3.
  std::vector<kestTerrixVersion> versions;
};

}  // namespace kest
