#pragma once

// The item information "iteminfo.xml" (root "KEST_ItemInformation"): everything a portal or a
// catalog shows about the package item. The same content is built as a JSON object (the
// mirror), saved as "<package base name>.info" in the stage folder for mobile packages. In its
// second mode the writer fills a JSON object of the caller's instead (the compact tile layout).
//
// No NaN or infinity reaches either file: an extent that is empty (or not finite once in
// WGS 1984) counts as no extent, and scales that are not finite are written as the record's
// defaults. Texts that XML cannot hold are replaced by U+FFFD; no lone surrogate reaches JSON.

#include "host/objects/geometry/Geometry.h"
#include "host/objects/json/JSON.h"
#include "iteminfo/PackageItemInfo.h"
#include "platform/oleauto.h"

namespace kest {

// Selects the version text, with the flags of WriteItemInfo: 1 every kind but mobile packages;
// mobile maps 2 to 6, mobile scenes 1 or 2.
using ItemInformationKind = int32_t;

// "1.0", "2.0", "2.2", "2.3", "3.0", "3.1", "4.0" or "1.1" by kind and flags.
host::String ItemInformationVersion(ItemInformationKind kind, bool isScene, bool versionPointOne, bool versionStep,
                                    bool versionStepTwo);

// Writes info.itemInfoPath and the thumbnail (and with writeInfoJson the ".info" mirror), or,
// with json set, fills json and writes the thumbnail into the stage folder. extent may be in any
// spatial reference; without one, the union of the content items' extents. E_PENDING and nothing
// touched when itemId, packagePath or itemInfoPath is empty; every other failure is returned,
// before iteminfo.xml is saved unless it is the mirror's.
win::HRESULT WriteItemInfo(PackageItemInfo& info, host::IEnvelope* extent, bool writeInfoJson,
                           ItemInformationKind kind, bool isScene, bool versionPointOne, host::IJSONObject* json,
                           bool versionStep, bool versionStepTwo);

// Reads a JSON file into a new host JSON object (one reference for the caller). E_POINTER for a
// null out, E_INVALIDARG for a null or empty path; the file stream's or the reader's failure.
win::HRESULT LoadJSONFile(win::BSTR path, host::IJSONObject** object);

// The text of a bound in the item files: 15 significant digits, "." as decimal point, no
// grouping, an exponent ("1E+20", "1E-05") only where the digits would not do.
host::String ExtentBoundText(double value);

// Keys of the JSON mirror.
const char16_t* TagsKeyName();          // "tags"
const char16_t* TypeKeywordsKeyName();  // "typekeywords"
const char16_t* ScenesKeyName();        // "scenes"
const char16_t* MapsKeyName();          // "maps"
const char16_t* LocatorNameKeyName();   // "locatorName"
const char16_t* LocatorPathKeyName();   // "locatorPath"
const char16_t* LocatorsKeyName();      // "locators"

}  // namespace kest
