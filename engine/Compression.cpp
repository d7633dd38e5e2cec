#include <string>
#include <vector>

#include "archive/C7ZipWriter.h"
#include "engine/Bundlewright.h"
#include "engine/HostServices.h"
#include "engine/Settings.h"
#include "host/baldrin/File.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace kest {

namespace {

bool IsHiddenName(const host::String& name) { return name.GetLength() > 0 && name[0] == u'.'; }

host::String JoinPath(const host::String& folder, const host::String& name) {
  return host::FileSystemPath(folder).Joined(name.u16()).GetPathString();
}

// Deletes a folder tree; when something stays, clears the read-only attributes and tries once more.
void DeleteFolderWithRetry(const host::String& folder) {
  if (host::File::DeleteDirectory(folder.c_str())) return;
  if (ClearAttributesRecursive(folder.c_str())) host::File::DeleteDirectory(folder.c_str());
}

void CollectGeodatabases(const host::String& folder, std::vector<host::String>& out) {
  host::DirectoryCursor cursor(folder.c_str());
  while (cursor.Next()) {
    if (cursor.IsDirectory()) {
      CollectGeodatabases(cursor.GetFullPath(), out);
    } else if (cursor.IsFile() && cursor.GetName().EndsWithNoCase(u".geodatabase")) {
      out.push_back(cursor.GetFullPath());
    }
  }
}

win::HRESULT LastErrorOr(win::HRESULT fallback) {
  win::DWORD error = win::GetLastError();
  return error ? win::HRESULT_FROM_WIN32(error) : fallback;
}

}  // namespace

bool ClearAttributesRecursive(const char16_t* folder) {
  bool all = true;
  host::DirectoryCursor cursor(folder);
  while (cursor.Next()) {
    if (cursor.IsDirectory()) {
      all = ClearAttributesRecursive(cursor.GetFullPath().c_str()) && all;
    } else if (cursor.IsFile()) {
      all = win::SetFileAttributesW(cursor.GetFullPath().c_str(), win::FILE_ATTRIBUTE_NORMAL) != 0 && all;
    }
  }
  return all && !cursor.Failed();
}

void CollectStageFiles(const host::String& folder, std::vector<host::String>& files, bool* packedContentFound) {
  bool packed = false;
  host::DirectoryCursor cursor(folder.c_str());
  while (cursor.Next()) {
    host::String path = cursor.GetFullPath();
    if (cursor.IsDirectory()) {
      bool inner = false;
      CollectStageFiles(path, files, &inner);
      packed = packed || inner;
      continue;
    }
    if (path.EndsWith(u".lock") || path.EndsWith(u"timestamps")) continue;
    host::String extension = host::FileSystemPath(path).GetExtension();
    if (extension.EqualsNoCase(u".slpk") || extension.EqualsNoCase(u".spk") || extension.EqualsNoCase(u".tpkx") ||
        extension.EqualsNoCase(u".vtpk"))
      packed = true;
    files.push_back(path);
  }
  if (packedContentFound) *packedContentFound = packed;
}

void Bundlewright::CollectGeodatabaseFiles(const char16_t* folder, host::IStringArray* list) {
  if (!folder || !list) return;
  std::vector<host::String> found;
  CollectGeodatabases(host::String(folder), found);
  for (const host::String& path : found) list->Add(path.c_str());
}

void Bundlewright::ReleaseStageGeodatabases() {
  if (stageLocation.IsEmpty()) return;
  std::vector<host::String> found;
  CollectGeodatabases(stageLocation, found);
  if (!found.empty()) hostservices::ReleaseGeodatabases(found);
}

win::HRESULT Bundlewright::CompressStage(bool prefer7z) {
  std::vector<host::String> geodatabases;
  CollectGeodatabases(stageLocation, geodatabases);
  for (const host::String& path : geodatabases) hostservices::UseDeleteJournalMode(path);

  kestSevenZip::C7ZipWriter writer;
  win::HRESULT hr = writer.Initialize(ArchiveCallback());
  if (win::FAILED(hr)) return hr;
  host::BString archive(packagePath.GetPathString());
  hr = writer.Create(archive);
  if (win::FAILED(hr)) return hr;
  packageFileCreated = true;

  std::vector<host::String> files;
  bool packed = false;
  CollectStageFiles(stageLocation, files, &packed);
  std::vector<std::u16string> list;
  list.reserve(files.size());
  for (host::String& f : files) list.push_back(std::move(f.u16()));
  return writer.Compress(list, stageLocation.c_str(), prefer7z && !packed, false, nullptr);
}

win::HRESULT Bundlewright::CompressPackage(bool prefer7z, bool keepReleaseFolder) {
  LogSharingEntry(3, 10109, u"Bundlewright::::CompressPackage()");
  ReleaseStageGeodatabases();

  compressionCancelled.store(false);
  win::HRESULT hr = CompressStage(prefer7z);
  // A stop asked for by the tracker is the caller's answer, not a failure to retry.
  if (win::FAILED(hr) && !compressionCancelled.load()) hr = CompressFromCopy(prefer7z, keepReleaseFolder);
  if (compressionCancelled.load()) hr = win::E_ABORT;
  if (win::FAILED(hr)) {
    WritePackagerLog(u"Error compressing package");
    return hr;
  }
  WritePackagerLog(u"Package Compressed");
  return win::S_OK;
}

win::HRESULT Bundlewright::CompressFromCopy(bool prefer7z, bool keepReleaseFolder) {
  const host::String first = stageLocation;
  host::String stem = first;
  while (stem.GetLength() > 1 && host::FileSystemPath::IsSeparator(stem[stem.size() - 1])) stem = stem.Left(stem.GetLength() - 1);

  host::String copy;
  for (int64_t n = 0;; ++n) {
    copy = stem + u"_c" + host::String::FromInt(n);
    if (!host::FileExists(copy.c_str())) break;
  }
  win::HRESULT hr = hostservices::CreateFolder(copy);
  if (win::FAILED(hr)) return hr;
  hr = CopyStageTree(first, copy);
  if (win::FAILED(hr)) {
    DeleteFolderWithRetry(copy);
    return hr;
  }

  stageLocation = copy + u"/";
  if (!keepReleaseFolder) {
    host::String release = JoinPath(copy, createTpk2 ? u"tile" : u"p30");
    if (host::File::IsDirectory(release.c_str())) DeleteFolderWithRetry(release);
  }
  hr = CompressStage(prefer7z);
  DeleteFolderWithRetry(copy);
  stageLocation = first;
  return hr;
}

win::HRESULT Bundlewright::CopyFolderTree(host::String source, host::String destination) {
  {
    host::DirectoryCursor cursor(source.c_str());
    while (cursor.Next()) {
      if (IsHiddenName(cursor.GetName()) || !cursor.IsDirectory()) continue;
      host::String target = JoinPath(destination, cursor.GetName());
      win::HRESULT hr = hostservices::CreateFolder(target);
      if (win::FAILED(hr)) return hr;
      hr = CopyFolderTree(cursor.GetFullPath(), target);
      if (win::FAILED(hr)) return hr;
    }
  }
  {
    host::DirectoryCursor cursor(source.c_str());
    while (cursor.Next()) {
      if (IsHiddenName(cursor.GetName()) || cursor.IsDirectory()) continue;
      // A file that exists, or one that cannot be copied, is left as it is.
      win::CopyFileW(cursor.GetFullPath().c_str(), JoinPath(destination, cursor.GetName()).c_str(), win::TRUE);
    }
  }
  bool empty = true;
  {
    host::DirectoryCursor cursor(destination.c_str());
    while (cursor.Next())
      if (!IsHiddenName(cursor.GetName())) {
        empty = false;
        break;
      }
  }
  if (empty) {
    win::HANDLE file = win::CreateFileW(JoinPath(destination, u"emptyPlaceHolder.txt").c_str(), win::GENERIC_WRITE, 0,
                                        nullptr, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != win::INVALID_HANDLE_VALUE) win::CloseHandle(file);
  }
  return win::S_OK;
}

win::HRESULT Bundlewright::CopyStageTree(const host::String& source, const host::String& destination) {
  win::SetLastError(0);
  host::DirectoryCursor cursor(source.c_str());
  while (cursor.Next()) {
    host::String target = JoinPath(destination, cursor.GetName());
    if (cursor.IsDirectory()) {
      win::HRESULT hr = hostservices::CreateFolder(target);
      if (win::FAILED(hr)) return hr;
      hr = CopyStageTree(cursor.GetFullPath(), target);
      if (win::FAILED(hr)) return hr;
    } else if (!win::CopyFileW(cursor.GetFullPath().c_str(), target.c_str(), win::TRUE)) {
      return LastErrorOr(win::E_FAIL);
    }
  }
  if (cursor.Failed()) return win::HRESULT_FROM_WIN32(cursor.Error());
  return win::S_OK;
}

win::HRESULT Bundlewright::DeleteStageLocation() {
  if (stageLocation.IsEmpty()) return win::E_INVALIDARG;
  if (PackagerSwitchOn(u"KeepStageFolder")) return win::S_OK;
  DeleteFolderWithRetry(stageLocation);
  WritePackagerLog(u"Stage location deleted");
  return win::S_OK;
}

win::HRESULT Bundlewright::CleanupOnError(win::HRESULT hr) {
  if (PackagerSwitchOn(u"KeepStageFolderOnError")) return hr;
  DeleteStageLocation();
  if (deletePackageFile) {
    // Only what this run wrote: a package that was there before the run stays.
    if (packageFileCreated && host::FileStat(packagePath.c_str()).IsFile()) win::DeleteFileW(packagePath.c_str());
    if (outputFolderCreated && !outputFolder.IsEmpty()) win::RemoveDirectoryW(outputFolder.c_str());
    RemoveTemporaryPackageFolder();
  }
  return hr;
}

}  // namespace kest
