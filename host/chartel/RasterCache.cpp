// Tile caches opened as raster datasets.

#include "host/chartel/RasterCache.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstring>

#include "host/baldrin/FileSystemPath.h"
#include "host/chartel/detail/CacheParts.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/detail/CimObjects.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace host {
namespace tiles {
namespace {

using win::HRESULT;

// Turns a cache folder into a raster dataset object. OpenCache gathers what the folder's files say
// into a CacheFacts, from "conf.xml" and "conf.cdi" or else from "root.json", and OpenDataset
// moves it into a RasterDataset that answers from those facts. The name, workspace and opener
// classes all end in OpenDataset. In the facts, code 0 means no spatial reference, and the
// coordinates count only when hasExtent is set.
struct CacheFacts {
  std::u16string path;
  win::ComPtr<ICacheInfo> cacheInfo;
  int code = 0;
  bool hasExtent = false;
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  std::u16string compression;
};

// Callers take an empty result as "not there" and pass it on unchecked, so ReadJson and
// ReadCacheStatus accept an empty path and return false.
std::u16string ExistingIgnoringCase(const std::u16string& folder, const char16_t* name) {
  return win::FindPathIgnoringCase(FileSystemPath(folder).Joined(name).c_str());
}

bool ReadJson(const std::u16string& path, Json* json) {
  std::vector<uint8_t> bytes;
  if (path.empty() || win::FAILED(detail::ReadWholeFile(path, &bytes))) return false;
  *json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  // Parsing runs without exceptions, so malformed text arrives as a discarded value. Valid JSON
  // that is no object, such as [1, 2], is refused too, because the readers look up members by
  // name.
  return !json->is_discarded() && json->is_object();
}

// The extent "conf.cdi" records.
bool ReadCacheStatus(const std::u16string& path, CacheFacts* facts) {
  std::vector<uint8_t> bytes;
  if (path.empty() || win::FAILED(detail::ReadWholeFile(path, &bytes))) return false;
  // The flags keep libxml2 off the network and silence its messages; a document that does not
  // parse shows only as a null pointer.
  xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr,
                                nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS);
  if (!doc) return false;
  bool ok = false;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  for (xmlNodePtr e = root ? root->children : nullptr; e; e = e->next) {
    if (e->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(e->name), "Extent") != 0) continue;
    // NaN marks a coordinate not seen yet, so an Extent element without XMax fails the finite
    // check below and records nothing.
    double v[4] = {NAN, NAN, NAN, NAN};
    const char* names[4] = {"XMin", "YMin", "XMax", "YMax"};
    for (xmlNodePtr c = e->children; c; c = c->next)
      for (int i = 0; i < 4; ++i)
        if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), names[i]) == 0) {
          xmlChar* text = xmlNodeGetContent(c);
          if (text) v[i] = std::strtod(reinterpret_cast<const char*>(text), nullptr);
          // xmlNodeGetContent returns a copy that the caller must free.
          xmlFree(text);
        }
    // The facts are written only when all four values are there; a later complete Extent element
    // replaces an earlier one.
    if (std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3])) {
      facts->xmin = v[0];
      facts->ymin = v[1];
      facts->xmax = v[2];
      facts->ymax = v[3];
      facts->hasExtent = ok = true;
    }
  }
  xmlFreeDoc(doc);
  return ok;
}

bool ExtentFromJson(const Json& e, CacheFacts* facts) {
  if (!e.is_object()) return false;
  // All four members are checked before the first is stored, so a false return leaves the facts
  // untouched and the caller can try another extent.
  for (const char* k : {"xmin", "ymin", "xmax", "ymax"})
    if (!e.contains(k) || !e[k].is_number()) return false;
  facts->xmin = e["xmin"].get<double>();
  facts->ymin = e["ymin"].get<double>();
  facts->xmax = e["xmax"].get<double>();
  facts->ymax = e["ymax"].get<double>();
  facts->hasExtent = true;
  return true;
}

// The factory code of an object's "spatialReference" ({"code": n}); 0 for none.
int SpatialReferenceCode(const Json& holder) {
  if (!holder.is_object()) return 0;
  auto reference = holder.find("spatialReference");
  if (reference == holder.end() || !reference->is_object()) return 0;
  auto code = reference->find("code");
  // A code written as text or with a fraction part counts as none.
  return code != reference->end() && code->is_number_integer() ? code->get<int>() : 0;
}

// May throw JSON exceptions; ReadTileLayout calls it inside a try block and turns them into
// ERROR_INVALID_DATA.
HRESULT ReadRootDescription(const Json& root, CacheFacts* facts);

// A cache in the compact tile layout, described by its root description (when it has one).
HRESULT ReadTileLayout(const std::u16string& folder, CacheFacts* facts) {
  std::u16string tile = ExistingIgnoringCase(folder, u"tile");
  // A description inside "tile" wins over one beside it.
  std::u16string rootPath = tile.empty() ? u"" : ExistingIgnoringCase(tile, u"root.json");
  if (rootPath.empty()) rootPath = ExistingIgnoringCase(folder, u"root.json");
  bool isFolder = !tile.empty() && FileSystemPath(tile).IsDirectory();
  Json root;
  bool described = ReadJson(rootPath, &root);
  // Either a "tile" folder or a readable description is enough to count as a cache; with neither,
  // the folder is reported as not found.
  if (!isFolder && !described) return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
  // With only the level folders to go by, the dataset opens without cache information, extent or
  // spatial reference.
  if (!described) return win::S_OK;
  // A member of another type than the format's says the description does not read.
  try {
    return ReadRootDescription(root, facts);
  } catch (const std::exception&) {
    return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  }
}

// Each part of the description is optional. One that gives only an extent still succeeds and
// leaves cacheInfo null.
HRESULT ReadRootDescription(const Json& root, CacheFacts* facts) {
  CacheParts parts;
  const Json ti = root.value("tileInfo", Json::object());
  if (ti.is_object() && ti.contains("lods") && ti.contains("origin")) {
    Scheme s;
    // Drops whatever levels a fresh Scheme starts with, so that only those in the file remain.
    s.lods.clear();
    s.code = SpatialReferenceCode(ti);
    // The check above guarantees that "origin" exists, which the const operator[] requires; at()
    // throws when "x" or "y" is missing.
    s.originX = ti["origin"].at("x").get<double>();
    s.originY = ti["origin"].at("y").get<double>();
    s.cols = ti.value("cols", 256);
    s.rows = ti.value("rows", 256);
    s.dpi = ti.value("dpi", 96);
    // Lod takes the scale before the resolution, the reverse of the order in the JSON form.
    // Swapping them would compile, since both are doubles.
    for (const Json& l : ti["lods"])
      s.lods.push_back(Lod{l.at("level").get<win::LONG>(), l.at("scale").get<double>(), l.at("resolution").get<double>()});
    parts.scheme = s;
    parts.hasScheme = true;
  }
  // The format in "tileImageInfo" wins over one in "tileInfo". A "tileInfo" that is no object
  // makes value() throw here, which the caller reports as invalid data.
  std::string format = root.value("tileImageInfo", Json::object()).value("format", ti.value("format", std::string()));
  if (!format.empty()) parts.image.format = docs::U16(format);
  // A negative code leaves the default storage format of CacheParts in place.
  win::LONG storage = StorageFormatFromName(docs::U16(root.value("storageInfo", Json::object()).value("storageFormat", std::string())));
  if (storage >= 0) parts.storage.format = storage;
  // A storage format alone does not make a cache description; a scheme or an image format is
  // needed.
  if (parts.hasScheme || !format.empty()) {
    KEST_TRY(MakeCacheInfo(parts, facts->cacheInfo.put()));
    facts->compression = format.empty() ? parts.image.format : docs::U16(format);
  }
  // "initialExtent" is read only when "fullExtent" does not give four numbers. extentName
  // remembers which one was used, for the spatial reference below.
  const char* extentName = ExtentFromJson(root.value("fullExtent", Json()), facts) ? "fullExtent"
                           : ExtentFromJson(root.value("initialExtent", Json()), facts) ? "initialExtent"
                                                                                         : nullptr;
  // The scheme's spatial reference, else the one the extent is given in.
  facts->code = SpatialReferenceCode(ti);
  // For example, a "tileInfo" without a code and a "fullExtent" whose reference has code 3857 give
  // 3857.
  if (!facts->code && extentName) facts->code = SpatialReferenceCode(root[extentName]);
  return win::S_OK;
}

// A folder with "conf.xml" is read from that file alone; "root.json" is looked at only when there
// is none.
HRESULT OpenCache(const std::u16string& path, CacheFacts* facts) {
  FileSystemPath folder(path);
  folder.RemoveTrailingSeparator();
  if (!folder.IsDirectory()) return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
  // Stored without the trailing separator, so that get_Name finds the folder's name as the last
  // part of the path.
  facts->path = folder.GetPathString().u16();
  // A scheme file describes the cache, whether or not any level folder was written yet.
  const std::u16string conf = ExistingIgnoringCase(facts->path, u"conf.xml");
  if (!conf.empty() && FileSystemPath(conf).IsFile()) {
    HRESULT hr = ReadCacheInfoFile(conf.c_str(), facts->cacheInfo.put());
    // Whatever the reason for the failure, the caller sees ERROR_INVALID_DATA.
    if (win::FAILED(hr)) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    CacheParts parts;
    KEST_TRY(ReadCacheParts(facts->cacheInfo.get(), &parts));
    facts->code = parts.hasScheme ? parts.scheme.code : 0;
    facts->compression = parts.image.format;
    // The result is ignored on purpose: without a readable "conf.cdi" the cache still opens, only
    // without an extent.
    ReadCacheStatus(ExistingIgnoringCase(facts->path, u"conf.cdi"), facts);
    return win::S_OK;
  }
  return ReadTileLayout(facts->path, facts);
}

class RasterDatasetName;

// Answers from the facts taken at opening. Once closed_ is set the getters give E_UNEXPECTED, and
// those that hand out an object have set the caller's pointer to null by then.
class RasterDataset final : public ComObject<RasterDataset, IRasterDataset, IGeoDataset> {
 public:
  explicit RasterDataset(CacheFacts facts) : f_(std::move(facts)) {}
  RasterDataset() = default;

  HRESULT get_Path(win::BSTR* path) override {
    if (closed_) return win::E_UNEXPECTED;
    return detail::OutBstr(f_.path, path);
  }
  HRESULT get_Name(win::BSTR* name) override {
    if (closed_) return win::E_UNEXPECTED;
    return detail::OutBstr(FileSystemPath(f_.path).GetFileName().u16(), name);
  }
  HRESULT get_CompressionType(win::BSTR* compression) override {
    if (closed_) return win::E_UNEXPECTED;
    return detail::OutBstr(f_.compression, compression);
  }
  HRESULT get_CacheInfo(ICacheInfo** cacheInfo) override {
    if (!cacheInfo) return win::E_POINTER;
    *cacheInfo = nullptr;
    if (closed_) return win::E_UNEXPECTED;
    if (!f_.cacheInfo) return win::S_FALSE;
    return f_.cacheInfo.CopyTo(cacheInfo);
  }
  HRESULT get_FullName(win::IUnknown** name) override;
  HRESULT Close() override {
    closed_ = true;
    return win::S_OK;
  }

  HRESULT get_Extent(IEnvelope** extent) override {
    if (!extent) return win::E_POINTER;
    *extent = nullptr;
    if (closed_) return win::E_UNEXPECTED;
    if (!f_.hasExtent) return win::S_FALSE;
    win::ComPtr<IEnvelope> e;
    // A new envelope for each call, so a caller that projects or widens it does not change the
    // recorded extent.
    KEST_TRY(win::CoCreate(CLSID_Envelope, &e));
    KEST_TRY(e->PutCoords(f_.xmin, f_.ymin, f_.xmax, f_.ymax));
    // A code that yields no spatial reference does not fail the call; the extent is then handed
    // out without one.
    if (f_.code)
      if (auto reference = docs::SpatialReferenceOf(f_.code)) e->putref_SpatialReference(reference.get());
    *extent = e.Detach();
    return win::S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** reference) override {
    if (!reference) return win::E_POINTER;
    *reference = nullptr;
    if (closed_) return win::E_UNEXPECTED;
    if (!f_.code) return win::S_FALSE;
    *reference = docs::SpatialReferenceOf(f_.code).Detach();
    // S_FALSE covers both a cache without a code and a code for which no spatial reference could
    // be made.
    return *reference ? win::S_OK : win::S_FALSE;
  }

 private:
  CacheFacts f_;
  bool closed_ = false;
};

// The common end of every way to open a cache. The caller's pointer is set only after the facts
// are complete, so a failure leaves it null.
HRESULT OpenDataset(const std::u16string& path, IRasterDataset** dataset) {
  if (!dataset) return win::E_POINTER;
  *dataset = nullptr;
  if (path.empty()) return win::E_INVALIDARG;
  CacheFacts facts;
  KEST_TRY(OpenCache(path, &facts));
  auto object = MakeObject<RasterDataset>(std::move(facts));
  if (!object) return win::E_OUTOFMEMORY;
  *dataset = object.Detach();
  return win::S_OK;
}

class RasterDatasetName final : public ComObject<RasterDatasetName, IRasterDatasetName> {
 public:
  // Stores the path without looking at the disk. Null becomes the empty path, which Open refuses
  // with E_INVALIDARG.
  HRESULT put_Path(win::LPCOLESTR path) override {
    path_ = path ? path : u"";
    return win::S_OK;
  }
  HRESULT get_Path(win::BSTR* path) override { return detail::OutBstr(path_, path); }
  HRESULT Open(IRasterDataset** dataset) override {
    KEST_HOST_HOOK("RasterDatasetName.Open");
    return OpenDataset(path_, dataset);
  }

 private:
  std::u16string path_;
};

// Defined here because it needs the complete RasterDatasetName. The new object carries only the
// path, so opening it reads the folder again.
HRESULT RasterDataset::get_FullName(win::IUnknown** name) {
  if (!name) return win::E_POINTER;
  *name = nullptr;
  if (closed_) return win::E_UNEXPECTED;
  auto object = MakeObject<RasterDatasetName>();
  if (!object) return win::E_OUTOFMEMORY;
  object->put_Path(f_.path.c_str());
  *name = static_cast<IRasterDatasetName*>(object.Detach());
  return win::S_OK;
}

// Holds just the folder path; whether a cache is there is found out when a name is opened.
class RasterWorkspace final : public ComObject<RasterWorkspace, IRasterWorkspace> {
 public:
  explicit RasterWorkspace(std::u16string folder) : folder_(std::move(folder)) {}
  RasterWorkspace() = default;
  HRESULT OpenRasterDataset(win::LPCOLESTR name, IRasterDataset** dataset) override {
    KEST_HOST_HOOK("RasterWorkspace.OpenRasterDataset");
    if (!dataset) return win::E_POINTER;
    *dataset = nullptr;
    if (!name || !*name) return win::E_INVALIDARG;
    return OpenDataset(FileSystemPath(folder_).Joined(name).GetPathString().u16(), dataset);
  }

 private:
  std::u16string folder_;
};

class RasterWorkspaceFactory final : public ComObject<RasterWorkspaceFactory, IRasterWorkspaceFactory> {
 public:
  HRESULT OpenFromFile(win::LPCOLESTR folder, win::IUnknown** workspace) override {
    KEST_HOST_HOOK("RasterWorkspaceFactory.OpenFromFile");
    if (!workspace) return win::E_POINTER;
    *workspace = nullptr;
    if (!folder || !*folder) return win::E_INVALIDARG;
    // Only the folder's existence is checked, not whether it holds any cache.
    if (!FileSystemPath(folder).IsDirectory()) return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
    auto object = MakeObject<RasterWorkspace>(std::u16string(folder));
    if (!object) return win::E_OUTOFMEMORY;
    *workspace = object.Detach();
    return win::S_OK;
  }
};

// Differs from RasterDatasetName in taking the path with the call; a null path becomes empty and
// gives E_INVALIDARG.
class CrfRasterOpener final : public ComObject<CrfRasterOpener, ICrfRasterOpener> {
 public:
  HRESULT Open(win::LPCOLESTR path, IRasterDataset** dataset) override {
    KEST_HOST_HOOK("CrfRasterOpener.Open");
    return OpenDataset(path ? path : u"", dataset);
  }
};

// RasterWorkspace is not registered: it needs the folder that the factory passes to it.
KEST_HOST_CLASS(CLSID_RasterDatasetName, RasterDatasetName)
KEST_HOST_CLASS(CLSID_RasterWorkspaceFactory, RasterWorkspaceFactory)
KEST_HOST_CLASS(CLSID_CrfRasterOpener, CrfRasterOpener)

}  // namespace
}  // namespace tiles
}  // namespace host
