#pragma once

// Internal to the host library: documents made from parts of others (a map of a project as a
// map document, a map service document, a layer file of a map's layers).

#include <string>
#include <vector>

#include "host/plotvane/detail/DocumentJson.h"

namespace host::docs {

// The definitions reachable from the roots through sublayers (and a map's tables), in the
// order the document holds them. Unknown URIs are skipped; circles end.
Json ReachableDefinitions(const Json& doc, const std::vector<std::string>& roots);
// The URIs of a map object's layers and tables.
std::vector<std::string> MapRoots(const Json& map);
// A map document of the map at index (with only the definitions it uses); null when none.
Json MapDocumentOf(const Json& doc, size_t index);
// A map service document of every map of doc.
Json MapServiceDocumentOf(const Json& doc);
// A layer file of the first map's layers, or of a layer file's own layers (dependencies kept).
Json LayerFileOf(const Json& doc);
// A layer file of one layer tree (the layer, its sublayers and dependencies).
Json LayerFileOfTree(const Json& doc, const std::string& uri);

}  // namespace host::docs
