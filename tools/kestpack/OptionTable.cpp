/*
 * Holds the packaging options as one constant table and finds a row by its name. A row ties a name
 * to a value type, a mask of package kinds and texts for people, and the type is the part that
 * steers conversion: a caller looks the name up, then hands the row's type and the written text to
 * TypedOptionValue. Two switch functions word the same type for messages. No value is read or
 * converted here, and the defaults are display strings that set nothing. The rows never change
 * once built, so pointers and references to them stay good while the program runs.
 */
#include "tools/kestpack/OptionTable.h"

#include "platform/text.h"

namespace kestpack {
namespace {

// The kind masks combine single bits, so a row can be tested with one AND. This one is 1 + 2 + 4 +
// 8 + 16 = 0x1F: project, map, layer, locator and task packages. Offline maps, tile packages and
// service definitions are outside it, so a row that they read as well has to add their bits
// itself.
constexpr unsigned kSetReaders = kProjectKind | kMapKind | kLayerKind | kLocatorKind | kTaskKind;
// Adds offline maps (0x20) and tile packages (0x40), giving 0x7F. Despite the name, the
// service-definition bit 0x80 is not in it.
constexpr unsigned kAllReaders = kSetReaders | kOfflineMapKind | kTileKind;
// Has the same five bits as kSetReaders but marks the rows about the upload's target. As the two
// are separate constants, a kind added to one does not slip into the rows of the other.
constexpr unsigned kUploaders = kProjectKind | kMapKind | kLayerKind | kLocatorKind | kTaskKind;
// Locator and task kinds, 8 + 16 = 0x18: the kinds that take their item description from options
// of the set.
constexpr unsigned kDescribed = kLocatorKind | kTaskKind;
// With the service-definition bit the mask is 0x98. Rows that service definitions do not read,
// such as PackageGroupIDs, stay with kDescribed.
constexpr unsigned kDescribedAndServices = kDescribed | kServiceDefinitionKind;

using T = OptionType;

// Rows are filled by position, in the field order of PackagingOption: name, type, kinds, default,
// meaning. A name may appear once only, ignoring case, because the lookup stops at the first
// match. The type must be the one the component expects, since it fixes the VARIANT made from the
// text: "5" becomes VT_I4 for LowestLOD, VT_R8 for MinScale and VT_BSTR for ServiceName. In the
// default column "none" means no value, "\"\"" an empty text, and "-" stands on the obsolete and
// output rows, where a default has no sense.
const std::vector<PackagingOption> kOptions = {
    // The common options of every package's option set.
    {"FromGPTool", T::Switch, kSetReaders, "false", "the call comes from a geoprocessing tool"},
    {"TemplateOutput", T::Switch, kSetReaders, "false", "build a project template (\".tptx\") instead of a project package"},
    {"BasemapOutput", T::Switch, kSetReaders | kOfflineMapKind, "false", "the output is a basemap"},
    {"SaveToTerrixOnline", T::Switch, kSetReaders | kTileKind, "false", "upload the package to the portal (kestpack: --upload)"},
    {"IncludeAllData", T::Switch, kSetReaders, "true", "consolidate all data, not only what is referenced"},
    {"IncludeQDX", T::Switch, kSetReaders, "true", "copy the data of enterprise databases into the package"},
    {"ApplyExtentQDXOnly", T::Switch, kSetReaders, "false", "clip only enterprise database data to the extent"},
    {"SchemaOnly", T::Switch, kSetReaders, "false", "package schemas without data"},
    {"ExpertMode", T::Switch, kSetReaders, "false", "passed to the consolidation"},
    {"ConfigKeyword", T::Text, kSetReaders, "\"\"", "geodatabase configuration keyword of the consolidation"},
    {"Extent", T::HostObject, kSetReaders | kOfflineMapKind | kTileKind, "none", "the package extent (a geometry)"},
    {"SelectRelatedTables", T::Switch, kSetReaders, "false", "passed to the consolidation"},
    {"ReferenceOnlineContent", T::Switch, kSetReaders, "false", "keep online content as references"},
    {"SpatialReference", T::HostObject, kSetReaders, "none", "the item's spatial reference"},
    {"LastModifiedTime", T::Text, kSetReaders, "none", "the modified time written to the item files"},
    {"MinScale", T::Number, kSetReaders | kTileKind, "none",
     "smallest scale of the item files (counts only with MaxScale); of a tile package's service description"},
    {"MaxScale", T::Number, kSetReaders | kTileKind, "none",
     "largest scale of the item files (counts only with MinScale); of a tile package's service description"},
    {"Versions", T::Releases, kSetReaders, "none",
     "target releases: each code gets a folder of its own (see the release codes); 102 and 103 count as 104"},
    {"UserData", T::Files, kSetReaders, "none", "extra files of the user, in \"commondata/userdata\" (kestpack: --user-data)"},
    {"ConvertComplexLayers", T::Obsolete, kSetReaders, "-", "obsolete: its presence makes the call fail with E_INVALIDARG"},
    {"ExcludeComplexLayerData", T::Switch, kSetReaders, "false", "passed to the consolidation"},
    {"SupportTerrixRuntime", T::Switch, kSetReaders, "false", "package for the runtime platform"},
    {"PackageForMobile", T::Switch, kSetReaders, "false", "build a mobile package"},
    {"IsMobileScenePackage", T::Switch, kSetReaders, "false", "the mobile package is a scene package"},
    {"SupportTerrixPlatform", T::Switch, kSetReaders, "false", "when true, IncludeAllData and IncludeQDX count as true"},
    {"PackageBasemap", T::Switch, kSetReaders, "false", "build a basemap package"},
    {"ServerFolderItemID", T::Text, kSetReaders, "\"\"", "the portal folder of the uploaded item (kestpack: --folder)"},
    {"BinaryReferences", T::HostObject, kLayerKind, "none", "binary references of the layers"},
    {"BinaryReferencePaths", T::HostObject, kLayerKind, "none", "the paths of those binary references"},
    {"UseProvidedStagingFolder", T::Switch, kSetReaders | kTileKind, "false", "create a missing output folder"},
    // Sharing jobs.
    {"CallingModule", T::Text, kAllReaders, "none",
     "\"GPStageServiceFunction\" or \"SharingService\" marks a sharing job"},
    {"SharingFolder", T::Folder, kAllReaders, "none", "the sharing job's folder (with its \"SharingInfo.json\")"},
    {"IsSubService", T::Switch, kAllReaders, "false", "the job is a sub-service"},
    {"ServiceName", T::Text, kAllReaders, "none", "the sharing job's service name"},
    {"ServiceTitle", T::Text, kAllReaders, "none", "the sharing job's service title"},
    // The upload's target.
    {"TargetURL", T::Text, kUploaders, "the active portal", "the portal to upload to (kestpack: --portal)"},
    {"UserName", T::Text, kUploaders, "the signed-in user", "the user to upload as (kestpack: --user)"},
    {"PackageItemID", T::Output, kUploaders, "-", "written by the component: the uploaded item's id"},
    // Project packages.
    {"ReadOnly", T::Switch, kProjectKind, "false", "the consolidated project is read-only"},
    {"PreserveSQLite", T::Switch, kProjectKind | kMapKind, "false", "keep SQLite databases as they are"},
    {"IncludeHistoryItems", T::SwitchOrText, kProjectKind, "\"NO_HISTORY_ITEMS\"",
     "true gives \"HISTORY_ITEMS\"; a text is passed to the consolidation as it is"},
    {"IncludeToolboxes", T::Switch, kProjectKind, "false", "include the project's toolboxes"},
    {"PackageThumbnail", T::HostObject, kProjectKind | kMapKind | kServiceDefinitionKind, "none",
     "a thumbnail picture (kestpack: --thumbnail FILE)"},
    // Map packages and offline maps.
    {"ReferenceAllData", T::Switch, kMapKind, "false", "reference the data instead of copying it (true is -1 only)"},
    {"PublishedMap", T::Switch, kMapKind, "false", "the map is a published one (true is -1 only)"},
    {"Locator", T::HostObject, kMapKind | kOfflineMapKind, "none",
     "a locator to add (kestpack: --locator FOLDER, or --locator-package FILE)"},
    {"LocatorByRef", T::Switch, kMapKind | kOfflineMapKind, "false", "add the locator by reference (true is -1 only)"},
    {"Network", T::WholeNumber, kMapKind | kOfflineMapKind, "0", "network datasets to include"},
    {"VectorData", T::WholeNumber, kMapKind | kOfflineMapKind, "1", "not 0: vector data only"},
    // The item descriptions of locator, task and deep-learning packages, and of service definitions.
    {"PackageSummary", T::Text, kDescribedAndServices, "none", "the item's summary"},
    {"PackageTags", T::Text, kDescribedAndServices, "none", "the item's tags"},
    {"PackageDescription", T::Text, kDescribedAndServices, "none", "the item's description"},
    {"PackageCredits", T::Text, kDescribedAndServices, "none", "the item's credits"},
    {"PackageThumbnailPath", T::Text, kDescribed, "none", "the thumbnail image file"},
    {"PackageGroupIDs", T::Text, kDescribed, "none", "the portal groups to share with"},
    {"PackageIsPublic", T::Switch, kDescribed, "false", "share the item with everyone"},
    {"PackageAccess", T::Text, kDescribedAndServices, "none", "the item's use limitations"},
    // Service-definition item files.
    {"PackageStageBase", T::Folder, kServiceDefinitionKind, "none",
     "required: the prepared staging folder the item files go into (kestpack: STAGE)"},
    {"PackageID", T::Text, kServiceDefinitionKind, "none", "required: the item id (kestpack: --id, else a new one)"},
    {"PackageTypeKeywords", T::Text, kServiceDefinitionKind, "none",
     "a comma list of type keywords after the kind's (kestpack: --type-keywords)"},
    {"PackagePvnTitle", T::Text, kServiceDefinitionKind, "none", "the item's title (kestpack: --portal-title)"},
    // Tile packages.
    {"CreateTPK2", T::Switch, kTileKind, "false", "the compact layout (\".tpkx\"; kestpack: --compact)"},
    {"CacheInfo", T::HostObject, kTileKind, "none",
     "required: the tiling scheme and storage (kestpack: --scheme CONF.XML, else Web Mercator)"},
    {"confPath", T::File, kTileKind, "none",
     "the scheme file the service description is made with (kestpack: --scheme)"},
    {"LowestLOD", T::WholeNumber, kTileKind, "0", "one end of the range of levels to cook (kestpack: --levels)"},
    {"HighestLOD", T::WholeNumber, kTileKind, "0",
     "the other end (kestpack: --levels); without it a classic scheme keeps its levels up to LowestLOD"},
    {"NumberOfInstances", T::WholeNumber, kTileKind, "0",
     "cooking threads (at most 8); in the compact layout the cooker then writes the package (kestpack: --instances)"},
    {"EnableMultiPartTPKXGeneration", T::Switch, kTileKind, "false",
     "with NumberOfInstances in the compact layout: parts of at most MultiPartTPKXMaximumSize (docs/settings.md)"},
    {"TileCachingPath", T::Text, kTileKind, "\"\"", "recorded on the packaging object"},
    {"ClippingGeometry", T::HostObject, kTileKind, "none", "the area to cook instead of the extent"},
    {"AntiAliasingModeOn", T::Switch, kTileKind, "false", "antialiasing on for the cooker"},
    {"vrkAntialiasingMode", T::Text, kTileKind, "none", "\"None\", \"Fastest\", \"Fast\", \"Normal\" or \"Best\""},
    {"vrkTextAAMode", T::Text, kTileKind, "none", "\"Normal\", \"Force\" or \"Off\""},
};

}  // namespace

// Gives the table itself, not a copy, in the order written above. To list the options of one kind,
// test the mask: (o.kinds & kTileKind) != 0 keeps MinScale, whose mask is 0x5F, and drops
// ReadOnly, whose mask is 0x01. The vector is filled during static initialization, so static
// initializers in other source files must not rely on it.
const std::vector<PackagingOption>& PackagingOptions() { return kOptions; }

// Walks the rows in order and compares whole names, so "minscale" finds MinScale while "min" finds
// nothing. The result points into the table: the caller must not free it, and must test it for
// nullptr before reading the type.
const PackagingOption* FindPackagingOption(std::string_view name) {
  // The comparison works on UTF-16, so both sides are converted; the wanted name is converted
  // once, ahead of the loop.
  std::u16string wanted = win::FromUtf8(name);
  for (const PackagingOption& o : kOptions)
    if (win::EqualsIgnoreCase(wanted, win::FromUtf8(o.name))) return &o;
  return nullptr;
}

// Each phrase is worded to follow "expects" in a message. The sample values must stay ones that
// TypedOptionValue accepts: "[4,370]" passes its list form, and "1.5e6" its number form. The
// phrases for files, host objects, obsolete and output options go with the types it refuses for
// any text.
const char* ExpectedForm(OptionType type) {
  // There is no default label, so a compiler that checks enum switches can point out a type added
  // to OptionType but not worded here.
  switch (type) {
    case T::Switch: return "true or false";
    case T::Text: return "a text";
    case T::Folder: return "a folder";
    case T::File: return "a file";
    case T::WholeNumber: return "a whole number, such as 2";
    case T::Number: return "a number, such as 5000 or 1.5e6";
    case T::Releases: return "a bracketed list of release codes, such as [4,370]";
    case T::Files: return "files: give each with --user-data FILE";
    case T::SwitchOrText: return "true, false or a text";
    case T::HostObject: return "a host object, which no command line can give";
    case T::Obsolete: return "nothing: it is obsolete, and the component refuses any call that holds it";
    case T::Output: return "nothing: the component writes it";
  }
  // Reached only by a value that is no enumerator. An empty text rather than nullptr lets callers
  // append the result without a test.
  return "";
}

// The bare noun for a type, without the article or samples of ExpectedForm, fit for a column or a
// heading. A new OptionType needs a case in both functions.
const char* TypeName(OptionType type) {
  switch (type) {
    case T::Switch: return "switch";
    case T::Text: return "text";
    case T::Folder: return "folder";
    case T::File: return "file";
    case T::WholeNumber: return "whole number";
    case T::Number: return "number";
    case T::Releases: return "release codes";
    case T::Files: return "files";
    case T::SwitchOrText: return "switch or text";
    case T::HostObject: return "host object";
    case T::Obsolete: return "obsolete";
    case T::Output: return "output";
  }
  return "";
}

}  // namespace kestpack
