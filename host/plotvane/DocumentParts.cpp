/*
 * Cuts smaller documents out of a larger one: a single map, a map service, a layer file or one
 * layer with its sublayers. Each function gathers the root URIs its result needs and lets
 * ReachableDefinitions pick the definitions those roots lead to, so unrelated ones stay behind.
 * The source is only read, and the results carry no version or release, which are stamped on
 * saving.
 */
#include "host/objects/json/Members.h"
#include "host/plotvane/detail/DocumentParts.h"

#include <map>
#include <set>

namespace host::docs {
namespace {

// Entries that are not strings are dropped, and anything but an array gives an empty list.
std::vector<std::string> Strings(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const Json& u : list)
      if (u.is_string()) out.push_back(u.get<std::string>());
  return out;
}

}  // namespace

std::vector<std::string> MapRoots(const Json& map) {
  std::vector<std::string> roots = Strings(host::MemberOr(map, "layers", Json::array()));
  for (auto& t : Strings(host::MemberOr(map, "tables", Json::array()))) roots.push_back(t);
  return roots;
}

Json ReachableDefinitions(const Json& doc, const std::vector<std::string>& roots) {
  // Holds pointers into doc itself, so doc must outlive the walk unchanged. When a URI occurs
  // twice, the first definition supplies the sublayers.
  std::map<std::string, const Json*> byUri;
  const Json defs = host::MemberOr(doc, "definitions", Json::array());
  auto it = doc.find("definitions");
  if (it != doc.end() && it->is_array())
    for (const Json& d : *it)
      if (d.is_object() && d.contains("uri") && d["uri"].is_string()) byUri.emplace(d["uri"].get<std::string>(), &d);
  std::set<std::string> seen;
  std::vector<std::string> todo(roots.rbegin(), roots.rend());
  while (!todo.empty()) {
    std::string uri = todo.back();
    todo.pop_back();
    auto found = byUri.find(uri);
    // Skips URIs without a definition and those already visited, so sublayers that refer to each
    // other in a circle still end.
    if (found == byUri.end() || !seen.insert(uri).second) continue;
    for (auto& s : Strings(host::MemberOr(*found->second, "sublayers", Json::array()))) todo.push_back(s);
  }
  // A second pass over the document keeps its order: root "g" with sublayers "b" and "a" in a
  // document listing a, b, g, x gives a, b, g.
  Json out = Json::array();
  if (it != doc.end() && it->is_array())
    for (const Json& d : *it)
      if (d.is_object() && d.contains("uri") && d["uri"].is_string() && seen.count(d["uri"].get<std::string>()))
        out.push_back(d);
  return out;
}

Json MapDocumentOf(const Json& doc, size_t index) {
  auto maps = doc.find("maps");
  // A null Json, not an empty document, tells the caller that there is no such map.
  if (maps == doc.end() || !maps->is_array() || index >= maps->size()) return Json();
  const Json& map = (*maps)[index];
  Json out = Json::object();
  out["type"] = TypeText(Kind::Map);
  if (map.contains("metadata")) out["metadata"] = map["metadata"];
  out["maps"] = Json::array({map});
  out["definitions"] = ReachableDefinitions(doc, MapRoots(map));
  return out;
}

Json MapServiceDocumentOf(const Json& doc) {
  Json out = Json::object();
  out["type"] = TypeText(Kind::MapService);
  if (doc.contains("metadata")) out["metadata"] = doc["metadata"];
  out["maps"] = host::MemberOr(doc, "maps", Json::array());
  std::vector<std::string> roots;
  for (const Json& m : out["maps"])
    for (auto& r : MapRoots(m)) roots.push_back(r);
  out["definitions"] = ReachableDefinitions(doc, roots);
  return out;
}

Json LayerFileOf(const Json& doc) {
  Json out = Json::object();
  out["type"] = TypeText(Kind::LayerFile);
  std::vector<std::string> layers;
  auto maps = doc.find("maps");
  // A layer file lists its layers at the top level; from other documents only the first map's
  // layers are taken, without its tables.
  if (host::MemberOr(doc, "type", std::string()) == TypeText(Kind::LayerFile)) {
    layers = Strings(host::MemberOr(doc, "layers", Json::array()));
  } else if (maps != doc.end() && maps->is_array() && !maps->empty()) {
    layers = Strings(host::MemberOr((*maps)[0], "layers", Json::array()));
  }
  std::vector<std::string> roots = layers;
  std::vector<std::string> deps = Strings(host::MemberOr(doc, "dependencies", Json::array()));
  // Dependencies become roots so that their definitions come along, but they stay out of "layers".
  for (auto& d : deps) roots.push_back(d);
  out["layers"] = layers;
  out["definitions"] = ReachableDefinitions(doc, roots);
  if (!deps.empty()) out["dependencies"] = deps;
  return out;
}

// A URI without a definition is still listed in "layers", with "definitions" left empty.
Json LayerFileOfTree(const Json& doc, const std::string& uri) {
  Json out = Json::object();
  out["type"] = TypeText(Kind::LayerFile);
  out["layers"] = Json::array({uri});
  out["definitions"] = ReachableDefinitions(doc, {uri});
  return out;
}

}  // namespace host::docs
