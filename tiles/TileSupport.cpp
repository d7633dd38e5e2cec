/*
 * Gives the tile workflows their typed option reads, sharing-log entries, level selection, and
 * JSON reading and writing. The option readers share one pattern: Get fetches a variant, and a
 * type other than the exact one expected counts as an absent option, which leaves the default to
 * the caller. The JSON functions open a host file stream, attach a reader or writer to it and
 * close the file on success and failure alike once it is open. Log entries are dropped while the
 * bundle's sharing context is off.
 */
#include "tiles/TileSupport.h"

#include <algorithm>

#include "engine/Bundlewright.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/objects/streams/Streams.h"
#include "module/Module.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace kest {

namespace {

// The pointer may lead into the bundle's own string, so it is good only while serviceName stays
// unchanged.
const char16_t* ServiceName(Bundlewright& bundle) { return bundle.isSubService ? bundle.serviceName.c_str() : u""; }

host::Variant Get(host::IPropertySet* options, const char16_t* name) {
  host::Variant value;
  // The result of GetProperty is not looked at; the readers below judge by the variant's type
  // alone.
  if (options) options->GetProperty(name, value.put());
  return value;
}

}  // namespace

void LogTileEntry(Bundlewright& bundle, win::LONG type, win::LONG status, uint32_t code, bool flag,
                  const char16_t* source) {
  if (!bundle.sharingContextOn) return;
  bundle.sharingLogger.Log(ServiceName(bundle), type, status, code, nullptr, flag, source);
}

void LogTileText(Bundlewright& bundle, win::LONG type, win::LONG status, const char16_t* text, bool flag,
                 const char16_t* source) {
  if (!bundle.sharingContextOn) return;
  bundle.sharingLogger.Log(ServiceName(bundle), type, status, text, nullptr, flag, source);
}

host::String ShowTileProgress(Bundlewright& bundle, win::UINT messageId) {
  ShowProgressText(bundle.trackCancel.get(), messageId);
  return host::String(LoadMessage(messageId));
}

void ApplyItemOverrides(Bundlewright& bundle) {
  // An empty override means "not given", so a caller cannot use one to blank a field of the map's
  // metadata.
  ItemDescription& d = bundle.itemDescription;
  if (!bundle.summaryOverride.IsEmpty()) d.summary = bundle.summaryOverride;
  if (!bundle.tagsOverride.IsEmpty()) d.tags = bundle.tagsOverride;
  if (!bundle.descriptionOverride.IsEmpty()) d.description = bundle.descriptionOverride;
  if (!bundle.creditsOverride.IsEmpty()) d.accessInformation = bundle.creditsOverride;
  if (!bundle.useLimitationsOverride.IsEmpty()) d.licenseInfo = bundle.useLimitationsOverride;
  // The title has no override: a package file named Roads.tpk gets the title Roads.
  d.title = bundle.packagePath.GetBaseName();
}

std::optional<bool> BoolOption(host::IPropertySet* options, const char16_t* name) {
  host::Variant v = Get(options, name);
  if (!v.Is(win::VT_BOOL)) return std::nullopt;
  // VARIANT_TRUE is -1, so a stored value of 1 reads as false here, while RawBoolOption hands back
  // the 1.
  return v.get()->boolVal == win::VARIANT_TRUE;
}

std::optional<win::VARIANT_BOOL> RawBoolOption(host::IPropertySet* options, const char16_t* name) {
  host::Variant v = Get(options, name);
  if (!v.Is(win::VT_BOOL)) return std::nullopt;
  return v.get()->boolVal;
}

std::optional<int32_t> IntOption(host::IPropertySet* options, const char16_t* name) {
  host::Variant v = Get(options, name);
  // There is no conversion between number types: a 5 stored as VT_I2 or VT_R8 counts as absent.
  if (!v.Is(win::VT_I4)) return std::nullopt;
  return v.get()->lVal;
}

std::optional<double> DoubleOption(host::IPropertySet* options, const char16_t* name) {
  host::Variant v = Get(options, name);
  if (!v.Is(win::VT_R8)) return std::nullopt;
  return v.get()->dblVal;
}

std::optional<host::String> TextOption(host::IPropertySet* options, const char16_t* name) {
  host::Variant v = Get(options, name);
  if (!v.Is(win::VT_BSTR)) return std::nullopt;
  return host::String(v.get()->bstrVal);
}

win::ComPtr<win::IUnknown> ObjectOption(host::IPropertySet* options, const char16_t* name) {
  host::Variant v = Get(options, name);
  // An object stored as VT_DISPATCH is not accepted, only VT_UNKNOWN.
  if (!v.Is(win::VT_UNKNOWN)) return nullptr;
  return win::ComPtr<win::IUnknown>(v.get()->punkVal);
}

bool IsEmptyGeometry(host::IGeometry* geometry) {
  // Starts as true, and a failed query counts as empty, so callers use only a geometry known to
  // have content.
  win::VARIANT_BOOL empty = win::VARIANT_TRUE;
  return !geometry || win::FAILED(geometry->get_IsEmpty(&empty)) || empty;
}

std::vector<win::LONG> LevelsToCook(host::IPropertySet* options, host::ITileCacheInfo* scheme) {
  int32_t low = 0, high = 0;
  if (options) {
    low = IntOption(options, u"LowestLOD").value_or(0);
    high = IntOption(options, u"HighestLOD").value_or(0);
  }
  // The ends may come in either order: 7 and 4 select levels 4 to 7. With "LowestLOD" 3 alone, the
  // other end is 0 and levels 0 to 3 are selected; with neither, only level 0.
  const int32_t minimum = std::min(low, high), maximum = std::max(low, high);
  std::vector<win::LONG> levels;
  win::LONG count = 0;
  if (!scheme || win::FAILED(scheme->get_LODCount(&count))) return levels;
  for (win::LONG i = 0; i < count; ++i) {
    win::LONG level = 0;
    double scale = 0, resolution = 0;
    // The comparison uses the level id, not the index i. In a scheme with ids 5, 6 and 7, the
    // range 0 to 5 selects just id 5. Levels that cannot be read are left out.
    if (win::SUCCEEDED(scheme->GetLOD(i, &level, &scale, &resolution)) && level >= minimum && level <= maximum)
      levels.push_back(level);
  }
  return levels;
}

namespace {

// The host's file stream opened on path in mode, and its stream interface.
win::HRESULT OpenFileStream(const host::String& path, win::LONG mode, win::ComPtr<host::IFileStream>* file,
                            win::ComPtr<win::IStream>* stream) {
  KEST_TRY(host::QvCreateInstance(host::CLSID_FileStream, file));
  if (!*file) return win::E_FAIL;
  KEST_TRY((*file)->Open(path.c_str(), mode));
  *stream = file->As<win::IStream>();
  // A file object that does not offer IStream counts as a failure, so on success both
  // out-arguments are set.
  return *stream ? win::S_OK : win::E_FAIL;
}

}  // namespace

win::HRESULT ReadJsonObject(win::IStream* stream, host::IJSONObject** json) {
  if (!json) return win::E_POINTER;
  *json = nullptr;
  win::ComPtr<host::IJSONReader> reader;
  win::ComPtr<host::IJSONObject> object;
  KEST_TRY(host::QvCreateInstance(host::CLSID_JSONReader, &reader));
  KEST_TRY(host::QvCreateInstance(host::CLSID_JSONObject, &object));
  if (!reader || !object) return win::E_FAIL;
  KEST_TRY(reader->Attach(stream));
  // The object is handed out only after the load has succeeded, so a failed read leaves the
  // out-argument null.
  KEST_TRY(object->LoadFromReader(reader.get()));
  *json = object.Detach();
  return win::S_OK;
}

win::HRESULT ReadJsonObjectFile(const host::String& path, host::IJSONObject** json) {
  if (!json) return win::E_POINTER;
  *json = nullptr;
  win::ComPtr<host::IFileStream> file;
  win::ComPtr<win::IStream> stream;
  KEST_TRY(OpenFileStream(path, host::kFileStreamRead, &file, &stream));
  // The result is kept rather than returned at once, so that the file is closed after a failed
  // read too.
  win::HRESULT hr = ReadJsonObject(stream.get(), json);
  file->Close();
  return hr;
}

win::HRESULT WriteJsonObjectFile(const host::String& path, host::IJSONObject* json) {
  if (!json) return win::E_POINTER;
  win::ComPtr<host::IFileStream> file;
  win::ComPtr<win::IStream> stream;
  KEST_TRY(OpenFileStream(path, host::kFileStreamWrite, &file, &stream));
  win::ComPtr<host::IJSONWriter> writer;
  // From here on failures are carried in hr instead of returning early, because the open file
  // still has to be closed below.
  win::HRESULT hr = host::QvCreateInstance(host::CLSID_JSONWriter, &writer);
  if (win::SUCCEEDED(hr) && !writer) hr = win::E_FAIL;
  if (win::SUCCEEDED(hr)) hr = writer->Attach(stream.get());
  if (win::SUCCEEDED(hr)) hr = json->WriteToWriter(host::kJSONIndented, writer.get());
  win::HRESULT closed = file->Close();
  // The first error wins, and a failed Close alone also makes the write fail.
  return win::FAILED(hr) ? hr : closed;
}

host::String JoinPath(const host::String& folder, const char16_t* name) {
  return host::FileSystemPath(folder).Joined(name).GetPathString();
}

host::String WithoutTrailingSeparator(const host::String& path) {
  // Works on a local path object; the caller's string is not changed.
  host::FileSystemPath p(path);
  p.RemoveTrailingSeparator();
  return p.GetPathString();
}

}  // namespace kest
