// The JSON forms of cache descriptions, and the bridge between nlohmann JSON and host JSON.

#include "host/chartel/JSONSerializerCarto.h"

#include "host/chartel/detail/JsonBridge.h"
#include "host/plotvane/detail/DocumentJson.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host {
namespace tiles {

using win::HRESULT;

// Picks the host call from the type the JSON value holds, and recurses through AddMembers for
// nested objects, so nesting of any depth is handled. The first failing HRESULT is passed back.
HRESULT AddMember(IJSONObject* target, const std::string& name, const Json& value) {
  std::u16string n = docs::U16(name);
  switch (value.type()) {
    case Json::value_t::null: return target->AddNull(n.c_str());
    case Json::value_t::boolean:
      return target->AddBoolean(n.c_str(), value.get<bool>() ? win::VARIANT_TRUE : win::VARIANT_FALSE);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return target->AddInteger(n.c_str(), value.get<int64_t>());
    case Json::value_t::number_float: return target->AddNumber(n.c_str(), value.get<double>());
    case Json::value_t::string: return target->AddString(n.c_str(), docs::U16(value.get<std::string>()).c_str());
    case Json::value_t::object: {
      win::ComPtr<IJSONObject> member;
      // The child comes from the target under its name and is filled in place, so no later add is
      // needed. If filling it fails, this code does not take the child out again.
      KEST_TRY(target->AddNewObject(n.c_str(), member.put()));
      return AddMembers(member.get(), value);
    }
    case Json::value_t::array: {
      // Arrays are built through their text, which the host object reads back exactly.
      win::ComPtr<IJSONObject> holder;
      KEST_TRY(win::CoCreate(CLSID_JSONObject, &holder));
      // The array is wrapped because Parse is called on an object: [1,2] travels as {"a":[1,2]}
      // and is fetched back under the same key, which must match in both places.
      KEST_TRY(holder->Parse(docs::U16(Json{{"a", value}}.dump()).c_str()));
      win::ComPtr<IJSONArray> array;
      KEST_TRY(holder->GetArray(u"a", array.put()));
      return target->AddArray(n.c_str(), array.get());
    }
    // Reached by nlohmann's binary and discarded values, which have no plain JSON form.
    default: return win::E_INVALIDARG;
  }
}

// Adds to whatever the target already holds. It stops at the first member that fails, and those
// added before it are not rolled back.
HRESULT AddMembers(IJSONObject* target, const Json& object) {
  if (!target) return win::E_POINTER;
  if (!object.is_object()) return win::E_INVALIDARG;
  for (auto it = object.begin(); it != object.end(); ++it) KEST_TRY(AddMember(target, it.key(), it.value()));
  return win::S_OK;
}

HRESULT FromHostJson(IJSONObject* source, Json* out) {
  if (!source || !out) return win::E_POINTER;
  win::BSTR text = nullptr;
  KEST_TRY(source->Serialize(kJSONCompact, &text));
  // With exceptions turned off, malformed text yields a discarded value, which is turned into
  // E_FAIL below.
  Json parsed = Json::parse(win::ToUtf8(text ? text : u""), nullptr, false);
  // Freed before the check, so a failed parse releases the string too; *out is written only after
  // a good parse.
  win::SysFreeString(text);
  if (parsed.is_discarded()) return win::E_FAIL;
  *out = std::move(parsed);
  return win::S_OK;
}

// On success the caller owns the reference in *out. On failure *out stays null and the ComPtr
// releases the partly filled object.
HRESULT NewHostJson(const Json& object, IJSONObject** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  win::ComPtr<IJSONObject> json;
  KEST_TRY(win::CoCreate(CLSID_JSONObject, &json));
  KEST_TRY(AddMembers(json.get(), object));
  *out = json.Detach();
  return win::S_OK;
}

Json TileInfoJson(const Scheme& s) {
  Json lods = Json::array();
  for (const Lod& l : s.lods) lods.push_back(Json{{"level", l.level}, {"resolution", l.resolution}, {"scale", l.scale}});
  Json out{{"rows", s.rows}, {"cols", s.cols}, {"dpi", s.dpi}, {"origin", Json{{"x", s.originX}, {"y", s.originY}}}};
  out["spatialReference"] = Json{{"code", s.code}};
  out["lods"] = std::move(lods);
  return out;
}

// Without withTransparency the "transparent" key is left out, not set to false. With it, "png"
// gives true and "JPEG" gives false.
Json ImageInfoJson(const ImageFormat& image, bool withTransparency) {
  Json out{{"format", docs::U8(image.format)}, {"compressionQuality", image.quality}, {"antialiasing", image.antialiasing}};
  if (withTransparency)
    out["transparent"] = win::EqualsIgnoreCase(image.format, u"PNG") || win::EqualsIgnoreCase(image.format, u"MIXED");
  return out;
}

Json StorageInfoJson(const Storage& storage) {
  return Json{{"storageFormat", docs::U8(StorageFormatName(storage.format))}, {"packetSize", storage.packetSize}};
}

Json EnvelopeJson(double xmin, double ymin, double xmax, double ymax, int code) {
  Json out{{"xmin", xmin}, {"ymin", ymin}, {"xmax", xmax}, {"ymax", ymax}};
  // Code 0 means no known reference, so the key is omitted.
  if (code) out["spatialReference"] = Json{{"code", code}};
  return out;
}

}  // namespace tiles

// A null target is an error, while a null scheme returns S_FALSE, a success code, with nothing
// added. The scheme is read in full first, so a failed read leaves the target untouched.
win::HRESULT JSONSerializerCarto::QueryJSONTileCacheInfo(ITileCacheInfo* scheme, IJSONObject* target) {
  if (!target) return win::E_POINTER;
  if (!scheme) return win::S_FALSE;
  tiles::Scheme s;
  KEST_TRY(tiles::ReadScheme(scheme, &s));
  return tiles::AddMembers(target, tiles::TileInfoJson(s));
}

win::HRESULT JSONSerializerCarto::QueryJSONTileImageCacheInfo(ITileImageInfo* image, IJSONObject* target,
                                                              bool withTransparency) {
  if (!target) return win::E_POINTER;
  // S_FALSE passes a FAILED check, so a caller that must know whether members were written has to
  // compare with S_OK.
  if (!image) return win::S_FALSE;
  tiles::ImageFormat f;
  KEST_TRY(tiles::ReadImageFormat(image, &f));
  return tiles::AddMembers(target, tiles::ImageInfoJson(f, withTransparency));
}

win::HRESULT JSONSerializerCarto::QueryJSONCacheStorageInfo(ICacheStorageInfo* storage, IJSONObject* target) {
  if (!target) return win::E_POINTER;
  if (!storage) return win::S_FALSE;
  tiles::Storage s;
  KEST_TRY(tiles::ReadStorage(storage, &s));
  return tiles::AddMembers(target, tiles::StorageInfoJson(s));
}

}  // namespace host
