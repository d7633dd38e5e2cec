#pragma once

// Internal to the host library: the tile cache stand-ins build JSON with nlohmann's ordered
// JSON and hand it over as host JSON objects (and read host JSON objects back the same way).

#include <nlohmann/json.hpp>

#include "host/chartel/detail/CacheParts.h"
#include "host/objects/json/JSON.h"

namespace host::tiles {

// Adds (or replaces) every member of object in target, nested objects and arrays included.
win::HRESULT AddMembers(IJSONObject* target, const Json& object);
// Adds value as the member name of target.
win::HRESULT AddMember(IJSONObject* target, const std::string& name, const Json& value);
// The host object as nlohmann JSON.
win::HRESULT FromHostJson(IJSONObject* source, Json* out);
// A new host JSON object holding object's members.
win::HRESULT NewHostJson(const Json& object, IJSONObject** out);

// The JSON forms of the cache parts (JSONSerializerCarto's shapes).
Json TileInfoJson(const Scheme& scheme);
Json ImageInfoJson(const ImageFormat& image, bool withTransparency);
Json StorageInfoJson(const Storage& storage);
// {"xmin", "ymin", "xmax", "ymax", "spatialReference": {"code"}} (no reference member for code 0).
Json EnvelopeJson(double xmin, double ymin, double xmax, double ymax, int code);

}  // namespace host::tiles
