/*
 * Builds a vector tile package in a staging folder and compresses it into the output file. The
 * outer call looks after what outlives a build, the process's current folder and the staging
 * folder, while the inner one runs the steps in order: checks, staging folder, tiles with their
 * root.json, item files, compression. Settings travel in one property set that both the generator
 * and the root.json writer are given; paths and run state live in the bundle. Once the tiles are
 * being made, a failing step returns through a cleanup helper, so a step added there has to do the
 * same.
 */
#include "tiles/VectorTilePackage.h"

#include "builders/RunState.h"
#include "builders/Skeleton.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/vectortiles/VectorTileGenerator.h"
#include "iteminfo/ItemKinds.h"
#include "module/Helpers.h"
#include "module/Strings.h"
#include "platform/fileapi.h"
#include "tiles/TileSupport.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kBeginLine = u"****Beging Vector Tile Package****";
constexpr const char16_t* kFinishLine = u"****Finished Vector Tile Package****";
// Vector tile packages always carry their content in this release folder.
constexpr const char16_t* kContentFolder = u"p12";

// name := an object (NULL included), replacing what the set held.
void SetObject(host::IPropertySet* options, const char16_t* name, win::IUnknown* object) {
  // The variant borrows the caller's pointer: there is no AddRef and no VariantClear here, so the
  // caller still owns its own reference afterwards.
  win::VARIANT v;
  win::VariantInit(&v);
  v.vt = win::VT_UNKNOWN;
  v.punkVal = object;
  options->SetProperty(name, v);
}

void SetText(host::IPropertySet* options, const char16_t* name, win::BSTR text) {
  win::VARIANT v;
  win::VariantInit(&v);
  v.vt = win::VT_BSTR;
  v.bstrVal = text;
  options->SetProperty(name, v);
}

}  // namespace

HRESULT PackageVectorTiles(Bundlewright& bundle, win::BSTR mapPath, win::BSTR packagePath,
                           host::IPropertySet* options, host::ITrackCancel* trackCancel) {
  char16_t saved[win::MAX_PATH] = {};
  const win::DWORD length = win::GetCurrentDirectoryW(win::MAX_PATH, saved);
  // Only a staging folder of this call may be removed below, never one an earlier call left.
  bundle.stageLocation.Empty();
  const HRESULT hr = PackageVectorTilesInternal(bundle, mapPath, packagePath, options, trackCancel);
  // GetCurrentDirectoryW gives 0 on failure and the needed size when the buffer is too small. A
  // length outside 1 to MAX_PATH - 1 therefore means that saved holds no usable path, and the
  // current folder is left as it is.
  if (length > 0 && length < win::MAX_PATH) win::SetCurrentDirectoryW(saved);
  // A failed call keeps its staging folder when the setting asks for it, as the cleanup did.
  const bool keep = win::FAILED(hr) && PackagerSwitchOn(u"KeepStageFolderOnError");
  // stageLocation is still empty when the worker returned before making a folder, for instance
  // after a bad argument. The existence test covers a folder that is already gone.
  if (!keep && !bundle.stageLocation.IsEmpty() && DirectoryExists(bundle.stageLocation.c_str()))
    bundle.DeleteStageLocation();
  return hr;
}

HRESULT PackageVectorTilesInternal(Bundlewright& bundle, win::BSTR mapPath, win::BSTR packagePath,
                                   host::IPropertySet* options, host::ITrackCancel* trackCancel) {
  // The content folder is "p12" whatever layout an earlier tile package call left.
  ResetRunState(bundle);
  if (ComPtr<host::IStepProgressor> step = GetStepProgressor(trackCancel)) step->put_StepValue(0);
  bundle.InitializeSharingContext(options, packagePath);

  if (win::SysStringLen(mapPath) == 0 || !options) return win::E_INVALIDARG;
  bundle.packagePath = host::FileSystemPath(packagePath);
  // Tested after the conversion, so a path that converts to nothing is refused like an empty one.
  if (bundle.packagePath.IsEmpty()) return win::E_INVALIDARG;
  if (HRESULT hr = CheckPackagePath(bundle, bundle.packagePath, {mapPath}, options); win::FAILED(hr)) return hr;

  ComPtr<host::ICacheInfo> cacheInfo = ObjectOptionAs<host::ICacheInfo>(options, u"CacheInfo");
  SetObject(options, u"TrackCancel", trackCancel);
  StartBuild(bundle, kBeginLine, trackCancel);

  HRESULT hr = PrepareOutput(bundle, false, u".vtpk");
  if (win::FAILED(hr)) return hr;
  if (win::FAILED(hr = bundle.CreateStageLocation(false))) return hr;
  // Compared with S_OK instead of tested with FAILED: a success code such as S_FALSE ends the
  // build too.
  if ((hr = GuardOrCleanUp(bundle, false)) != win::S_OK) return hr;

  WritePackagerLog(u"Starting Vector Tile Generation");
  const host::String contentFolder =
      host::FileSystemPath(bundle.stageLocation).Joined(kContentFolder).GetPathString() + u"/";
  host::BString contentText(contentFolder);
  hr = GenerateVectorTileCache(bundle, mapPath, contentText.get(), options, cacheInfo.get());
  if (win::FAILED(hr)) return ConsolidationFailed(bundle, hr);

  // The reference stays null when there is no scheme or the scheme yields none; the item files are
  // then made without it, and the build goes on.
  ComPtr<host::ISpatialReference> reference;
  if (ComPtr<host::ITileCacheInfo> scheme; cacheInfo && cacheInfo->get_TileCacheInfo(scheme.put()) == win::S_OK && scheme)
    scheme->get_SpatialReference(reference.put());
  ComPtr<host::IEnvelope> initialExtent = ObjectOptionAs<host::IEnvelope>(options, u"initialExtent");

  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  ShowProgressText(bundle.trackCancel.get(), IDS_MAKING_PACKAGE_INFO_FILES);
  WritePackagerLog(u"Finished Vector Tile Generation");

  bundle.itemType = u"Vector Tile Package";
  hr = MakeVectorTileItemInfo(bundle, mapPath, reference.get(), initialExtent.get());
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);

  ShowProgressText(bundle.trackCancel.get(), IDS_COMPRESSING_PACKAGE);
  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  // A zip archive: viewers read the tiles out of the package as they are.
  hr = bundle.CompressPackage(false, true);
  // A cancel keeps its own code, so the caller can tell it from a compression that went wrong;
  // other failures become the one packaging error.
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr == win::E_ABORT ? hr : E_PACKAGE_COMPRESS_FAILED);

  ShowProgressText(bundle.trackCancel.get(), IDS_FINISHING_PACKAGE);
  WritePackagerLog(kFinishLine);
  return win::S_OK;
}

HRESULT GenerateVectorTileCache(Bundlewright& bundle, win::BSTR mapPath, win::BSTR contentFolder,
                                host::IPropertySet* options, host::ICacheInfo* cacheInfo) {
  if (!options) return win::E_INVALIDARG;
  WritePackagerLog(u"****Beging Tile Caching****");
  WritePackagerLog(u"Starting Tile Generation");
  if (!DirectoryExists(contentFolder)) host::File::CreateDirectory(contentFolder);

  // The generator takes its input from the set alone, so these three entries must be in place
  // before Generate. "CacheInfo" is also what the root.json writer reads back afterwards.
  SetText(options, u"InputMapPath", mapPath);
  SetText(options, u"StagingLocation", contentFolder);
  SetObject(options, u"CacheInfo", cacheInfo);

  ComPtr<host::IVectorTileGenerator> generator;
  HRESULT hr = host::QvCreateInstance(host::CLSID_VectorTileGenerator, &generator);
  if (win::FAILED(hr)) return hr;
  if (!generator) return win::E_FAIL;
  if (win::FAILED(hr = generator->Generate(options))) return hr;
  // The description comes last, so a failed generation leaves no new root.json behind.
  return WriteVectorTileRootJson(bundle, contentFolder, options);
}

}  // namespace kest
