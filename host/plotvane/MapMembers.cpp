/*
 * Turns the URI lists of a map into flat lists of its layers and tables by looking each URI up in
 * the document's "definitions". Both walks pass over entries that are not strings, lack a
 * definition or were listed before. Layers come out depth first, with a group ahead of its
 * sublayers, which refer back to it by index.
 */
#include "host/objects/json/Members.h"
#include "host/plotvane/detail/MapMembers.h"

#include <functional>
#include <limits>
#include <set>

namespace host::docs {

Json* FindDefinition(Json& doc, const std::string& uri) {
  auto defs = doc.find("definitions");
  if (defs == doc.end() || !defs->is_array()) return nullptr;
  for (Json& d : *defs)
    if (d.is_object() && host::MemberOr(d, "uri", std::string()) == uri) return &d;
  return nullptr;
}

const Json* FindDefinition(const Json& doc, const std::string& uri) {
  return FindDefinition(const_cast<Json&>(doc), uri);
}

int32_t IdOf(const Json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || !it->is_number_integer()) return -1;
  // Read as 64 bits first, so that 3000000000 is seen to be out of range and gives -1 instead of
  // being cut down to 32 bits.
  const int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(v);
}

std::vector<MapMember> MapLayers(const Json& doc, const Json& map) {
  std::vector<MapMember> out;
  std::set<std::string> seen;
  std::function<void(const Json&, int)> walk = [&](const Json& uris, int parent) {
    if (!uris.is_array()) return;
    for (const Json& u : uris) {
      if (!u.is_string()) continue;
      const std::string uri = u.get<std::string>();
      const Json* def = FindDefinition(doc, uri);
      // The URI is marked before its sublayers are walked, so a group that contains itself,
      // directly or through others, ends the recursion here.
      if (!def || !seen.insert(uri).second) continue;
      out.push_back(MapMember{uri, false, parent});
      // A group at index 0 with two plain sublayers gives parents -1, 0, 0.
      const int self = static_cast<int>(out.size()) - 1;
      auto subs = def->find("sublayers");
      if (subs != def->end()) walk(*subs, self);
    }
  };
  auto layers = map.find("layers");
  if (layers != map.end()) walk(*layers, -1);
  return out;
}

std::vector<MapMember> MapTables(const Json& doc, const Json& map) {
  std::vector<MapMember> out;
  std::set<std::string> seen;
  auto tables = map.find("tables");
  if (tables == map.end() || !tables->is_array()) return out;
  for (const Json& u : *tables) {
    if (!u.is_string()) continue;
    const std::string uri = u.get<std::string>();
    if (FindDefinition(doc, uri) && seen.insert(uri).second) out.push_back(MapMember{uri, true, -1});
  }
  return out;
}

}  // namespace host::docs
