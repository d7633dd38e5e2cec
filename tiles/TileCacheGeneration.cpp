/*
 * Turns a map into cooked tiles in a content folder. GenerateTileCache settles the spatial
 * reference, the extent and the area, saves the map as a temporary map service document and hands
 * its path to CookTiles, then to AddServiceDescription, so the document must outlive both calls.
 * CookTiles loads it into a host server, sets up a cooker over it, writes the cache definition,
 * and then runs either the multithreaded cooker or the cooker itself. The Bundlewright carries the
 * shared state: the layout flag, the caller's extent and clip geometry, the cancel tracker, and
 * the mark that a package file now exists.
 */
#include "tiles/TileCacheGeneration.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "engine/Bundlewright.h"
#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/chartel/CacheUtils.h"
#include "host/chartel/MapCooker.h"
#include "host/chartel/MapItemExtent.h"
#include "host/documents/Documents.h"
#include "host/objects/GPMessages.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "module/Registry.h"
#include "module/Strings.h"
#include "platform/fileapi.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tiles/ServiceDescription.h"
#include "tiles/TileSupport.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kGenerateSource = u"Bundlewright::GenerateTileCache()";
constexpr const char16_t* kCookSource = u"Bundlewright::CookTiles()";
constexpr const char16_t* kMultithreadedSource = u"Bundlewright::g()";
constexpr win::LONG kMessageGroup = 100;
constexpr win::LONG kTileCacheFailedMessage = 1461;
constexpr win::LONG kPackageTooLargeMessage = 3713;
constexpr double kMebibyte = 1048576.0;
// Serves both as the text written back and as the limit returned: 1000 * 1048576 = 1048576000
// bytes.
constexpr double kDefaultPartMegabytes = 1000.0;
// What is written back for a value at or over the cap (the stored value keeps its own round figure).
constexpr double kCappedPartMegabytes = 100000.0;
constexpr win::LONG kCurrentRelease = 370;

// Best effort: without a reporter the message is dropped, and the caller still returns its own
// failure code. The message takes no argument, hence the empty variant.
void RaiseError(win::LONG code) {
  ComPtr<host::IGPMessageReporter> reporter;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_GPUtilities, &reporter)) || !reporter) return;
  host::Variant none;
  reporter->AddError(kMessageGroup, code, *none.get());
}

// A NULL reference gives 0, so the codes can be compared without checking first whether a map or a
// scheme has a reference.
win::LONG FactoryCodeOf(host::ISpatialReference* reference) {
  win::LONG code = 0;
  if (reference) reference->get_FactoryCode(&code);
  return code;
}

// The host's area object of an envelope: its outline as a polygon, in its spatial reference.
HRESULT AreaOf(host::IEnvelope* envelope, ComPtr<host::IGeometry>* area) {
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  KEST_TRY(envelope->QueryCoords(&xmin, &ymin, &xmax, &ymax));
  ComPtr<host::IPolygon> polygon;
  KEST_TRY(host::QvCreateInstance(host::CLSID_Polygon, &polygon));
  if (!polygon) return win::E_FAIL;
  // The ring is closed by repeating its first corner. An envelope from (0, 0) to (10, 5) gives
  // (0,0), (0,5), (10,5), (10,0), (0,0).
  const double corners[5][2] = {{xmin, ymin}, {xmin, ymax}, {xmax, ymax}, {xmax, ymin}, {xmin, ymin}};
  for (const auto& c : corners) KEST_TRY(polygon->AddPoint(c[0], c[1]));
  ComPtr<host::ISpatialReference> reference;
  // An envelope without a spatial reference is no failure; the polygon then has none either. Only
  // a reference that cannot be set ends the call.
  if (envelope->get_SpatialReference(reference.put()) == win::S_OK && reference)
    KEST_TRY(polygon->putref_SpatialReference(reference.get()));
  *area = polygon.As<host::IGeometry>();
  return *area ? win::S_OK : win::E_FAIL;
}

// Closes a host document when the scope ends, unless disarmed.
struct DocumentCloser {
  // Not owned. Declare the closer after the ComPtr that holds the document, so that it is
  // destroyed first and Close still has a live object.
  host::IHostDocument* document;
  bool armed = true;
  ~DocumentCloser() {
    if (armed) document->Close();
  }
};

// The part size value as text; nothing when it is missing or not a REG_SZ (a REG_DWORD of that
// name counts as missing).
std::optional<std::string> ReadPartSizeText(win::HKEY key) {
  win::DWORD type = 0, bytes = 0;
  // The first query asks only for type and size, so that the buffer can be sized. A value above
  // 4096 bytes is treated as missing rather than read.
  if (win::RegQueryValueExW(key, kMultiPartMaximumSizeValue, nullptr, &type, nullptr, &bytes) != win::ERROR_SUCCESS ||
      type != win::REG_SZ || bytes > 4096)
    return std::nullopt;
  // A registry string need not be stored with its terminating null, so one zeroed character more
  // than the data is kept. Ten bytes give a buffer of six characters, the last of which the read
  // cannot overwrite.
  std::u16string text(bytes / sizeof(char16_t) + 1, u'\0');
  // The type is checked again because the value can change between the two queries. One that has
  // grown no longer fits the size passed in, so the query fails and the value counts as missing.
  if (win::RegQueryValueExW(key, kMultiPartMaximumSizeValue, nullptr, &type, reinterpret_cast<win::BYTE*>(text.data()),
                            &bytes) != win::ERROR_SUCCESS ||
      type != win::REG_SZ)
    return std::nullopt;
  // Cuts at the first null, which drops the stored terminator and the spare character.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return win::ToUtf8(text);
}

// Six decimals are written, so 1000 becomes "1000.000000": 11 characters and the null, 24 bytes.
// The result of the write is ignored, since the limit returned does not depend on it.
void WritePartSizeText(win::HKEY key, double megabytes) {
  std::u16string text = win::Format(u"%f", megabytes);
  win::RegSetValueExW(key, kMultiPartMaximumSizeValue, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text.c_str()),
                      static_cast<win::DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// The leading number of the text, as atof reads it (white space skipped, a sign, digits with a
// decimal point and an exponent; 0 when there is none), whatever the process's locale.
double LeadingNumber(const std::string& text) {
  size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string::npos) return 0.0;
  bool negative = false;
  // std::from_chars accepts no plus sign, so the sign is taken off here and applied at the end.
  if (text[at] == '+' || text[at] == '-') negative = text[at++] == '-';
  double value = 0.0;
  // Parsing stops at the first character that does not belong to the number: " +250.5MB" gives
  // 250.5. A number too large for a double gives 0 here, which the caller treats as missing.
  if (std::from_chars(text.data() + at, text.data() + text.size(), value).ec != std::errc()) return 0.0;
  return negative ? -value : value;
}

}  // namespace

double MultiPartSizeLimit() {
  win::HKEY key = nullptr;
  // Creates the key when it is absent. If that fails, the key stays NULL, nothing is read or
  // written, and the default limit is returned.
  if (RegCreateKeyRedirected(win::HKEY_CURRENT_USER, kPackageGenerationKey, 0, nullptr, 0,
                             win::KEY_READ | win::KEY_WRITE, nullptr, &key, nullptr) != win::ERROR_SUCCESS)
    key = nullptr;
  // What does not read as a positive finite number of megabytes counts as missing.
  std::optional<std::string> text = key ? ReadPartSizeText(key) : std::nullopt;
  const double megabytes = text ? LeadingNumber(*text) : 0.0;
  double limit = kDefaultPartMegabytes * kMebibyte;
  // Written as a negated comparison so that NaN is caught along with zero and negative numbers.
  // The text "inf" parses as infinity, which is why isfinite is needed too.
  if (!(megabytes > 0) || !std::isfinite(megabytes)) {
    if (key) WritePartSizeText(key, kDefaultPartMegabytes);
  } else {
    limit = megabytes * kMebibyte;
    // 102400 megabytes is exactly the cap, 107374182400 bytes, and is already rewritten. The
    // 100000 stored instead comes to 104857600000 bytes, below the cap, so a later call uses it as
    // it stands.
    if (limit >= kMaximumPartBytes) {
      limit = kMaximumPartBytes;
      if (key) WritePartSizeText(key, kCappedPartMegabytes);
    }
  }
  if (key) win::RegCloseKey(key);
  return limit;
}

HRESULT CloneEnvelope(win::IUnknown* object, host::IEnvelope** copy) {
  if (!copy) return win::E_POINTER;
  *copy = nullptr;
  // Success with a NULL copy is possible, so callers must test the copy as well as the result.
  if (!object) return win::S_OK;
  ComPtr<host::IClone> source;
  if (win::FAILED(object->QueryInterface(source.put())) || !source) return win::E_NOINTERFACE;
  ComPtr<host::IClone> clone;
  KEST_TRY(source->Clone(clone.put()));
  if (!clone) return win::E_FAIL;
  return clone->QueryInterface(copy);
}

HRESULT GetMapDocumentExtent(win::BSTR documentPath, host::IEnvelope** extent) {
  if (!extent) return win::E_POINTER;
  *extent = nullptr;
  // SysStringLen gives 0 for a NULL BSTR, so NULL and empty paths are both refused here.
  if (win::SysStringLen(documentPath) == 0) return win::E_INVALIDARG;
  // A path that begins with ".msd" names no document of a map.
  if (win::StartsWithIgnoreCase(documentPath, u".msd")) return win::S_OK;
  ComPtr<host::IHostDocument> document;
  KEST_TRY(host::QvCreateInstance(host::CLSID_MapDocument, &document));
  if (!document) return win::E_FAIL;
  KEST_TRY(document->Open(documentPath, host::kDocumentOpenRead));
  // Set up only after Open has succeeded; from here on each return closes the document.
  DocumentCloser closer{document.get()};
  ComPtr<host::IMapDocument> maps = document.As<host::IMapDocument>();
  if (!maps) return win::E_FAIL;
  ComPtr<host::ICIMRepository2> repository;
  ComPtr<host::IArray> items;
  KEST_TRY(maps->get_Repository(repository.put()));
  KEST_TRY(repository->GetDefinitions(host::kCIMMapDefinition, items.put()));
  win::LONG count = 0;
  KEST_TRY(items->get_Count(&count));
  ComPtr<host::IEnvelope> last;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> item;
    if (win::FAILED(items->get_Element(i, item.put())) || !item) continue;
    ComPtr<host::IEnvelope> own;
    if (auto view = item.As<host::IGeoDataset>()) view->get_Extent(own.put());
    // A map with an extent of its own does not end the walk, so a later map can replace it. With
    // maps A and B having their own extents, C only one asked from the document, and D after it,
    // the result is C's and D is not looked at.
    if (own && !IsEmptyGeometry(own.get())) {
      last = own;
      continue;
    }
    ComPtr<host::IEnvelope> asked;
    // An empty extent from the document is still kept as the latest result, but the walk goes on
    // to the next map.
    if (host::MapDocumentItems::GetItemExtent(maps.get(), item.get(), asked.put()) == win::S_OK && asked)
      last = asked;
    if (asked && !IsEmptyGeometry(asked.get())) break;
  }
  *extent = last.Detach();
  return win::S_OK;
}

HRESULT GetOpenMapDocumentExtent(host::LayerMapHelperClass& map, host::IEnvelope** extent) {
  host::BString documentPath;
  map.GetMapDocPath(documentPath.put());
  ComPtr<host::IMapDocument> document;
  // The document handed out by the helper is closed before GetMapDocumentExtent opens the same
  // path for itself.
  map.OpenMapDoc(document.put());
  if (document) document->Close();
  return GetMapDocumentExtent(documentPath.get(), extent);
}

HRESULT GenerateTileCache(Bundlewright& bundle, host::IPropertySet* options, win::BSTR mapPath, win::BSTR contentFolder,
                          host::ICacheInfo* cacheInfo, host::IJSONObject* json, host::IArray* layers,
                          host::ISpatialReference** usedSpatialReference) {
  if (!usedSpatialReference) return win::E_POINTER;
  *usedSpatialReference = nullptr;
  LogTileEntry(bundle, kEntryProgress, kStatusProgress, 10095, false, kGenerateSource);

  ComPtr<host::ITileCacheInfo> scheme;
  ComPtr<host::ISpatialReference> schemeReference;
  // Without cache info or a tiling scheme the reference stays NULL and its code is 0.
  if (cacheInfo && cacheInfo->get_TileCacheInfo(scheme.put()) == win::S_OK && scheme)
    scheme->get_SpatialReference(schemeReference.put());
  const win::LONG schemeCode = FactoryCodeOf(schemeReference.get());

  WritePackagerLog(u"****Beging Tile Caching****");
  ShowProgressText(bundle.trackCancel.get(), IDS_PREPARING_TO_PACKAGE);
  WritePackagerLog(u"Starting Tile Generation");

  // A map that does not open has no tiles to give: the package would be empty.
  host::LayerMapHelperClass map;
  KEST_TRY(map.OpenMap(mapPath));

  host::BString mapName;
  map.GetMapName(mapName.put());
  ComPtr<host::ISpatialReference> mapReference, used;
  map.GetSpatialRef(win::VARIANT_FALSE, win::VARIANT_FALSE, win::VARIANT_FALSE, mapReference.put());
  // References are compared by factory code. When the codes are equal the map keeps its own
  // reference; otherwise it is switched to the scheme's before it is saved, so the temporary
  // document carries that reference.
  if (FactoryCodeOf(mapReference.get()) == schemeCode) {
    used = mapReference;
  } else {
    map.SetSpatialRef(schemeReference.get());
    used = schemeReference;
  }
  // Handed out before the extent and the cooking, so the caller may hold a reference to release
  // even when the call fails later.
  used.CopyTo(usedSpatialReference);

  ComPtr<host::IEnvelope> extent;
  // The compact layout takes the extent from the saved map document, not from the open map whose
  // reference may just have been changed. That extent can therefore be in another reference until
  // it is projected below.
  if (!bundle.createTpk2) {
    map.GetExtent(extent.put());
  } else {
    KEST_TRY(GetOpenMapDocumentExtent(map, extent.put()));
  }
  // An extent set on the bundle replaces the map's. It is cloned because Project below changes the
  // envelope in place and would otherwise alter the bundle's own; if cloning fails, the map's
  // extent stays.
  if (bundle.extent && !IsEmptyGeometry(bundle.extent.get())) {
    ComPtr<host::IEnvelope> copy;
    if (win::SUCCEEDED(CloneEnvelope(bundle.extent.get(), copy.put())) && copy) extent = copy;
  }
  if (extent && used) extent->Project(used.get());

  // The temporary map service document the cooker draws from.
  host::FileSystemPath folder(contentFolder);
  if (!folder.IsDirectory()) host::File::CreateDirectory(folder.c_str());
  // Takes the map's file name with a new extension: a map path ending in "City.mapx" gives
  // "City.msd" in the content folder.
  host::FileSystemPath msd(host::FileSystemPath(mapPath).GetFileName());
  msd.SetExtension(u".msd");
  const host::BString msdPath(folder.Joined(msd.GetPathString().u16()).GetPathString());
  // Must come after the spatial reference is set and before the map is closed. From here on the
  // work uses the saved document.
  map.SaveMapAs(msdPath.c_str(), kCurrentRelease, win::VARIANT_TRUE, 0);
  map.CloseMap(kCurrentRelease);

  win::SHORT antialiasing = 0;
  // The option may be stored as a Boolean or as a 16-bit integer. Either way its number is passed
  // on as it is; a missing option or one of another type leaves 0.
  if (std::optional<win::VARIANT_BOOL> on = RawBoolOption(options, u"AntiAliasingModeOn")) {
    antialiasing = *on;
  } else if (options) {
    host::Variant value;
    if (win::SUCCEEDED(options->GetProperty(u"AntiAliasingModeOn", value.put())) && value.Is(win::VT_I2))
      antialiasing = value.get()->iVal;
  }

  // The clip geometry wins over the extent. With neither, the area is NULL and CookTiles refuses
  // it.
  ComPtr<host::IGeometry> area = bundle.clippingGeometry;
  if (!area && extent) area = extent.As<host::IGeometry>();

  HRESULT hr = CookTiles(bundle, options, msdPath.get(), contentFolder, area.get(), cacheInfo, antialiasing, json, layers);
  if (win::FAILED(hr)) {
    RaiseError(kTileCacheFailedMessage);
    return hr;
  }
  // A description that cannot be written leaves the package incomplete: its failure is the call's.
  const HRESULT described = AddServiceDescription(bundle, msdPath.get(), options, cacheInfo);
  if (ReadUserDword(kPackagerSettingsKey, u"KeepStageFolder").value_or(0) == 0) win::DeleteFileW(msdPath.c_str());
  return win::FAILED(described) ? described : win::S_OK;
}

HRESULT CookTiles(Bundlewright& bundle, host::IPropertySet* options, win::BSTR msdPath, win::BSTR contentFolder,
                  host::IGeometry* area, host::ICacheInfo* cacheInfo, win::SHORT antialiasing, host::IJSONObject* json,
                  host::IArray* layers) {
  ComPtr<host::IHostDocument> document;
  KEST_TRY(host::QvCreateInstance(host::CLSID_MapDocument, &document));
  if (!document) return win::E_FAIL;
  LogTileEntry(bundle, kEntryProgress, kStatusProgress, 10097, false, kCookSource);
  host::String preparing = ShowTileProgress(bundle, IDS_PREPARING_MAP_FOR_TILES);
  LogTileText(bundle, kEntryProgress, kStatusProgress, preparing.c_str(), false, kCookSource);
  KEST_TRY(document->Open(msdPath, host::kDocumentOpenRead));
  DocumentCloser closer{document.get()};

  ComPtr<host::IMapCooker> cooker;
  ComPtr<host::IMapServer> server;
  KEST_TRY(host::QvCreateInstance(host::CLSID_MapCooker, &cooker));
  KEST_TRY(host::QvCreateInstance(host::CLSID_MapServer, &server));
  if (!cooker || !server) return win::E_FAIL;
  LogTileEntry(bundle, kEntryProgress, kStatusProgress, 10098, false, kCookSource);

  ComPtr<host::ITileCacheInfo> scheme;
  ComPtr<host::ITileImageInfo> image;
  ComPtr<host::ICacheStorageInfo> storage;
  if (cacheInfo) {
    cacheInfo->get_TileCacheInfo(scheme.put());
    cacheInfo->get_TileImageInfo(image.put());
    cacheInfo->get_StorageInfo(storage.put());
  }
  // -1 stands for no storage info or an unread format, so the comparison below fails and the
  // cooker keeps its own storage format.
  win::LONG storageCode = -1;
  if (storage) storage->get_StorageFormat(&storageCode);
  if (storageCode == host::kCacheStorageCompactV2 && bundle.createTpk2) cooker->put_StorageFormat(storageCode);

  host::BString mapName;
  // The map name is asked for only once the document has loaded. Either failure ends in the same
  // log entry.
  HRESULT hr = server->LoadDocument(msdPath);
  if (win::SUCCEEDED(hr)) hr = server->get_DefaultMapName(mapName.put());
  if (win::FAILED(hr)) {
    LogTileEntry(bundle, kEntryError, kStatusFailure, 10099, true, kCookSource);
    return hr;
  }

  cooker->putref_Options(options);
  LogTileEntry(bundle, kEntryProgress, kStatusProgress, 10100, false, kCookSource);
  // Needs the map name and the server with its document loaded, so it cannot move above
  // LoadDocument.
  KEST_TRY(cooker->Setup(contentFolder, mapName.c_str(), server.get()));

  // The document's maps: the one of the map's name, else the first.
  ComPtr<host::IMapDocument> maps = document.As<host::IMapDocument>();
  ComPtr<host::ICIMRepository2> repository;
  ComPtr<host::IArray> definitions;
  win::LONG mapCount = 0;
  if (maps && win::SUCCEEDED(maps->get_Repository(repository.put())) && repository &&
      win::SUCCEEDED(repository->GetDefinitions(host::kCIMMapDefinition, definitions.put())) && definitions)
    definitions->get_Count(&mapCount);
  ComPtr<host::ICIMDefinition> chosen;
  for (win::LONG i = 0; i < mapCount; ++i) {
    ComPtr<win::IUnknown> item;
    // Unreadable items are passed over, so the fallback is the first definition that can be read,
    // not necessarily item 0.
    if (win::FAILED(definitions->get_Element(i, item.put())) || !item) continue;
    ComPtr<host::ICIMDefinition> definition = item.As<host::ICIMDefinition>();
    if (!definition) continue;
    if (!chosen) chosen = definition;
    host::BString name;
    definition->get_Name(name.put());
    if (name.view() == mapName.view()) {
      chosen = definition;
      break;
    }
  }
  // No map, or no area to cook (neither a clip geometry nor an extent): nothing can be cooked.
  ComPtr<host::IEnvelope> envelope;
  // Only the bounding box of the area is used from here on: a clip polygon shaped like an L is
  // cooked as the rectangle around it.
  if (chosen && !IsEmptyGeometry(area)) area->get_Envelope(envelope.put());
  if (!chosen || IsEmptyGeometry(envelope.get())) {
    LogTileEntry(bundle, kEntryError, kStatusFailure, 10099, true, kCookSource);
    return chosen ? win::E_INVALIDARG : win::E_FAIL;
  }

  // The cooker gets the box as an envelope, while the cache definition and the cooking calls below
  // take the same box as a polygon.
  cooker->putref_Extent(envelope.get());
  ComPtr<host::IGeometry> areaObject;
  KEST_TRY(AreaOf(envelope.get(), &areaObject));
  LogTileEntry(bundle, kEntryProgress, kStatusProgress, 10101, false, kCookSource);
  ComPtr<host::ICacheWriter> writer = cooker.As<host::ICacheWriter>();
  if (!writer) return win::E_NOINTERFACE;
  KEST_TRY(writer->WriteCacheDefinition(scheme.get(), image.get(), storage.get(), areaObject.get(), contentFolder, u""));

  // A range that names no level of the scheme would give a package without tiles.
  const std::vector<win::LONG> levelIds = LevelsToCook(options, scheme.get());
  if (levelIds.empty()) return win::E_INVALIDARG;
  ComPtr<host::IIntegerArray> levels;
  KEST_TRY(host::QvCreateInstance(host::CLSID_IntegerArray, &levels));
  if (!levels) return win::E_FAIL;
  for (win::LONG level : levelIds) KEST_TRY(levels->Add(level));
  host::String generating = ShowTileProgress(bundle, IDS_GENERATING_MAP_TILES);
  LogTileText(bundle, kEntryProgress, kStatusProgress, generating.c_str(), true, kCookSource);

  cooker->put_Antialiasing(antialiasing);
  // An option that is absent reaches the converters as NULL. The resulting modes are set on this
  // server and passed again to the multithreaded cooker.
  std::optional<host::String> modeText = TextOption(options, u"vrkAntialiasingMode");
  std::optional<host::String> textModeText = TextOption(options, u"vrkTextAAMode");
  const win::LONG mode = host::CacheUtils::String2VrkAA(modeText ? modeText->c_str() : nullptr);
  const win::LONG textMode = host::CacheUtils::String2VrkTextAA(textModeText ? textModeText->c_str() : nullptr);
  server->put_AntialiasingModes(mode, textMode);

  // Chooses the path: 4 runs the multithreaded cooker with four instances, while a missing option,
  // 0 or a negative number cooks directly with the cooker set up above.
  const int32_t instances = IntOption(options, u"NumberOfInstances").value_or(0);
  if (instances >= 1) {
    win::VARIANT_BOOL multiPart = win::VARIANT_FALSE;
    double limit = -1.0;
    // The limit is looked up only for a multi-part package, since the lookup can also write to the
    // registry. Otherwise -1 goes along with the false flags.
    if (bundle.multiPartTpkx) {
      limit = MultiPartSizeLimit();
      multiPart = win::VARIANT_TRUE;
    }
    // Outside the compact layout the package path is passed as empty text.
    const host::BString packageText(bundle.createTpk2 ? bundle.packagePath.GetPathString() : host::String());
    ComPtr<host::IMultithreadedMapCooker> multithreaded;
    hr = host::CacheUtils::PrepareMultithreadedMapCooker(
        mapName.c_str(), cooker.get(), contentFolder, msdPath, areaObject.get(), levels.get(),
        host::kCacheUpdateRecreateAll, instances, mode, textMode, packageText.c_str(), multiPart, multiPart, limit,
        json, layers, multithreaded.put());
    // Run is reached only when the preparation succeeded, so the block below handles a failure of
    // either step.
    if (win::SUCCEEDED(hr)) hr = multithreaded->Run(bundle.trackCancel.get());
    if (win::FAILED(hr)) {
      // This message comes in addition to the general one, which GenerateTileCache raises for any
      // failure returned from here.
      if (hr == host::E_TILE_PACKAGE_TOO_LARGE) RaiseError(kPackageTooLargeMessage);
      LogTileEntry(bundle, kEntryError, kStatusFailure, 10102, true, kMultithreadedSource);
      closer.armed = false;
      return hr;
    }
    // The package at packagePath is this run's now: a later failure removes it.
    if (bundle.createTpk2) bundle.packageFileCreated = true;
  } else {
    // Cooks through the cooker and server set up above, and leaves packageFileCreated untouched.
    hr = cooker->Cook(server.get(), mapName.c_str(), areaObject.get(), levels.get(), host::kCacheUpdateRecreateAll,
                      bundle.trackCancel.get());
    if (win::FAILED(hr)) {
      LogTileEntry(bundle, kEntryError, kStatusFailure, 10102, true, kCookSource);
      return hr;
    }
    ComPtr<win::IUnknown> mapData;
    server->GetMapData(mapName.c_str(), mapData.put());
    // Only the direct path updates the cache status here, after the tiles are cooked. The results
    // of these two calls are not checked, so a failure in them does not fail the cooking.
    writer->UpdateCacheStatus(mapData.get(), areaObject.get(), levels.get(), bundle.trackCancel.get());
  }
  LogTileEntry(bundle, kEntryProgress, kStatusProgress, 10103, true, kCookSource);
  return win::S_OK;
}

}  // namespace kest
