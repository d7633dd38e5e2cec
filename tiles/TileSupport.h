#pragma once

// Small pieces the tile package workflows share: sharing-log entries of any type, typed option
// reads, JSON files read and written through the host's streams, files replaced only by a
// finished whole, and the level range to cook.

#include <cstdint>
#include <optional>
#include <vector>

#include "host/baldrin/String.h"
#include "host/chartel/CacheInfo.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace kest {

class Bundlewright;

// Sharing-log entry types and statuses of the tile workflows.
inline constexpr win::LONG kEntryProgress = 1;
inline constexpr win::LONG kEntryError = 4;
inline constexpr win::LONG kStatusProgress = 3;
inline constexpr win::LONG kStatusFailure = 6;

// One sharing-log entry while the context is on, named after the service for a sub-service:
// with a message code, or with a text.
void LogTileEntry(Bundlewright& bundle, win::LONG type, win::LONG status, uint32_t code, bool flag,
                  const char16_t* source);
void LogTileText(Bundlewright& bundle, win::LONG type, win::LONG status, const char16_t* text, bool flag,
                 const char16_t* source);

// Shows the progress text of id on the tracker's step progressor and hands the text back (for
// the sharing log).
host::String ShowTileProgress(Bundlewright& bundle, win::UINT messageId);

// The caller's overrides (summary, tags, description, credits, use limitations) that are not
// empty over the item description, whose title becomes the package's base name.
void ApplyItemOverrides(Bundlewright& bundle);

// Options of one exact VARIANT type; nothing for a NULL set, a missing key or another type.
std::optional<bool> BoolOption(host::IPropertySet* options, const char16_t* name);  // value == VARIANT_TRUE
std::optional<win::VARIANT_BOOL> RawBoolOption(host::IPropertySet* options, const char16_t* name);
std::optional<int32_t> IntOption(host::IPropertySet* options, const char16_t* name);
std::optional<double> DoubleOption(host::IPropertySet* options, const char16_t* name);
std::optional<host::String> TextOption(host::IPropertySet* options, const char16_t* name);
// The object of a VT_UNKNOWN option asked for I; NULL otherwise.
win::ComPtr<win::IUnknown> ObjectOption(host::IPropertySet* options, const char16_t* name);
template <class I>
win::ComPtr<I> ObjectOptionAs(host::IPropertySet* options, const char16_t* name) {
  win::ComPtr<win::IUnknown> object = ObjectOption(options, name);
  return object ? object.As<I>() : nullptr;
}

// The level ids to cook: every level of the scheme, in the scheme's order, between "LowestLOD"
// and "HighestLOD" (both ends included, either order; 0 each when absent or without options).
std::vector<win::LONG> LevelsToCook(host::IPropertySet* options, host::ITileCacheInfo* scheme);

// No geometry, or an empty one (also when it cannot say).
bool IsEmptyGeometry(host::IGeometry* geometry);

// The whole text of a stream read as JSON into a new host JSON object (the host's JSON reader).
win::HRESULT ReadJsonObject(win::IStream* stream, host::IJSONObject** json);
// A JSON file read into a new host JSON object (the file stream in read mode, the host's JSON
// reader): each failure of those objects is returned.
win::HRESULT ReadJsonObjectFile(const host::String& path, host::IJSONObject** json);
// The object written with the host's JSON writer into the file at path (created or emptied).
win::HRESULT WriteJsonObjectFile(const host::String& path, host::IJSONObject* json);

// path + separator + name (no separator doubled).
host::String JoinPath(const host::String& folder, const char16_t* name);
// The text without trailing separators (a root keeps its own).
host::String WithoutTrailingSeparator(const host::String& path);

}  // namespace kest
