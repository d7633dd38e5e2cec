#pragma once

// Opwick's consolidation: gathers a project, maps, layers, a toolbox or a locator and every
// data file they use into a staging folder, so that the staged documents open from there.
//
// Stage layout (host/README.md, "Documents and consolidation"):
//   <stage>/p30/<document>             the consolidated documents (names made unique), also the
//                                      map documents and layer files a project item names
//   <stage>/p30/toolboxes/<toolbox>    toolboxes of a project (with "include toolboxes")
//   <stage>/commondata/<file or folder> every file or folder a document references (unique
//                                      names), beside the release folders so that each of them
//                                      reaches it
//   <stage>/commondata/userdata/<file> the caller's user data
// Destination names come from the source's file name alone, never from the reference's path;
// the staged documents reference their data package-relative ("../commondata/roads.csv").
//
// Maps consolidated with a keyword that has the part "READONLY" (mobile and basemap packages)
// take the mobile layout instead: no release folder; each map document at the stage root, its
// data loaded into one mobile geodatabase there ("<first map>.geodatabase"; GeoJSON feature
// collections, CSV tables and geodatabase tables), anything else copied as it is into
// commondata.
//
// The tracker is asked once when the call starts, once before every user-data file, once before
// every data file or folder and once before every document is written (the input document last);
// a stop gives E_ABORT: nothing is then written outside the stage, the input document is not
// staged, and what was staged stays for the caller's cleanup. "SchemaOnly" stages the documents without their data: the references still name the
// package-relative place and carry "schemaOnly": true; a geodatabase is staged there as an empty
// copy of its schema (CopyGeodatabaseSchema), other data not at all.
//
// Failures: the document does not open (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) or
// (ERROR_INVALID_DATA)), a referenced data source is missing (E_CONSOLIDATE_DATA_NOT_FOUND), a
// copy or a write fails (E_CONSOLIDATE_COPY_FAILED), the stage cannot be made
// (E_CONSOLIDATE_STAGE_FAILED). The error-text lookup knows each of these codes.
//
// Hookable operations: "ConsolidateProjectClass.ConsolidateProject", ".ConsolidateMap",
// ".ConsolidateMaps", ".ConsolidateLayers", ".ConsolidateTask", ".ConsolidateLocator",
// ".SaveAsToolboxes", ".SaveZelvoraDocToVersion" (each prefixed "ConsolidateProjectClass").

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host/documents/Documents.h"
#include "host/export.h"
#include "host/objects/Arrays.h"
#include "host/objects/TrackCancel.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/oleauto.h"

namespace host {

inline constexpr win::HRESULT E_CONSOLIDATE_DATA_NOT_FOUND = static_cast<win::HRESULT>(0x8004A101);
inline constexpr win::HRESULT E_CONSOLIDATE_COPY_FAILED = static_cast<win::HRESULT>(0x8004A102);
inline constexpr win::HRESULT E_CONSOLIDATE_STAGE_FAILED = static_cast<win::HRESULT>(0x8004A103);

// The release whose form a consolidated locator takes unless its caller names another: 5, the
// form the runtime platform reads (folder "v101").
inline constexpr win::LONG kLocatorRuntimeRelease = 5;

// What one consolidation call was asked, for tests that check the builders' arguments.
struct ConsolidationCall {
  std::u16string method;               // "ConsolidateProject", "ConsolidateMap", ...
  std::vector<std::u16string> inputs;  // the input paths (layers: their names)
  std::u16string stage;
  std::vector<bool> flags;             // every flag argument, in argument order
  std::u16string keyword;              // the configuration keyword
  std::u16string text;                 // the history-items keyword or the texture type
  std::vector<std::u16string> userData;
  win::LONG release = 0;
  bool extent = false;                 // an extent geometry was given
  std::vector<double> extentBox;       // its envelope: xmin, ymin, xmax, ymax (none when empty)
  bool spatialReference = false;       // a spatial reference was given
  win::LONG spatialReferenceCode = 0;  // its factory code (the map calls)
  bool tracker = false;
  win::HRESULT result = 0;
  // A polygon given as the extent (ConsolidateLocator): x, y of each point of its ring in
  // order (none for an empty one), and the factory code of its spatial reference (0: none).
  std::vector<double> extentRing;
  win::LONG extentSpatialReference = 0;
};
KEST_HOST_API std::vector<ConsolidationCall> RecordedConsolidations();
KEST_HOST_API void ClearRecordedConsolidations();

// For tests: the capability flags that every successful ConsolidateMaps reports from now on,
// whatever the maps hold (flag 1 first); std::nullopt reads them from the maps again.
KEST_HOST_API void SetMapCapabilities(std::optional<std::array<bool, 6>> flags);

class KEST_HOST_API ConsolidateProjectClass {
 public:
  using VB = win::VARIANT_BOOL;

  win::HRESULT ConsolidateProject(const char16_t* projectPath, VB includeAllData, VB includeQDX,
                                  const char16_t* stageLocation, IGeometry* extent, VB applyExtentQDXOnly,
                                  VB selectRelatedTables, VB schemaOnly, VB includeToolboxes,
                                  const char16_t* historyItems, VB supportRuntime, VB fromGPTool, VB templateOutput,
                                  VB readOnly, VB preserveSQLite, VB flag, const char16_t* configKeyword,
                                  IStringArray* userData, win::LONG release, ITrackCancel* trackCancel);

  win::HRESULT ConsolidateMap(const char16_t* mapPath, VB includeAllData, VB includeQDX, const char16_t* stageLocation,
                              IGeometry* extent, VB applyExtentQDXOnly, VB selectRelatedTables, VB schemaOnly, VB flag1,
                              VB flag2, VB supportRuntime, VB fromGPTool, VB flag3, VB flag4,
                              const char16_t* configKeyword, IStringArray* userData, ITrackCancel* trackCancel,
                              ISpatialReference* spatialReference);

  // Empty entries of mapPaths are passed over; the mobile layout's geodatabase is named after
  // the first map given. The six out-flags (each may be NULL) tell what the maps hold: 1 vector
  // layers, 2 raster layers, 3 tables, 4 group layers, 5 scene maps, 6 layers from a mobile
  // geodatabase (all false after a failure; SetMapCapabilities replaces them for tests).
  win::HRESULT ConsolidateMaps(IStringArray* mapPaths, VB includeAllData, VB includeQDX, const char16_t* stageLocation,
                               IGeometry* extent, VB applyExtentQDXOnly, VB selectRelatedTables,
                               VB referenceOnlineContent, VB schemaOnly, VB flag1, VB flag2, VB supportRuntime,
                               VB fromGPTool, VB preserveSQLite, VB consolidateToOneFGDB, const char16_t* configKeyword,
                               IStringArray* userData, ITrackCancel* trackCancel, ISpatialReference* spatialReference,
                               const char16_t* textureType, VB* capability1, VB* capability2, VB* capability3,
                               VB* capability4, VB* capability5, VB* capability6);

  // layers: a host array of layer objects; each becomes a layer file "<name>.lyrx" in p30.
  win::HRESULT ConsolidateLayers(IArray* layers, VB includeAllData, VB includeQDX, const char16_t* stageLocation,
                                 IGeometry* extent, VB applyExtentQDXOnly, VB selectRelatedTables, VB schemaOnly,
                                 VB supportRuntime, VB fromGPTool, VB preserveSQLite, const char16_t* configKeyword,
                                 VB excludeComplexLayerData, IStringArray* userData, ITrackCancel* trackCancel,
                                 IArray* binaryReferences, IStringArray* binaryReferencePaths);

  // toolbox: a file-name or document-name object naming the toolbox file.
  win::HRESULT ConsolidateTask(win::IUnknown* toolbox, VB expertMode, VB includeAllData, VB includeQDX,
                               const char16_t* stageLocation, IGeometry* extent, VB applyExtentQDXOnly,
                               VB selectRelatedTables, VB schemaOnly, VB supportRuntime, VB fromGPTool, VB flag,
                               const char16_t* configKeyword, win::IUnknown* reserved, IStringArray* userData,
                               ITrackCancel* trackCancel);

  // locator: a locator name (ILocatorName), or a file-name or document-name object naming the
  // ".loc" file. The content of its folder is copied whole into <targetFolder>/<runtime folder>
  // (E_CONSOLIDATE_COPY_FAILED when a name is taken there) and its ".loc" there written for
  // runtimeRelease: the runtime platform reads a locator in the
  // form of one release, and each caller names the one its package's readers take (the map
  // package release 101, folder "p11"; the others release 5, folder "v101"; any code as the
  // release folders go: "v93", "v10", "v101", "v103" to "v108", "p1", "p11", "p12", "p20",
  // else "p30"). A file the ".loc" names outside its folder is copied into the copy and
  // referenced from there. No other release folder is left in the target. extraNames (may be
  // NULL) are user-data files for <targetFolder>/commondata/userdata.
  win::HRESULT ConsolidateLocator(win::IUnknown* locator, VB flag, const char16_t* targetFolder, IStringArray* extraNames,
                                  ITrackCancel* trackCancel, IGeometry* extent,
                                  win::LONG runtimeRelease = kLocatorRuntimeRelease);

  // Re-saves every toolbox file (".ttbx", ".tbx") in folder and in the folders below it for the
  // release; below release 300 a ".ttbx" becomes a ".tbx" of the same name. S_OK, also for no
  // toolbox.
  win::HRESULT SaveAsToolboxes(win::LONG release, const char16_t* folder, win::IUnknown* messages);

  // Writes the document at source to target for the release: a JSON document is stamped with
  // the release and its version text, any other file is copied as it is.
  win::HRESULT SaveZelvoraDocToVersion(const char16_t* source, const char16_t* target, win::LONG release);
};

}  // namespace host
