#pragma once

// Internal to the host library: the layers and standalone tables of a map in a host document,
// as the map document object, the feature service generator and the mobile exporter see them,
// with their service layer and table ids (host/README.md, "Mobile maps").

#include <string>
#include <vector>

#include "host/plotvane/detail/DocumentJson.h"

namespace host::docs {

// Id members of a definition; a missing or non-integer member reads as -1 (no id).
inline constexpr const char* kServiceLayerIdMember = "serviceLayerId";
inline constexpr const char* kServiceTableIdMember = "serviceTableId";

struct MapMember {
  std::string uri;
  bool table = false;
  int parent = -1;  // index of the group (in the same list) that lists it first; -1 at the top
};

// Every layer of the map at any depth, depth first in document order, each group before its
// sublayers; a definition listed twice (or in a circle) counts once, where it is first met.
std::vector<MapMember> MapLayers(const Json& doc, const Json& map);
// The map's standalone tables, in order.
std::vector<MapMember> MapTables(const Json& doc, const Json& map);

// The definition of that URI (nullptr for none).
Json* FindDefinition(Json& doc, const std::string& uri);
const Json* FindDefinition(const Json& doc, const std::string& uri);

// The id member of a definition or member object; -1 when it has none.
int32_t IdOf(const Json& object, const char* member);

}  // namespace host::docs
