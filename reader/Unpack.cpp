#include "reader/Unpack.h"

#include <vector>

#include "archive/C7ZipReader.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/portal/HttpConnectionWinInetEx.h"
#include "host/remora/ServiceUtilities.h"
#include "kestGeoprocessing.h"
#include "module/Registry.h"
#include "platform/fileapi.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "reader/PackageCache.h"
#include "reader/PackageKinds.h"
#include "reader/ReaderFiles.h"
#include "reader/SignedUrl.h"
#include "reader/UnpackFolders.h"

namespace kest {
namespace {

constexpr win::HRESULT kDiskFull = static_cast<win::HRESULT>(win::ERROR_DISK_FULL);

host::String WithTrailingSeparator(const host::String& folder) {
  return host::FileSystemPath(folder).AddTrailingSeparator().GetPathString();
}

bool EnsureFolder(const host::String& folder) {
  return IsFolder(folder.c_str()) || host::File::CreateDirectoryW(folder.c_str());
}

// The main files of one package type: whether the release subfolder is looked up, and the name
// patterns in order (the second only when the first finds nothing, for layer packages).
struct MainFileRule {
  bool versioned = false;
  bool folderItself = false;
  std::vector<const char16_t*> patterns;
  bool secondOnlyWhenFirstEmpty = false;
};

MainFileRule RuleFor(const host::String& type) {
  auto is = [&](const char16_t* name) { return type.EqualsNoCase(name); };
  if (is(u"Map Package")) return {true, false, {u"*.mxd", u"*.mapx"}, false};
  if (is(u"Basemap Package") || is(u"Mobile Map Package") || is(u"Mobile Scene Package"))
    return {true, false, {u"*.mapx"}, false};
  if (is(u"Project Package") || is(u"Project Template")) return {true, false, {u"*.tprx"}, false};
  if (is(u"Tile Package")) return {true, false, {u"*.lyr"}, false};
  if (is(u"Geoprocessing Package")) return {true, false, {u"*.rltx"}, false};
  if (is(u"Locator Package")) return {true, false, {u"*.loc"}, false};
  if (is(u"Terrix Package")) return {false, true, {}, false};
  if (type.IsEmpty() || is(u"Layer Package") || is(u"Schema Package"))
    return {true, false, {u"*.lut", u"*.lyrx"}, true};
  return {};
}

// At most this many folder names are tried for one package ("<name>_<hex>", then "_1", ...).
constexpr int kMaxUnpackFolderNames = 100;
// Private names in an unpacking root; each records its owner, so that what a killed unpack or
// download left there is removed by the next one.
constexpr const char16_t* kStagingPrefix = u".kest-unpacking-";
constexpr const char16_t* kDownloadPrefix = u".kest-download-";

bool SameFolder(const host::String& a, const host::String& b) {
  host::FileSystemPath left(a), right(b);
  left.RemoveTrailingSeparator();
  right.RemoveTrailingSeparator();
  return !a.IsEmpty() && left.GetPathString() == right.GetPathString();
}

// Puts a staged unpack of id into root under the first folder name that is free or already
// holds that package. Each name is locked in turn, so unpacks into one folder go one at a time:
// a free name gets the staged folder by one rename; a folder holding this package gets the staged
// entries each by rename, keeping what else it holds, unless it is complete and reuseFinished
// (the host's location) or another unpack completed it while this one waited: then it serves as
// it is. The record beside the folder says which package it holds and whether that unpack
// completed.
win::HRESULT PlaceUnpack(const host::String& staging, const host::String& root, const host::String& name,
                         const host::String& id, bool reuseFinished, host::String* folder) {
  for (int counter = 0; counter < kMaxUnpackFolderNames; ++counter) {
    const host::String leaf = MakeUnpackFolderName(name.u16(), id.u16(), counter);
    const host::String target = host::FileSystemPath(root).Joined(leaf.u16()).GetPathString();
    UnpackFolderLock lock;
    bool waited = false;
    if (!lock.Acquire(root, leaf, &waited)) return win::E_FAIL;

    if (win::GetFileAttributesW(target.c_str()) == win::INVALID_FILE_ATTRIBUTES) {
      UnpackRecord record{id, 0, 0, true};
      if (!GetFolderIdentity(staging.c_str(), &record.device, &record.inode) || !lock.Write(record)) return win::E_FAIL;
      if (!win::MoveFileExW(staging.c_str(), target.c_str(), 0)) return win::E_FAIL;
      *folder = target;
      return win::S_OK;
    }
    UnpackRecord record;
    if (!IsFolder(target.c_str()) || !lock.Read(&record) || !RecordIsFor(record, target, id)) continue;
    if (record.complete && (reuseFinished || waited)) {
      *folder = target;
      return win::S_OK;
    }
    if (!CanPutEntriesInPlace(staging, target)) continue;
    // Until every entry is in place the folder counts as incomplete: it is never reused as whole.
    record.complete = false;
    if (!lock.Write(record)) return win::E_FAIL;
    win::HRESULT hr = PutEntriesInPlace(staging, target);
    if (win::FAILED(hr)) return hr;
    record.complete = true;
    if (!lock.Write(record)) return win::E_FAIL;
    *folder = target;
    return win::S_OK;
  }
  return win::E_FAIL;
}

// The archive reader's progress handed to the client's extraction interface; a stop there
// cancels the extraction.
class ExtractionRelay final : public C7ZipCallback {
 public:
  explicit ExtractionRelay(IUnpackProgress* client) : client_(client) {}
  win::HRESULT SetTotal(uint32_t, uint64_t) override { return win::S_OK; }
  win::HRESULT Finished(bool*) override { return win::S_OK; }
  win::HRESULT SetCompleted(uint32_t, win::BSTR, uint64_t completed, bool* continueFlag) override {
    win::VARIANT_BOOL keepGoing = win::VARIANT_TRUE;
    client_->OnExtractProgress(static_cast<win::LONGLONG>(completed), &keepGoing);
    if (keepGoing != win::VARIANT_TRUE) {
      stopped_ = true;
      *continueFlag = false;
    }
    return win::S_OK;
  }
  bool Stopped() const { return stopped_; }

 private:
  IUnpackProgress* client_;
  bool stopped_ = false;
};

// Extracts the archive into folder, telling the client (when there is one) how far it got.
win::HRESULT ExtractPackage(const host::String& package, const host::String& folder, IUnpackProgress* client) {
  ExtractionRelay relay(client);
  kestSevenZip::C7ZipReader reader;
  win::HRESULT hr = reader.Initialize(client ? &relay : nullptr);
  if (win::FAILED(hr)) return hr;
  host::BString archive(package);
  hr = reader.Open(archive);
  if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
  if (client) {
    uint64_t total = 0;
    const size_t count = reader.GetItemPaths().size();
    for (size_t i = 0; i < count; ++i) {
      uint64_t size = 0;
      if (reader.GetItemSize(static_cast<uint32_t>(i), &size) == win::S_OK) total += size;
    }
    client->OnExtractStart(static_cast<win::LONGLONG>(total));
  }
  hr = reader.ExtractAll(folder.c_str());
  if (client) client->OnExtractFinish(hr == win::S_OK ? win::VARIANT_TRUE : win::VARIANT_FALSE);
  if (relay.Stopped()) return win::E_ABORT;
  return hr != win::S_OK ? (win::FAILED(hr) ? hr : win::E_FAIL) : win::S_OK;
}

// Extracts the package into a private staging folder in root, drops its item-file folder and
// puts the rest in place (PlaceUnpack). Nothing of a failed extraction stays; a folder that is
// not this package's is never touched.
win::HRESULT UnpackInto(const host::String& package, const host::String& root, const host::String& name,
                        const host::String& id, bool reuseFinished, IUnpackProgress* client, host::String* folder) {
  RemoveOrphans(root.u16(), kStagingPrefix);
  RemoveOrphans(root.u16(), kDownloadPrefix);
  ScopedRemoval staging(CreateOwnedFolder(root.u16(), kStagingPrefix));
  if (staging.Path().IsEmpty()) return win::E_FAIL;
  if (win::HRESULT hr = ExtractPackage(package, staging.Path(), client); win::FAILED(hr)) return hr;
  host::DirectoryCursor cursor(staging.Path().c_str());
  while (cursor.Next())
    if (cursor.GetName().EqualsNoCase(u"kestinfo") && !RemovePath(cursor.GetFullPath().c_str())) return win::E_FAIL;
  return PlaceUnpack(staging.Path(), root, name, id, reuseFinished, folder);
}

// The package downloaded for this call: when the scope ends it goes, or, when the user keeps
// downloads, it becomes <name>.package in its folder.
class DownloadedPackage {
 public:
  ~DownloadedPackage() {
    if (path_.IsEmpty()) return;
    if (KeepDownloadFile()) {
      host::FileSystemPath file(path_);
      const host::String kept = host::FileSystemPath(file.GetPath(false))
                                    .Joined(FitFileName(keptName_.u16(), u".package").u16() + u".package")
                                    .GetPathString();
      if (win::MoveFileExW(path_.c_str(), kept.c_str(), win::MOVEFILE_REPLACE_EXISTING)) return;
    }
    win::DeleteFileW(path_.c_str());
  }
  void Set(const host::String& path, const host::String& keptName) {
    path_ = path;
    keptName_ = keptName;
  }

 private:
  host::String path_;
  host::String keptName_;
};

// Clears the state's relay link when the call ends, however it ends.
class RelayScope {
 public:
  RelayScope(PackageHelperState& state, host::CWinInetInternetFileCallback* callback) : state_(state) {
    state_.wrappedCallback = callback;
  }
  ~RelayScope() { state_.wrappedCallback = nullptr; }
  RelayScope(const RelayScope&) = delete;
  RelayScope& operator=(const RelayScope&) = delete;

 private:
  PackageHelperState& state_;
};

win::HRESULT HandOut(PackageHelperState& state, const host::String& mainFolder, win::BSTR* folder,
                     win::LONG* mainFileCount) {
  win::BSTR text = mainFolder.AllocSysString();
  if (!text) return win::E_OUTOFMEMORY;
  if (folder) {
    win::SysFreeString(*folder);
    *folder = text;
  } else {
    win::SysFreeString(text);
  }
  if (mainFileCount) *mainFileCount = static_cast<win::LONG>(state.mainFiles.size());
  return win::S_OK;
}

// The client hears how a started transfer ended, once, also when it failed.
void ReportFailedTransfer(PackageHelperState& state, host::CWinInetInternetFileCallback* callback) {
  if (callback && !state.IsCompleted()) state.OnFinish(false);
}

}  // namespace

bool IsProjectPackageOrTemplate(std::u16string_view text) {
  for (const char16_t* known : {u".ppkx", u".tptx", u"project package", u"project template"})
    if (win::EqualsIgnoreCase(text, known)) return true;
  return false;
}

host::String GetUnpackRoot(const host::String& type) {
  host::BString root;
  host::ServiceUtilities::GetDownloadAndUnpackingLocation(
      IsProjectPackageOrTemplate(type) ? u"LocationTypeUnpackingPPKX" : u"LocationTypeUnpacking", root.put());
  if (root.IsEmpty()) return host::String();
  return host::FileSystemPath(root.view()).GetPathString();
}

bool FindUnpackFolder(const host::String& name, const host::String& id, const host::String& type,
                      host::String* folder) {
  const host::String root = folder->IsEmpty() ? GetUnpackRoot(type) : *folder;
  if (root.IsEmpty()) return false;
  for (int counter = 0; counter < kMaxUnpackFolderNames; ++counter) {
    const host::String leaf = MakeUnpackFolderName(name.u16(), id.u16(), counter);
    const host::String candidate = host::FileSystemPath(root).Joined(leaf.u16()).GetPathString();
    // The names are taken in order: past the first free one there is no unpack of this package.
    if (win::GetFileAttributesW(candidate.c_str()) == win::INVALID_FILE_ATTRIBUTES) return false;
    UnpackRecord record;
    if (IsFolder(candidate.c_str()) && ReadUnpackRecord(root, leaf, &record) &&
        RecordHoldsComplete(record, candidate, id)) {
      *folder = candidate;
      return true;
    }
  }
  return false;
}

bool KeepDownloadFile() {
  win::HKEY key = nullptr;
  if (RegCreateKeyRedirected(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Terrix File Handler\\Settings", 0, nullptr,
                             0, win::KEY_READ | win::KEY_WRITE, nullptr, &key, nullptr) != win::ERROR_SUCCESS)
    return false;
  win::DWORD type = 0;
  win::DWORD value = 0;
  win::DWORD bytes = sizeof value;
  win::LSTATUS status =
      win::RegQueryValueExW(key, u"KeepDownloadFile", nullptr, &type, reinterpret_cast<win::BYTE*>(&value), &bytes);
  win::RegCloseKey(key);
  return status == win::ERROR_SUCCESS && type == win::REG_DWORD && bytes == sizeof value && value != 0;
}

void CollectMainFiles(PackageHelperState& state, host::String* folder, const PackageInfo& info) {
  state.mainFiles.clear();
  const MainFileRule rule = RuleFor(info.type);
  *folder = WithTrailingSeparator(*folder);
  if (rule.versioned) FindVersionedSubfolder(state, folder);
  if (rule.folderItself) {
    state.mainFiles.push_back(*folder);
    return;
  }
  for (const char16_t* pattern : rule.patterns) {
    if (rule.secondOnlyWhenFirstEmpty && !state.mainFiles.empty()) break;
    host::DirectoryCursor cursor(folder->c_str(), pattern);
    while (cursor.Next())
      if (cursor.IsFile())
        state.mainFiles.push_back(host::FileSystemPath(*folder).Joined(cursor.GetName()).GetPathString());
  }
}

win::HRESULT DownloadPackage(PackageHelperState& state, const host::String& location, const host::String& id,
                             const host::String& name, const host::String& type, int32_t* created, int64_t size,
                             host::String* path, bool* needsUnpack, bool* downloaded) {
  *needsUnpack = true;
  *downloaded = false;
  // A name from the item file is made one plain file name, so that it stays in its folder.
  const host::String fileName = host::RepairFileName(name.u16(), u'_');
  host::String url = location;
  if (url.IsEmpty()) url = host::FileSystemPath(*path).GetPath(true) + fileName + u".lpk";

  host::String cached;
  if (FindPackageCacheInfo(state, name.u16(), id.u16(), created, &cached) && win::PathFileExistsW(cached.c_str())) {
    *path = cached;
    *needsUnpack = false;
    return win::S_OK;
  }
  if (win::PathFileExistsW(url.c_str()) && !IsFolder(url.c_str())) {
    *path = url;
    return win::S_OK;
  }

  const host::String root = GetUnpackRoot(type);
  if (root.IsEmpty() || !EnsureFolder(root)) return win::E_FAIL;
  // A private name: two downloads of one package never meet, and one a killed process left goes.
  RemoveOrphans(root.u16(), kDownloadPrefix);
  const host::String target = OwnedName(root.u16(), kDownloadPrefix, u".package");
  std::u16string signedUrl;
  if (win::FAILED(MakeSignedUrl(url.u16(), &signedUrl))) return win::E_FAIL;

  host::CWinInetInternetFileCallback* callback = state.wrappedCallback ? &state : nullptr;
  host::HttpConnectionWinInetEx connection;
  host::HttpConnectionWinInetEx::Response response;
  const int result = connection.Download(signedUrl.c_str(), target.c_str(), callback, size > 0 ? size : 0, &response);

  if (response.status < 200 || response.status >= 300) {
    ReportFailedTransfer(state, callback);
    return win::E_FAIL;
  }
  switch (result) {
    case host::HttpConnectionWinInetEx::kCompleted:
      state.OnFinish(state.ContinueFlag());
      if (!state.IsCompleted()) {
        // The client said stop after the last byte: the file came, but the answer is a cancel.
        win::DeleteFileW(target.c_str());
        return win::E_ABORT;
      }
      *path = target;
      *downloaded = true;
      return win::S_OK;
    case host::HttpConnectionWinInetEx::kCancelled:
      ReportFailedTransfer(state, callback);
      return win::E_ABORT;
    case host::HttpConnectionWinInetEx::kFileDenied:
    case host::HttpConnectionWinInetEx::kRefused:
      ReportFailedTransfer(state, callback);
      return win::E_ACCESSDENIED;
    case host::HttpConnectionWinInetEx::kUnexpected:
      ReportFailedTransfer(state, callback);
      return win::E_UNEXPECTED;
    default:
      ReportFailedTransfer(state, callback);
      return response.systemError == win::ERROR_DISK_FULL ? kDiskFull : win::E_FAIL;
  }
}

win::HRESULT UnpackPackageImpl(PackageHelperState& state, const char16_t* path, const char16_t* expectedType,
                               const char16_t* fallbackItemId, host::CWinInetInternetFileCallback* callback,
                               win::LONG*, win::BSTR* folder, win::LONG* mainFileCount) {
  RelayScope relay(state, callback);
  if (mainFileCount) *mainFileCount = 0;
  state.mainFiles.clear();
  if (!path || !*path) return win::E_INVALIDARG;
  const std::u16string extension = ExtensionOf(path);
  const bool itemFile = IsPkinfoExtension(extension);
  if (!itemFile && !IsPackageExtension(extension)) return win::E_INVALIDARG;

  PackageInfo info;
  win::HRESULT hr = ReadPackageInfo(state, path, true, &info);
  if (win::FAILED(hr)) return hr;
  if (expectedType && *expectedType && info.type != expectedType) return win::E_FAIL;

  // An earlier complete unpack of this package in the host's location serves as it is.
  host::String reuse;
  if (FindUnpackFolder(info.name, info.id, info.type, &reuse)) {
    CollectMainFiles(state, &reuse, info);
    return HandOut(state, reuse, folder, mainFileCount);
  }

  host::String package = path;
  bool needsUnpack = true;
  bool downloaded = false;
  DownloadedPackage download;
  if (itemFile) {
    PackageInfo item;
    const bool read = FetchPkinfo(state, path, true, &item);
    host::String id = read ? item.id : host::String();
    if (id.IsEmpty()) id = fallbackItemId;
    if (id.IsEmpty()) return win::E_FAIL;
    int32_t created = item.created;
    hr = DownloadPackage(state, item.packageLocation, id, item.name, item.type, &created, item.size, &package,
                         &needsUnpack, &downloaded);
    if (downloaded) download.Set(package, host::RepairFileName(item.name.u16(), u'_'));
    if (win::FAILED(hr) || hr == kDiskFull) return hr;
    state.created = created;
  }

  hr = SniffArchiveFormat(state, package.c_str());
  if (win::FAILED(hr)) return hr;

  host::String root = folder && *folder && **folder ? host::FileSystemPath(*folder).GetPathString()
                                                    : GetUnpackRoot(info.type);
  if (root.IsEmpty() || !EnsureFolder(root)) return win::E_FAIL;

  host::String target;
  if (!needsUnpack) {
    target = package;
  } else {
    if (state.archiveFormat != kArchiveFormatArchive) return win::E_FAIL;
    hr = UnpackInto(package, root, info.name, info.id, SameFolder(root, GetUnpackRoot(info.type)),
                    state.extractionClient, &target);
    if (win::FAILED(hr)) return hr;
  }
  CollectMainFiles(state, &target, info);
  return HandOut(state, target, folder, mainFileCount);
}

win::HRESULT SafeExtractArchive(const char16_t* archive, const char16_t* destination) {
  kestSevenZip::C7ZipReader reader;
  win::HRESULT hr = reader.Initialize(nullptr);
  if (win::FAILED(hr)) return hr;
  host::BString path(archive);
  hr = reader.Open(path);
  if (win::FAILED(hr)) return hr;
  // Every entry's own path, folders and empty files included, is judged before anything is
  // decompressed or written.
  for (const std::u16string& item : reader.GetItemPaths()) {
    if (item.size() >= 3 && item[0] == u'.' && item[1] == u'.' && (item[2] == u'\\' || item[2] == u'/'))
      return E_UNSAFE_ARCHIVE_PATH;
  }
  return reader.ExtractAll(destination);
}

}  // namespace kest
