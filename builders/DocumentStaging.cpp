/*
 * Places documents and the caller's user files in the stage of a package being built, without
 * consolidating the data behind them. The single-document and multi-map entry points first make
 * the current-release folder, write their documents into it and end by handing the user files to
 * the shared copy step. The bundle supplies the stage location, which must be set before any of
 * this runs. A failure returns at once and leaves what was already written in the stage, so
 * removing it is up to the caller.
 */
#include "builders/DocumentStaging.h"

#include <set>

#include "builders/OlderReleases.h"
#include "engine/Bundlewright.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/documents/Documents.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr win::LONG kCurrentReleaseCode = 370;

// A folder with its missing parents; one that exists already counts as made.
bool MakeFolder(const host::String& path) {
  // The shell function returns its error code directly instead of through the last error, so the
  // result itself is compared.
  const int result = win::SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
  return result == 0 || result == static_cast<int>(win::ERROR_FILE_EXISTS) ||
         result == static_cast<int>(win::ERROR_ALREADY_EXISTS);
}

// Call this straight after the failed operation, since another system call may overwrite the last
// error. An error of 0 must take the fallback: converted, it would become S_OK and the failure
// would read as success.
HRESULT LastErrorOr(HRESULT fallback) {
  const win::DWORD error = win::GetLastError();
  return error ? win::HRESULT_FROM_WIN32(error) : fallback;
}

// Create this only after Open has succeeded; the document pointer is borrowed and must outlive it.
struct DocumentCloser {
  host::IHostDocument* document;
  ~DocumentCloser() { document->Close(); }
};

}  // namespace

HRESULT StageUserData(Bundlewright& bundle, host::IStringArray* userData) {
  win::LONG count = 0;
  if (!userData) return win::S_OK;
  HRESULT hr = userData->get_Count(&count);
  if (win::FAILED(hr)) return hr;
  if (count < 1) return win::S_OK;
  host::FileSystemPath folder(bundle.stageLocation);
  folder.Append(u"commondata").Append(u"userdata");
  if (!MakeFolder(folder.GetPathString())) return win::E_FAIL;

  // Names this call gave out (folded) and the sources it copied.
  std::set<std::u16string> taken;
  // Keyed by normalized source path and checked before any name is chosen, so a file listed twice
  // is copied once instead of gaining a numbered twin.
  std::set<std::u16string> copied;
  for (win::LONG i = 0; i < count; ++i) {
    host::BString element;
    hr = userData->get_Element(i, element.put());
    if (win::FAILED(hr)) return hr;
    if (element.IsEmpty()) continue;
    const host::FileSystemPath source(element.ToString());
    if (!host::FileStat(source.c_str()).IsFile()) continue;
    const std::u16string identity = host::FileSystemPath::Normalize(source.GetPathString().u16()).u16();
    if (!copied.insert(identity).second) continue;

    // Two different files of one name both arrive: the later one under a free variant.
    host::String name = source.GetFileName();
    // Names are compared in upper case: "Stops.csv" and "stops.csv" from two folders both fold to
    // "STOPS.CSV", so the second one needs a variant.
    if (taken.count(win::ToUpper(name.u16()))) {
      const host::FileSystemPath free(host::GenerateFileName(folder.GetPathString().u16(), source.GetBaseName().u16(),
                                                             source.GetExtension().u16()));
      name = free.GetFileName();
    }
    // The final name is recorded, variant included, so a later source really called "stops_1.csv"
    // doesn't land on a variant given out earlier.
    taken.insert(win::ToUpper(name.u16()));
    const host::FileSystemPath target = folder.Joined(name.u16());
    if (!host::File::Copy(source.c_str(), target.c_str(), true)) return LastErrorOr(win::E_FAIL);
  }
  return win::S_OK;
}

HRESULT StageSingleDocument(Bundlewright& bundle, win::BSTR documentPath, host::IStringArray* userData,
                            host::ITrackCancel*) {
  const host::String current = CurrentReleaseFolderPath(bundle);
  if (!MakeFolder(current)) return win::E_FAIL;
  const host::FileSystemPath document(documentPath);
  if (document.IsEmpty() || !host::FileStat(document.c_str()).IsFile()) return win::E_INVALIDARG;

  ComPtr<host::IHostDocument> copier;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_HostDocument, &copier)) || !copier) return win::E_FAIL;
  // The document is the package's whole content: a copy that cannot be made fails the staging.
  HRESULT hr = copier->Open(document.c_str(), host::kDocumentOpenRead);
  if (win::FAILED(hr)) return hr;
  {
    // The inner block closes the source document before the user data is staged, also when the
    // copy fails.
    DocumentCloser closer{copier.get()};
    const host::FileSystemPath target = host::FileSystemPath(current).Joined(document.GetFileName().u16());
    hr = copier->SaveCopyAs(target.c_str());
    if (win::FAILED(hr)) return hr;
  }
  return StageUserData(bundle, userData);
}

HRESULT StageMapDocuments(Bundlewright& bundle, host::IStringArray* mapPaths, host::IStringArray* userData,
                          host::ITrackCancel*, win::VARIANT_BOOL alsoMsd) {
  if (!mapPaths) return win::E_INVALIDARG;
  const host::String current = CurrentReleaseFolderPath(bundle);
  if (!MakeFolder(current)) return win::E_FAIL;

  win::LONG count = 0;
  HRESULT hr = mapPaths->get_Count(&count);
  if (win::FAILED(hr)) return hr;
  std::set<std::u16string> taken;  // base names this call gave out (folded)
  for (win::LONG i = 0; i < count; ++i) {
    host::BString path;
    hr = mapPaths->get_Element(i, path.put());
    if (win::FAILED(hr)) return hr;
    host::LayerMapHelperClass map;
    if (win::FAILED(map.OpenMap(path.c_str()))) continue;
    host::BString name;
    // From here on the map is open, so each way out of this iteration has to close it.
    if (win::FAILED(map.GetMapName(name.put())) || name.IsEmpty()) {
      map.CloseMap(kCurrentReleaseCode);
      continue;
    }
    // The map's name comes from the document: it may hold separators or be "..". Two maps of
    // one name both arrive, the later under a free variant ("Twin_1.mapx").
    host::FileSystemPath named(host::RepairFileName(name.view()));
    // A map called "Roads.v2" becomes "Roads.mapx" here, which leaves "Roads" as the base name for
    // the target and its numbered variants.
    named.SetExtension(u".mapx");
    const host::String base = named.GetBaseName();
    host::FileSystemPath target(current);
    target.Append(base.u16());
    target.SetExtension(u".mapx");
    // Each try starts again from the base name, so a third map called "Twin" goes from Twin to
    // Twin_1 to Twin_2, not to Twin_1_2.
    for (int n = 1; taken.count(win::ToUpper(target.GetBaseName().u16())) || target.Exists(); ++n) {
      target = host::FileSystemPath(current);
      target.Append((base + u"_" + host::String::FromInt(n)).u16());
      target.SetExtension(u".mapx");
    }
    taken.insert(win::ToUpper(target.GetBaseName().u16()));
    hr = map.SaveMapAsJSON(target.c_str(), win::VARIANT_FALSE, nullptr, kCurrentReleaseCode, win::VARIANT_FALSE);
    if (win::SUCCEEDED(hr) && alsoMsd) {
      // Derived from the final target, so both files of a map share one number, as in Twin_1.mapx
      // and Twin_1.msd.
      host::FileSystemPath service(target);
      service.SetExtension(u".msd");
      hr = map.SaveMapAs(service.c_str(), kCurrentReleaseCode, win::VARIANT_FALSE, 0);
    }
    // The map is closed before the save's result is examined, so a failed save doesn't leave it
    // open.
    map.CloseMap(kCurrentReleaseCode);
    if (win::FAILED(hr)) return hr;
  }
  return StageUserData(bundle, userData);
}

}  // namespace kest
