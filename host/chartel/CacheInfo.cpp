// The cache description objects, their persistence and their XML form.

#include "host/chartel/CacheInfo.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstring>

#include "host/chartel/detail/CacheParts.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/plotvane/detail/CimObjects.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host {
namespace tiles {

using win::HRESULT;

namespace {

// DefaultScheme puts the tile origin at (-kWorldOrigin, kWorldOrigin), the top left corner.
constexpr double kWorldOrigin = 20037508.342787;
// Scale and resolution of level 0 in DefaultScheme; each further level halves both.
constexpr double kTopScale = 591657527.591555;
constexpr double kTopResolution = 156543.03392800014;

bool Finite(double v) { return std::isfinite(v); }

// ---- persistence: a 32-bit length and the JSON text of the object ------------------------------

HRESULT WriteJsonToStream(win::IStream* stream, const Json& json) {
  // The prefix is written byte by byte, lowest first, so the format doesn't depend on the
  // machine's byte order. A text of 300 bytes (0x012C) gets the prefix 2C 01 00 00.
  if (!stream) return win::E_POINTER;
  std::string text = json.dump();
  uint32_t length = static_cast<uint32_t>(text.size());
  uint8_t prefix[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  win::ULONG written = 0;
  HRESULT hr = stream->Write(prefix, 4, &written);
  if (win::FAILED(hr)) return hr;
  // A stream may report success and still take fewer bytes, so the count is checked after both
  // writes.
  if (written != 4) return win::STG_E_WRITEFAULT;
  hr = stream->Write(text.data(), length, &written);
  if (win::FAILED(hr)) return hr;
  return written == length ? win::S_OK : win::STG_E_WRITEFAULT;
}

// Reads what WriteJsonToStream wrote and leaves the stream just after it, so several objects can
// follow one another in a stream. *json is set only when the whole text was read and parsed to a
// JSON object; the stream position isn't restored on failure.
HRESULT ReadJsonFromStream(win::IStream* stream, Json* json) {
  if (!stream) return win::E_POINTER;
  uint8_t prefix[4] = {};
  win::ULONG read = 0;
  HRESULT hr = stream->Read(prefix, 4, &read);
  if (win::FAILED(hr)) return hr;
  if (read != 4) return win::STG_E_READFAULT;
  // The top byte is widened to unsigned before the shift: as an int, a value of 128 or more would
  // be shifted into the sign bit.
  uint32_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
  // The length comes from the stream, so it is limited to 64 MiB before memory is allocated for
  // it.
  if (length > (64u << 20)) return win::STG_E_READFAULT;
  std::string text(length, '\0');
  hr = stream->Read(text.data(), length, &read);
  if (win::FAILED(hr)) return hr;
  if (read != length) return win::STG_E_READFAULT;
  // The last argument turns parse exceptions off; bad text comes back as a discarded value, tested
  // next.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  *json = std::move(parsed);
  return win::S_OK;
}

// Implements IPersistStream for a class whose state has a JSON form (ToJson, FromJson).
template <class Derived>
class Persistable : public win::IPersistStream {
 public:
  // The derived class calls this from QueryOther. The casts choose the base whose vtable fits the
  // interface asked for; null means the interface isn't one of these two.
  void* PersistInterface(win::REFIID iid) {
    if (iid == win::IID_IPersistStream) return static_cast<win::IPersistStream*>(this);
    if (iid == win::IID_IPersist) return static_cast<win::IPersist*>(this);
    return nullptr;
  }
  HRESULT GetClassID(win::CLSID* clsid) override {
    if (!clsid) return win::E_POINTER;
    *clsid = Derived::kClassId;
    return win::S_OK;
  }
  HRESULT IsDirty() override { return win::S_FALSE; }
  // Derived::FromJson does the checking and decides what happens to the old state. The hook name
  // is the same for the four classes below.
  HRESULT Load(win::IStream* stream) override {
    KEST_HOST_HOOK("CacheInfo.Load");
    Json json;
    HRESULT hr = ReadJsonFromStream(stream, &json);
    if (win::FAILED(hr)) return hr;
    return static_cast<Derived*>(this)->FromJson(json);
  }
  // The JSON is built in full before the stream is touched, so a failing ToJson writes nothing.
  // The clear-dirty flag is ignored, as no dirty state is kept.
  HRESULT Save(win::IStream* stream, win::BOOL) override {
    KEST_HOST_HOOK("CacheInfo.Save");
    Json json;
    HRESULT hr = static_cast<Derived*>(this)->ToJson(&json);
    if (win::FAILED(hr)) return hr;
    return WriteJsonToStream(stream, json);
  }
  HRESULT GetSizeMax(win::ULONGLONG* size) override {
    if (!size) return win::E_POINTER;
    Json json;
    static_cast<Derived*>(this)->ToJson(&json);
    *size = json.dump().size() + 4;
    return win::S_OK;
  }
};

// ---- the four classes --------------------------------------------------------------------------

class TileCacheInfoObject final : public ComObject<TileCacheInfoObject, ITileCacheInfo>,
                                  public Persistable<TileCacheInfoObject> {
 public:
  static constexpr win::CLSID kClassId = CLSID_TileCacheInfo;
  TileCacheInfoObject() : s_(DefaultScheme()) {}

  // IUnknown is inherited twice, through ComObject and through Persistable. These three overrides
  // send both paths to ComObject's single reference count; the other classes here do the same.
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  void* QueryOther(win::REFIID iid) {
    return PersistInterface(iid);
  }

  // The reference is built from the stored code on request. Code 0 means that there is none and
  // gives S_FALSE with a null pointer, which is still a success code, so callers must test the
  // pointer.
  HRESULT get_SpatialReference(ISpatialReference** reference) override {
    if (!reference) return win::E_POINTER;
    *reference = nullptr;
    if (s_.code == 0) return win::S_FALSE;
    *reference = docs::SpatialReferenceOf(s_.code).Detach();
    return *reference ? win::S_OK : win::E_FAIL;
  }
  // Only the factory code is kept, not the object, so later changes to the passed object have no
  // effect here. Null stores 0, and a failing get_FactoryCode leaves the old code in place.
  HRESULT putref_SpatialReference(ISpatialReference* reference) override {
    win::LONG code = 0;
    if (reference) {
      HRESULT hr = reference->get_FactoryCode(&code);
      if (win::FAILED(hr)) return hr;
    }
    s_.code = code;
    return win::S_OK;
  }
  HRESULT get_FactoryCode(win::LONG* code) override {
    if (!code) return win::E_POINTER;
    *code = s_.code;
    return win::S_OK;
  }
  HRESULT GetOrigin(double* x, double* y) override {
    if (!x || !y) return win::E_POINTER;
    *x = s_.originX;
    *y = s_.originY;
    return win::S_OK;
  }
  HRESULT PutOrigin(double x, double y) override {
    // NaN and infinity are refused because JSON has no number form for them.
    if (!Finite(x) || !Finite(y)) return win::E_INVALIDARG;
    s_.originX = x;
    s_.originY = y;
    return win::S_OK;
  }
  HRESULT get_TileCols(win::LONG* v) override { return Get(s_.cols, v); }
  HRESULT put_TileCols(win::LONG v) override { return PutSize(&s_.cols, v); }
  HRESULT get_TileRows(win::LONG* v) override { return Get(s_.rows, v); }
  HRESULT put_TileRows(win::LONG v) override { return PutSize(&s_.rows, v); }
  HRESULT get_DPI(win::LONG* v) override { return Get(s_.dpi, v); }
  HRESULT put_DPI(win::LONG v) override { return PutSize(&s_.dpi, v); }
  HRESULT get_LODCount(win::LONG* count) override { return Get(static_cast<win::LONG>(s_.lods.size()), count); }
  // index is the position in the list, not the level number. The two agree in the default scheme,
  // but after RemoveLOD(0) index 0 holds level 1.
  HRESULT GetLOD(win::LONG index, win::LONG* level, double* scale, double* resolution) override {
    if (!level || !scale || !resolution) return win::E_POINTER;
    if (index < 0 || index >= static_cast<win::LONG>(s_.lods.size())) return win::DISP_E_BADINDEX;
    *level = s_.lods[index].level;
    *scale = s_.lods[index].scale;
    *resolution = s_.lods[index].resolution;
    return win::S_OK;
  }
  // Appends without sorting or looking for duplicates, so the caller sets the order. If a level is
  // added twice, LevelResolution finds the earlier one.
  HRESULT AddLOD(win::LONG level, double scale, double resolution) override {
    if (level < 0 || !Finite(scale) || !Finite(resolution) || scale <= 0 || resolution <= 0) return win::E_INVALIDARG;
    s_.lods.push_back(Lod{level, scale, resolution});
    return win::S_OK;
  }
  HRESULT RemoveLOD(win::LONG index) override {
    if (index < 0 || index >= static_cast<win::LONG>(s_.lods.size())) return win::DISP_E_BADINDEX;
    // Later entries move down by one; a loop that removes several should run from the end.
    s_.lods.erase(s_.lods.begin() + index);
    return win::S_OK;
  }
  HRESULT RemoveAllLODs() override {
    s_.lods.clear();
    return win::S_OK;
  }

  HRESULT ToJson(Json* json) {
    *json = SchemeToJson(s_);
    return win::S_OK;
  }
  // Parses into a local first, so bad JSON leaves the present scheme as it was.
  HRESULT FromJson(const Json& json) {
    Scheme s;
    if (!SchemeFromJson(json, &s)) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    s_ = std::move(s);
    return win::S_OK;
  }

 private:
  static HRESULT Get(win::LONG value, win::LONG* out) {
    if (!out) return win::E_POINTER;
    *out = value;
    return win::S_OK;
  }
  // Shared limit for tile columns, tile rows and DPI: 1 to 4096, both ends allowed. SchemeFromXml
  // tests the same range, so keep the two in step.
  static HRESULT PutSize(win::LONG* target, win::LONG value) {
    if (value < 1 || value > 4096) return win::E_INVALIDARG;
    *target = value;
    return win::S_OK;
  }
  Scheme s_;
};

// Format name, quality and antialiasing of the tile images, held in one ImageFormat value.
class TileImageInfoObject final : public ComObject<TileImageInfoObject, ITileImageInfo>,
                                  public Persistable<TileImageInfoObject> {
 public:
  static constexpr win::CLSID kClassId = CLSID_TileImageInfo;
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  void* QueryOther(win::REFIID iid) {
    return PersistInterface(iid);
  }

  HRESULT get_Format(win::BSTR* format) override { return detail::OutBstr(f_.format, format); }
  HRESULT put_Format(win::LPCOLESTR format) override {
    // The name may not be empty, but its spelling isn't checked against a list here.
    if (!format || !*format) return win::E_INVALIDARG;
    f_.format = format;
    return win::S_OK;
  }
  HRESULT get_CompressionQuality(win::LONG* quality) override {
    if (!quality) return win::E_POINTER;
    *quality = f_.quality;
    return win::S_OK;
  }
  HRESULT put_CompressionQuality(win::LONG quality) override {
    // 0 and 100 are both valid.
    if (quality < 0 || quality > 100) return win::E_INVALIDARG;
    f_.quality = quality;
    return win::S_OK;
  }
  HRESULT get_Antialiasing(win::VARIANT_BOOL* on) override {
    if (!on) return win::E_POINTER;
    *on = f_.antialiasing ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  HRESULT put_Antialiasing(win::VARIANT_BOOL on) override {
    // Any nonzero value counts as true, and the getter answers with VARIANT_TRUE: putting 1 reads
    // back as -1.
    f_.antialiasing = on != 0;
    return win::S_OK;
  }

  HRESULT ToJson(Json* json) {
    *json = Json{{"format", docs::U8(f_.format)}, {"compressionQuality", f_.quality}, {"antialiasing", f_.antialiasing}};
    return win::S_OK;
  }
  // The format is required, while a missing quality becomes 75 and missing antialiasing becomes
  // false. The old values aren't kept for missing keys.
  HRESULT FromJson(const Json& json) {
    if (!json.contains("format") || !json["format"].is_string()) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    f_.format = docs::U16(json["format"].get<std::string>());
    f_.quality = json.value("compressionQuality", 75);
    f_.antialiasing = json.value("antialiasing", false);
    return win::S_OK;
  }

 private:
  ImageFormat f_;
};

// How tiles are stored: a format code and a packet size. In JSON the code is written as its name
// from StorageFormatName, so saved data doesn't depend on the numbers.
class CacheStorageInfoObject final
    : public ComObject<CacheStorageInfoObject, ICacheStorageInfo>,
      public Persistable<CacheStorageInfoObject> {
 public:
  static constexpr win::CLSID kClassId = CLSID_CacheStorageInfo;
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  void* QueryOther(win::REFIID iid) {
    return PersistInterface(iid);
  }

  HRESULT get_StorageFormat(win::LONG* code) override {
    if (!code) return win::E_POINTER;
    *code = s_.format;
    return win::S_OK;
  }
  HRESULT put_StorageFormat(win::LONG code) override {
    // A range test is enough only while the codes are consecutive from kCacheStorageExploded to
    // kCacheStorageCompactV2; StorageFormatFromName relies on the same order.
    if (code < kCacheStorageExploded || code > kCacheStorageCompactV2) return win::E_INVALIDARG;
    s_.format = code;
    return win::S_OK;
  }
  HRESULT get_PacketSize(win::LONG* size) override {
    if (!size) return win::E_POINTER;
    *size = s_.packetSize;
    return win::S_OK;
  }
  HRESULT put_PacketSize(win::LONG size) override {
    // size & (size - 1) is 0 only for a power of two: 128 & 127 is 0, while 96 & 95 is 64 and is
    // refused. With the limits this leaves 16, 32, 64, 128 and 256.
    if (size < 16 || size > 256 || (size & (size - 1)) != 0) return win::E_INVALIDARG;
    s_.packetSize = size;
    return win::S_OK;
  }

  HRESULT ToJson(Json* json) {
    *json = Json{{"storageFormat", docs::U8(StorageFormatName(s_.format))}, {"packetSize", s_.packetSize}};
    return win::S_OK;
  }
  HRESULT FromJson(const Json& json) {
    // A missing storageFormat is read as an empty name, which matches no format and gives -1, so
    // the key is required in effect. A missing packetSize becomes 128.
    win::LONG code = StorageFormatFromName(docs::U16(json.value("storageFormat", std::string())));
    win::LONG packet = json.value("packetSize", 128);
    if (code < 0 || packet < 16 || packet > 256 || (packet & (packet - 1)) != 0)
      return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    // Both values have passed their checks by now, so a refused object keeps its old pair.
    s_.format = code;
    s_.packetSize = packet;
    return win::S_OK;
  }

 private:
  Storage s_;
};

template <class T, class I>
win::ComPtr<I> NewPart() {
  auto object = MakeObject<T>();
  return win::ComPtr<I>(static_cast<I*>(object.get()));
}

// Groups the three parts and keeps them as interface pointers. All three exist at the start, and a
// caller may replace one or remove it with null. A caller who gets a part and changes it changes
// this cache info too.
class CacheInfoObject final : public ComObject<CacheInfoObject, ICacheInfo>,
                              public Persistable<CacheInfoObject> {
 public:
  static constexpr win::CLSID kClassId = CLSID_CacheInfo;
  CacheInfoObject()
      : scheme_(NewPart<TileCacheInfoObject, ITileCacheInfo>()),
        image_(NewPart<TileImageInfoObject, ITileImageInfo>()),
        storage_(NewPart<CacheStorageInfoObject, ICacheStorageInfo>()) {}

  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  void* QueryOther(win::REFIID iid) {
    return PersistInterface(iid);
  }

  HRESULT get_TileCacheInfo(ITileCacheInfo** scheme) override { return Out(scheme_, scheme); }
  // Holds the caller's own object, not a copy of its values, so its later changes show up in
  // ToJson. Null removes the part.
  HRESULT putref_TileCacheInfo(ITileCacheInfo* scheme) override {
    scheme_ = win::ComPtr<ITileCacheInfo>(scheme);
    return win::S_OK;
  }
  HRESULT get_TileImageInfo(ITileImageInfo** image) override { return Out(image_, image); }
  HRESULT putref_TileImageInfo(ITileImageInfo* image) override {
    image_ = win::ComPtr<ITileImageInfo>(image);
    return win::S_OK;
  }
  HRESULT get_StorageInfo(ICacheStorageInfo** storage) override { return Out(storage_, storage); }
  HRESULT putref_StorageInfo(ICacheStorageInfo* storage) override {
    storage_ = win::ComPtr<ICacheStorageInfo>(storage);
    return win::S_OK;
  }

  // Reads each part through its interface, as putref may have stored an object of another class.
  // An absent part gets no key, which FromJson turns back into an absent part.
  HRESULT ToJson(Json* json) {
    *json = Json::object();
    if (scheme_) {
      Scheme s;
      HRESULT hr = ReadScheme(scheme_.get(), &s);
      if (win::FAILED(hr)) return hr;
      (*json)["tileCacheInfo"] = SchemeToJson(s);
    }
    if (image_) {
      ImageFormat f;
      HRESULT hr = ReadImageFormat(image_.get(), &f);
      if (win::FAILED(hr)) return hr;
      (*json)["tileImageInfo"] = Json{{"format", docs::U8(f.format)}, {"compressionQuality", f.quality},
                                      {"antialiasing", f.antialiasing}};
    }
    if (storage_) {
      Storage s;
      HRESULT hr = ReadStorage(storage_.get(), &s);
      if (win::FAILED(hr)) return hr;
      (*json)["storageInfo"] = Json{{"storageFormat", docs::U8(StorageFormatName(s.format))}, {"packetSize", s.packetSize}};
    }
    return win::S_OK;
  }
  // Builds new parts in locals and swaps them in only when all have loaded, so an error in one
  // leaves the three old ones in place. A part without a key becomes null, not a default. Part
  // pointers that callers got earlier no longer belong to this object afterwards.
  HRESULT FromJson(const Json& json) {
    win::ComPtr<ITileCacheInfo> scheme;
    win::ComPtr<ITileImageInfo> image;
    win::ComPtr<ICacheStorageInfo> storage;
    if (json.contains("tileCacheInfo")) {
      auto part = MakeObject<TileCacheInfoObject>();
      HRESULT hr = part->FromJson(json["tileCacheInfo"]);
      if (win::FAILED(hr)) return hr;
      scheme = win::ComPtr<ITileCacheInfo>(static_cast<ITileCacheInfo*>(part.get()));
    }
    if (json.contains("tileImageInfo")) {
      auto part = MakeObject<TileImageInfoObject>();
      HRESULT hr = part->FromJson(json["tileImageInfo"]);
      if (win::FAILED(hr)) return hr;
      image = win::ComPtr<ITileImageInfo>(static_cast<ITileImageInfo*>(part.get()));
    }
    if (json.contains("storageInfo")) {
      auto part = MakeObject<CacheStorageInfoObject>();
      HRESULT hr = part->FromJson(json["storageInfo"]);
      if (win::FAILED(hr)) return hr;
      storage = win::ComPtr<ICacheStorageInfo>(static_cast<ICacheStorageInfo*>(part.get()));
    }
    scheme_ = scheme;
    image_ = image;
    storage_ = storage;
    return win::S_OK;
  }

 private:
  template <class I>
  static HRESULT Out(const win::ComPtr<I>& part, I** out) {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (!part) return win::S_FALSE;
    return part.CopyTo(out);
  }
  win::ComPtr<ITileCacheInfo> scheme_;
  win::ComPtr<ITileImageInfo> image_;
  win::ComPtr<ICacheStorageInfo> storage_;
};

// MakeCacheInfo and CacheObjectFromXml pass these CLSIDs to win::CoCreate. Each must be the same
// as the class's kClassId, which GetClassID reports to whoever saves the object.
KEST_HOST_CLASS(CLSID_TileCacheInfo, TileCacheInfoObject)
KEST_HOST_CLASS(CLSID_TileImageInfo, TileImageInfoObject)
KEST_HOST_CLASS(CLSID_CacheStorageInfo, CacheStorageInfoObject)
KEST_HOST_CLASS(CLSID_CacheInfo, CacheInfoObject)

// ---- XML -----------------------------------------------------------------------------------------

std::string Number(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

// Works byte by byte, which suits UTF-8: the bytes of a multi-byte character are all 0x80 or
// higher and can't be mistaken for these four.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Appends the element to *out, each line starting with indent: empty for a root element, two
// spaces inside CacheInfo. SchemeFromXml looks for these exact element names. A code of 0 is
// written too and reads back as no spatial reference.
void SchemeXml(const Scheme& s, const std::string& indent, std::string* out) {
  std::string& o = *out;
  o += indent + "<TileCacheInfo>\n";
  o += indent + "  <SpatialReference><FactoryCode>" + std::to_string(s.code) + "</FactoryCode></SpatialReference>\n";
  o += indent + "  <TileOrigin><X>" + Number(s.originX) + "</X><Y>" + Number(s.originY) + "</Y></TileOrigin>\n";
  o += indent + "  <TileCols>" + std::to_string(s.cols) + "</TileCols>\n";
  o += indent + "  <TileRows>" + std::to_string(s.rows) + "</TileRows>\n";
  o += indent + "  <DPI>" + std::to_string(s.dpi) + "</DPI>\n";
  o += indent + "  <LODInfos>\n";
  for (const Lod& l : s.lods)
    o += indent + "    <LODInfo><LevelID>" + std::to_string(l.level) + "</LevelID><Scale>" + Number(l.scale) +
         "</Scale><Resolution>" + Number(l.resolution) + "</Resolution></LODInfo>\n";
  o += indent + "  </LODInfos>\n";
  o += indent + "</TileCacheInfo>\n";
}

void ImageXml(const ImageFormat& f, const std::string& indent, std::string* out) {
  *out += indent + "<TileImageInfo><CacheTileFormat>" + Escape(docs::U8(f.format)) +
          "</CacheTileFormat><CompressionQuality>" + std::to_string(f.quality) + "</CompressionQuality><Antialiasing>" +
          (f.antialiasing ? "true" : "false") + "</Antialiasing></TileImageInfo>\n";
}

// The name needs no Escape, as it comes from the fixed texts of StorageFormatName.
void StorageXml(const Storage& s, const std::string& indent, std::string* out) {
  *out += indent + "<CacheStorageInfo><StorageFormat>" + docs::U8(StorageFormatName(s.format)) +
          "</StorageFormat><PacketSize>" + std::to_string(s.packetSize) + "</PacketSize></CacheStorageInfo>\n";
}

// Reading: the first child element of a name, its text.
xmlNodePtr Child(xmlNodePtr node, const char* name) {
  for (xmlNodePtr c = node ? node->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) return c;
  return nullptr;
}
bool Text(xmlNodePtr node, std::string* text) {
  if (!node) return false;
  // libxml2 returns an allocated copy, which must go back through xmlFree once the text is taken.
  xmlChar* content = xmlNodeGetContent(node);
  if (!content) return false;
  *text = reinterpret_cast<const char*>(content);
  xmlFree(content);
  return true;
}
// Also false for an absent element, since Text refuses a null node. *value changes only on
// success.
bool NumberOf(xmlNodePtr node, double* value) {
  std::string text;
  if (!Text(node, &text)) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // end still at the start means that no number was found. A number too large for a double, such
  // as 1e999, becomes infinity and is refused by Finite.
  if (end == text.c_str() || !Finite(v)) return false;
  *value = v;
  return true;
}
// Goes through double, which holds every 32-bit integer exactly. "1e2" gives 100 and "2.5" is
// refused; the size test runs before the cast because converting a value out of range is
// undefined.
bool IntegerOf(xmlNodePtr node, win::LONG* value) {
  double v = 0;
  if (!NumberOf(node, &v) || v != std::floor(v) || std::fabs(v) > 2147483647.0) return false;
  *value = static_cast<win::LONG>(v);
  return true;
}

// Collects into r and moves it to *s at the end, so a refused element leaves *s alone. TileOrigin
// is required; sizes, DPI and the level list may be missing, but one that is present must be
// valid.
bool SchemeFromXml(xmlNodePtr node, Scheme* s) {
  Scheme r;
  r.lods.clear();
  if (xmlNodePtr sr = Child(node, "SpatialReference")) {
    // A SpatialReference element must hold a readable code; leaving out the whole element is the
    // way to say that there is none.
    if (!IntegerOf(Child(sr, "FactoryCode"), &r.code)) return false;
  } else {
    r.code = 0;
  }
  xmlNodePtr origin = Child(node, "TileOrigin");
  if (!origin || !NumberOf(Child(origin, "X"), &r.originX) || !NumberOf(Child(origin, "Y"), &r.originY)) return false;
  // A missing element keeps the value a fresh Scheme has; only a present but unreadable one fails.
  // The same holds for TileRows and DPI.
  if (xmlNodePtr c = Child(node, "TileCols"); c && !IntegerOf(c, &r.cols)) return false;
  if (xmlNodePtr c = Child(node, "TileRows"); c && !IntegerOf(c, &r.rows)) return false;
  if (xmlNodePtr c = Child(node, "DPI"); c && !IntegerOf(c, &r.dpi)) return false;
  if (r.cols < 1 || r.cols > 4096 || r.rows < 1 || r.rows > 4096 || r.dpi < 1 || r.dpi > 4096) return false;
  // Takes each element below LODInfos as a level, whatever its name, and skips text and comments.
  for (xmlNodePtr l = Child(node, "LODInfos") ? Child(node, "LODInfos")->children : nullptr; l; l = l->next) {
    if (l->type != XML_ELEMENT_NODE) continue;
    Lod lod;
    // The same limits as in AddLOD, so a level accepted here isn't refused later by WriteScheme.
    if (!IntegerOf(Child(l, "LevelID"), &lod.level) || !NumberOf(Child(l, "Scale"), &lod.scale) ||
        !NumberOf(Child(l, "Resolution"), &lod.resolution) || lod.level < 0 || lod.scale <= 0 || lod.resolution <= 0)
      return false;
    r.lods.push_back(lod);
  }
  *s = std::move(r);
  return true;
}

// Writes into *f as it goes, so after false it may be half filled; the callers then give up the
// whole document. Missing optional elements leave the caller's values.
bool ImageFromXml(xmlNodePtr node, ImageFormat* f) {
  std::string format, aa;
  if (!Text(Child(node, "CacheTileFormat"), &format) || format.empty()) return false;
  f->format = docs::U16(format);
  // Only the integer form is checked here. The range 0 to 100 is left to put_CompressionQuality,
  // so 150 ends in E_INVALIDARG, not in invalid data.
  if (xmlNodePtr q = Child(node, "CompressionQuality"); q && !IntegerOf(q, &f->quality)) return false;
  // Only the exact text "true" switches it on; "True" or "1" switches it off.
  if (Text(Child(node, "Antialiasing"), &aa)) f->antialiasing = aa == "true";
  return true;
}

// Like ImageFromXml, fills *s directly. The format name is required, and the packet size is tested
// even when it comes from the caller's default.
bool StorageFromXml(xmlNodePtr node, Storage* s) {
  std::string name;
  if (!Text(Child(node, "StorageFormat"), &name)) return false;
  s->format = StorageFormatFromName(docs::U16(name));
  if (s->format < 0) return false;
  if (xmlNodePtr p = Child(node, "PacketSize"); p && !IntegerOf(p, &s->packetSize)) return false;
  return s->packetSize >= 16 && s->packetSize <= 256 && (s->packetSize & (s->packetSize - 1)) == 0;
}

// Frees the parsed tree on every way out, including the returns hidden in KEST_TRY. Don't copy it:
// both copies would free the same tree.
struct XmlDoc {
  xmlDocPtr doc = nullptr;
  ~XmlDoc() {
    if (doc) xmlFreeDoc(doc);
  }
};

}  // namespace

// Let code outside the unnamed namespace store JSON with the same length prefix.
HRESULT SaveJsonToStream(win::IStream* stream, const Json& json) { return WriteJsonToStream(stream, json); }
HRESULT LoadJsonFromStream(win::IStream* stream, Json* json) { return ReadJsonFromStream(stream, json); }

// ---- parts -------------------------------------------------------------------------------------

Scheme DefaultScheme() {
  Scheme s;
  s.code = 3857;
  s.originX = -kWorldOrigin;
  s.originY = kWorldOrigin;
  // ldexp(1.0, i) is 2 to the power i, so level 3 has an eighth of the top resolution, about
  // 19567.879. Each level is computed from the top value, and dividing by a power of two adds no
  // rounding error.
  for (win::LONG i = 0; i <= 23; ++i) s.lods.push_back(Lod{i, kTopScale / std::ldexp(1.0, i), kTopResolution / std::ldexp(1.0, i)});
  return s;
}

// Copies the state out through the public interface, so it works for any implementation. After the
// first failure the remaining calls are skipped, and *out is set only when everything was read.
HRESULT ReadScheme(ITileCacheInfo* o, Scheme* out) {
  if (!o || !out) return win::E_POINTER;
  Scheme s;
  HRESULT hr = o->get_FactoryCode(&s.code);
  if (win::SUCCEEDED(hr)) hr = o->GetOrigin(&s.originX, &s.originY);
  if (win::SUCCEEDED(hr)) hr = o->get_TileCols(&s.cols);
  if (win::SUCCEEDED(hr)) hr = o->get_TileRows(&s.rows);
  if (win::SUCCEEDED(hr)) hr = o->get_DPI(&s.dpi);
  win::LONG n = 0;
  if (win::SUCCEEDED(hr)) hr = o->get_LODCount(&n);
  for (win::LONG i = 0; win::SUCCEEDED(hr) && i < n; ++i) {
    Lod l;
    hr = o->GetLOD(i, &l.level, &l.scale, &l.resolution);
    s.lods.push_back(l);
  }
  if (win::FAILED(hr)) return hr;
  *out = std::move(s);
  return win::S_OK;
}

// Copies s into an existing object through its checking setters. If one of them refuses a value,
// the earlier ones have already taken effect, so the object may be left half changed.
HRESULT WriteScheme(const Scheme& s, ITileCacheInfo* o) {
  if (!o) return win::E_POINTER;
  win::ComPtr<ISpatialReference> reference;
  if (s.code) {
    reference = docs::SpatialReferenceOf(s.code);
    // An unknown code is refused before the object is touched. With code 0 the reference stays
    // null, and the setter stores that as none.
    if (!reference) return win::E_INVALIDARG;
  }
  KEST_TRY(o->putref_SpatialReference(reference.get()));
  KEST_TRY(o->PutOrigin(s.originX, s.originY));
  KEST_TRY(o->put_TileCols(s.cols));
  KEST_TRY(o->put_TileRows(s.rows));
  KEST_TRY(o->put_DPI(s.dpi));
  // Needed before AddLOD, which only appends: a new scheme object already has the 24 default
  // levels and would keep them in front of these.
  KEST_TRY(o->RemoveAllLODs());
  for (const Lod& l : s.lods) KEST_TRY(o->AddLOD(l.level, l.scale, l.resolution));
  return win::S_OK;
}

HRESULT ReadImageFormat(ITileImageInfo* o, ImageFormat* out) {
  if (!o || !out) return win::E_POINTER;
  win::BSTR format = nullptr;
  HRESULT hr = o->get_Format(&format);
  if (win::FAILED(hr)) return hr;
  // A null BSTR stands for an empty text. The characters are copied before the string, which the
  // caller owns, is freed.
  out->format = format ? format : u"";
  win::SysFreeString(format);
  win::VARIANT_BOOL aa = 0;
  KEST_TRY(o->get_CompressionQuality(&out->quality));
  KEST_TRY(o->get_Antialiasing(&aa));
  out->antialiasing = aa != 0;
  return win::S_OK;
}

HRESULT ReadStorage(ICacheStorageInfo* o, Storage* out) {
  if (!o || !out) return win::E_POINTER;
  KEST_TRY(o->get_StorageFormat(&out->format));
  return o->get_PacketSize(&out->packetSize);
}

// Gathers the three parts as plain values. A missing image or storage part leaves the defaults of
// CacheParts and isn't reported; only the scheme has a flag for it.
HRESULT ReadCacheParts(ICacheInfo* o, CacheParts* out) {
  if (!o || !out) return win::E_POINTER;
  CacheParts p;
  win::ComPtr<ITileCacheInfo> scheme;
  win::ComPtr<ITileImageInfo> image;
  win::ComPtr<ICacheStorageInfo> storage;
  KEST_TRY(o->get_TileCacheInfo(scheme.put()));
  KEST_TRY(o->get_TileImageInfo(image.put()));
  KEST_TRY(o->get_StorageInfo(storage.put()));
  if (scheme) {
    KEST_TRY(ReadScheme(scheme.get(), &p.scheme));
    p.hasScheme = true;
  }
  if (image) KEST_TRY(ReadImageFormat(image.get(), &p.image));
  if (storage) KEST_TRY(ReadStorage(storage.get(), &p.storage));
  *out = std::move(p);
  return win::S_OK;
}

// Creates a cache info and fills its parts in place: the getters return the very objects it holds,
// so writing to them is enough. Image and storage are filled in each case, from defaults if the
// source had none. On an error the ComPtr releases the unfinished object and *out stays null.
HRESULT MakeCacheInfo(const CacheParts& parts, ICacheInfo** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  win::ComPtr<ICacheInfo> info;
  KEST_TRY(win::CoCreate(CLSID_CacheInfo, &info));
  win::ComPtr<ITileCacheInfo> scheme;
  win::ComPtr<ITileImageInfo> image;
  win::ComPtr<ICacheStorageInfo> storage;
  KEST_TRY(info->get_TileCacheInfo(scheme.put()));
  KEST_TRY(info->get_TileImageInfo(image.put()));
  KEST_TRY(info->get_StorageInfo(storage.put()));
  if (parts.hasScheme)
    KEST_TRY(WriteScheme(parts.scheme, scheme.get()));
  else
    KEST_TRY(info->putref_TileCacheInfo(nullptr));
  KEST_TRY(image->put_Format(parts.image.format.c_str()));
  KEST_TRY(image->put_CompressionQuality(parts.image.quality));
  KEST_TRY(image->put_Antialiasing(parts.image.antialiasing ? win::VARIANT_TRUE : win::VARIANT_FALSE));
  KEST_TRY(storage->put_StorageFormat(parts.storage.format));
  KEST_TRY(storage->put_PacketSize(parts.storage.packetSize));
  *out = info.Detach();
  return win::S_OK;
}

// The keys are read by SchemeFromJson and are stored in saved streams, so renaming one breaks
// older data. A spatialReference of 0 means none.
Json SchemeToJson(const Scheme& s) {
  Json lods = Json::array();
  for (const Lod& l : s.lods) lods.push_back(Json{{"level", l.level}, {"scale", l.scale}, {"resolution", l.resolution}});
  return Json{{"spatialReference", s.code}, {"originX", s.originX}, {"originY", s.originY}, {"cols", s.cols},
              {"rows", s.rows}, {"dpi", s.dpi}, {"lods", std::move(lods)}};
}

bool SchemeFromJson(const Json& json, Scheme* s) {
  if (!json.is_object()) return false;
  Scheme r;
  // at() throws for a missing key and get() for a wrong type; both end as false. The origin is
  // required, other missing values become 0, 256, 256, 96 and an empty list, and each level needs
  // all three of its numbers.
  try {
    r.code = json.value("spatialReference", 0);
    r.originX = json.at("originX").get<double>();
    r.originY = json.at("originY").get<double>();
    r.cols = json.value("cols", 256);
    r.rows = json.value("rows", 256);
    r.dpi = json.value("dpi", 96);
    for (const Json& l : json.value("lods", Json::array()))
      r.lods.push_back(Lod{l.at("level").get<win::LONG>(), l.at("scale").get<double>(), l.at("resolution").get<double>()});
  } catch (const std::exception&) {
    return false;
  }
  *s = std::move(r);
  return true;
}

// Searches by level number, not by position, and takes the first match. *resolution is untouched
// when the result is false.
bool LevelResolution(const Scheme& scheme, win::LONG level, double* resolution) {
  for (const Lod& l : scheme.lods)
    if (l.level == level) {
      *resolution = l.resolution;
      return true;
    }
  return false;
}

}  // namespace tiles

// ---- public helpers ------------------------------------------------------------------------------

std::u16string StorageFormatName(win::LONG code) {
  switch (code) {
    case kCacheStorageExploded: return u"kestMapCacheStorageModeExploded";
    case kCacheStorageCompact: return u"kestMapCacheStorageModeCompact";
    case kCacheStorageCompactV2: return u"kestMapCacheStorageModeCompactV2";
    default: return u"";
  }
}

// Tries each code in turn and ignores case. -1 means unknown, and callers test for a negative
// result, so no format code may be negative.
win::LONG StorageFormatFromName(std::u16string_view name) {
  for (win::LONG code = kCacheStorageExploded; code <= kCacheStorageCompactV2; ++code)
    if (win::EqualsIgnoreCase(name, StorageFormatName(code))) return code;
  return -1;
}

// Asks the object for one interface after another, and the first it supports picks the root
// element. ICacheInfo comes first, so an object that offers several is written whole. *xml is set
// only on success.
win::HRESULT CacheObjectToXml(win::IUnknown* object, std::string* xml) {
  using namespace tiles;
  if (!object || !xml) return win::E_POINTER;
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  win::ComPtr<win::IUnknown> o(object);
  if (auto info = o.As<ICacheInfo>()) {
    CacheParts parts;
    KEST_TRY(ReadCacheParts(info.get(), &parts));
    win::ComPtr<ITileImageInfo> image;
    win::ComPtr<ICacheStorageInfo> storage;
    // Fetched again only to learn whether they exist: CacheParts has no flag for image and
    // storage, and without this test their defaults would be written as if they were real.
    info->get_TileImageInfo(image.put());
    info->get_StorageInfo(storage.put());
    out += "<CacheInfo>\n";
    if (parts.hasScheme) SchemeXml(parts.scheme, "  ", &out);
    if (image) ImageXml(parts.image, "  ", &out);
    if (storage) StorageXml(parts.storage, "  ", &out);
    out += "</CacheInfo>\n";
  } else if (auto scheme = o.As<ITileCacheInfo>()) {
    Scheme s;
    KEST_TRY(ReadScheme(scheme.get(), &s));
    SchemeXml(s, "", &out);
  } else if (auto image = o.As<ITileImageInfo>()) {
    ImageFormat f;
    KEST_TRY(ReadImageFormat(image.get(), &f));
    ImageXml(f, "", &out);
  } else if (auto storage = o.As<ICacheStorageInfo>()) {
    Storage s;
    KEST_TRY(ReadStorage(storage.get(), &s));
    StorageXml(s, "", &out);
  } else {
    return win::E_INVALIDARG;
  }
  *xml = std::move(out);
  return win::S_OK;
}

// The root element's name decides which of the four classes is made. Malformed or unknown XML
// gives ERROR_INVALID_DATA, while a value that only a setter refuses gives the setter's error;
// *object is null in either case.
win::HRESULT CacheObjectFromXml(const std::string& xml, win::IUnknown** object) {
  using namespace tiles;
  if (!object) return win::E_POINTER;
  *object = nullptr;
  const win::HRESULT invalid = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  // 16 MiB at most, which also keeps the size well within the int that xmlReadMemory takes.
  if (xml.size() > (16u << 20)) return invalid;
  // No network, no DTD loading, no entity substitution.
  XmlDoc doc;
  doc.doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS);
  if (!doc.doc) return invalid;
  xmlNodePtr root = xmlDocGetRootElement(doc.doc);
  if (!root) return invalid;
  std::string name = reinterpret_cast<const char*>(root->name);
  CacheParts parts;
  if (name == "CacheInfo") {
    xmlNodePtr scheme = Child(root, "TileCacheInfo");
    xmlNodePtr image = Child(root, "TileImageInfo");
    xmlNodePtr storage = Child(root, "CacheStorageInfo");
    // A missing part is accepted, but one bad part refuses the whole document.
    if (scheme && !SchemeFromXml(scheme, &parts.scheme)) return invalid;
    if (image && !ImageFromXml(image, &parts.image)) return invalid;
    if (storage && !StorageFromXml(storage, &parts.storage)) return invalid;
    // Tells MakeCacheInfo to leave the new object without a scheme when the XML has none.
    parts.hasScheme = scheme != nullptr;
    win::ComPtr<ICacheInfo> info;
    KEST_TRY(MakeCacheInfo(parts, info.put()));
    *object = info.Detach();
    return win::S_OK;
  }
  if (name == "TileCacheInfo") {
    if (!SchemeFromXml(root, &parts.scheme)) return invalid;
    win::ComPtr<ITileCacheInfo> scheme;
    KEST_TRY(win::CoCreate(CLSID_TileCacheInfo, &scheme));
    // Replaces the whole default state of the new object, its levels included.
    KEST_TRY(WriteScheme(parts.scheme, scheme.get()));
    *object = scheme.Detach();
    return win::S_OK;
  }
  if (name == "TileImageInfo") {
    if (!ImageFromXml(root, &parts.image)) return invalid;
    win::ComPtr<ITileImageInfo> image;
    KEST_TRY(win::CoCreate(CLSID_TileImageInfo, &image));
    // The setters check the values once more. If one refuses, the ComPtr releases the object and
    // nothing is returned.
    KEST_TRY(image->put_Format(parts.image.format.c_str()));
    KEST_TRY(image->put_CompressionQuality(parts.image.quality));
    KEST_TRY(image->put_Antialiasing(parts.image.antialiasing ? win::VARIANT_TRUE : win::VARIANT_FALSE));
    *object = image.Detach();
    return win::S_OK;
  }
  if (name == "CacheStorageInfo") {
    if (!StorageFromXml(root, &parts.storage)) return invalid;
    win::ComPtr<ICacheStorageInfo> storage;
    KEST_TRY(win::CoCreate(CLSID_CacheStorageInfo, &storage));
    KEST_TRY(storage->put_StorageFormat(parts.storage.format));
    KEST_TRY(storage->put_PacketSize(parts.storage.packetSize));
    *object = storage.Detach();
    return win::S_OK;
  }
  return invalid;
}

win::HRESULT WriteCacheInfoFile(const char16_t* path, ICacheInfo* cacheInfo) {
  KEST_HOST_HOOK("CacheInfoXml.Write");
  if (!path || !*path) return win::E_INVALIDARG;
  std::string xml;
  // The XML is complete before the file is opened, so a failed conversion leaves an existing file
  // alone. A null cacheInfo is refused in here with E_POINTER.
  KEST_TRY(CacheObjectToXml(cacheInfo, &xml));
  return detail::WriteWholeFile(path, reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
}

win::HRESULT ReadCacheInfoFile(const char16_t* path, ICacheInfo** cacheInfo) {
  KEST_HOST_HOOK("CacheInfoXml.Read");
  if (!cacheInfo) return win::E_POINTER;
  *cacheInfo = nullptr;
  if (!path || !*path) return win::E_INVALIDARG;
  std::vector<uint8_t> bytes;
  KEST_TRY(detail::ReadWholeFile(path, &bytes));
  win::ComPtr<win::IUnknown> object;
  KEST_TRY(CacheObjectFromXml(std::string(bytes.begin(), bytes.end()), object.put()));
  // The XML may hold any of the four kinds. A file whose root is TileCacheInfo parses well, but
  // its object has no ICacheInfo and is refused as invalid data.
  win::ComPtr<ICacheInfo> info = object.As<ICacheInfo>();
  if (!info) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  *cacheInfo = info.Detach();
  return win::S_OK;
}

}  // namespace host
