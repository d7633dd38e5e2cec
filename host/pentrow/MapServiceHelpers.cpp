// Pentrow's map service helpers.

#include "host/pentrow/MapServiceHelpers.h"

#include "host/baldrin/FileSystemPath.h"
#include "host/chartel/detail/JsonBridge.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/plotvane/detail/DocumentJson.h"
#include "platform/text.h"

namespace host {

using tiles::Json;
using win::HRESULT;

namespace {

// Fills in the root description of a tile cache from several JSON objects and writes a JSON object
// to disk. QueryJSONRoot first copies its inputs into plain JSON values, so every lookup goes
// through one absent-tolerant helper that yields null for a missing key, then sets the results one
// by one on the caller's root. WriteJSONFile is independent of it: it checks the folder and name,
// serializes and writes the text as UTF-8.
Json Member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? Json() : *it;
}

}  // namespace

HRESULT MapServiceHelpers::QueryJSONRoot(const char16_t* name, IJSONObject* serviceContents,
                                         IJSONObject* resourceContents, IJSONObject* storageInfo, IJSONObject* root,
                                         IJSONObject* tileInfo, ICacheInfo* cacheInfo, win::LONG maxLevel,
                                         win::LONG minLevel, bool trimLods) {
  KEST_HOST_HOOK("MapServiceHelpers.QueryJSONRoot");
  if (!root) return win::E_POINTER;
  // Inputs that are NULL stay empty objects, so the lookups below need no further null checks.
  Json service = Json::object(), resource = Json::object(), tile = Json::object(), current = Json::object();
  if (serviceContents) KEST_TRY(tiles::FromHostJson(serviceContents, &service));
  if (resourceContents) KEST_TRY(tiles::FromHostJson(resourceContents, &resource));
  if (tileInfo) KEST_TRY(tiles::FromHostJson(tileInfo, &tile));
  KEST_TRY(tiles::FromHostJson(root, &current));
  // Callers may give the levels in either order; the range tests below rely on minLevel being the
  // lower one.
  if (minLevel > maxLevel) std::swap(minLevel, maxLevel);

  // A member that is missing or not a string becomes "", so the text members of root are strings
  // in every case.
  auto text = [](const Json& object, const char* key) {
    Json v = Member(object, key);
    return v.is_string() ? v : Json("");
  };
  KEST_TRY(tiles::AddMember(root, "name", docs::U8(name ? name : u"")));
  KEST_TRY(tiles::AddMember(root, "serviceDescription", text(service, "serviceDescription")));
  KEST_TRY(tiles::AddMember(root, "copyrightText", text(service, "copyrightText")));
  Json reference = Member(tile, "spatialReference");
  if (!reference.is_object()) reference = Member(service, "spatialReference");
  if (reference.is_object()) KEST_TRY(tiles::AddMember(root, "spatialReference", reference));
  // The test reads the copy of root taken at the start; an extent there that is not an object,
  // such as null, counts as absent.
  for (const char* extent : {"initialExtent", "fullExtent"})
    if (!Member(current, extent).is_object() && Member(service, extent).is_object())
      KEST_TRY(tiles::AddMember(root, extent, Member(service, extent)));
  KEST_TRY(tiles::AddMember(root, "minLOD", minLevel));
  KEST_TRY(tiles::AddMember(root, "maxLOD", maxLevel));

  double minScale = 0, maxScale = 0;
  if (cacheInfo) {
    tiles::CacheParts parts;
    KEST_TRY(tiles::ReadCacheParts(cacheInfo, &parts));
    bool first = true;
    // With scales 400, 200, 100 and 50 at levels 0 to 3 and a range of 1 to 2, minScale becomes
    // 200 and maxScale 100.
    for (const tiles::Lod& l : parts.scheme.lods)
      if (l.level >= minLevel && l.level <= maxLevel) {
        if (first) minScale = l.scale;
        maxScale = l.scale;
        first = false;
      }
  }
  KEST_TRY(tiles::AddMember(root, "minScale", minScale));
  KEST_TRY(tiles::AddMember(root, "maxScale", maxScale));
  Json layers = Member(resource, "layers");
  if (!layers.is_array()) layers = Member(service, "layers");
  KEST_TRY(tiles::AddMember(root, "layers", layers.is_array() ? layers : Json::array()));

  // This changes the caller's tileInfo, not root. Entries without an integer "level" are dropped
  // too.
  if (trimLods && tileInfo && Member(tile, "lods").is_array()) {
    Json kept = Json::array();
    for (const Json& l : tile["lods"])
      if (l.is_object() && l.contains("level") && l["level"].is_number_integer() && l["level"].get<win::LONG>() >= minLevel &&
          l["level"].get<win::LONG>() <= maxLevel)
        kept.push_back(l);
    KEST_TRY(tiles::AddMember(tileInfo, "lods", kept));
  }
  if (storageInfo) KEST_TRY(root->AddObject(u"storageInfo", storageInfo));
  return win::S_OK;
}

HRESULT MapServiceHelpers::WriteJSONFile(const char16_t* folder, const char16_t* fileName, IJSONObject* json) {
  KEST_HOST_HOOK("MapServiceHelpers.WriteJSONFile");
  if (!json) return win::E_POINTER;
  std::u16string file = fileName ? fileName : u"";
  // The name must be one plain path component: "root.json" passes, "a/root.json" does not, so the
  // join below stays directly inside folder.
  if (!folder || !*folder || file.empty() || file == u"." || file == u".." ||
      file.find_first_of(u"/\\") != std::u16string::npos)
    return win::E_INVALIDARG;
  if (!FileSystemPath(folder).IsDirectory()) return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
  win::BSTR text = nullptr;
  KEST_TRY(json->Serialize(kJSONIndented, &text));
  // Converted before the string is freed, since text is owned here once Serialize succeeds.
  std::string utf8 = win::ToUtf8(text ? text : u"");
  win::SysFreeString(text);
  return detail::WriteWholeFile(FileSystemPath(folder).Joined(file).GetPathString().u16(),
                                reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

}  // namespace host
