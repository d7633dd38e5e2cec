/*
 * Turns the staging folder into a package file and cleans up after a run. CompressPackage has
 * CompressStage list the stage and write an archive, which waits as pendingPackage until
 * CommitPackage renames it over packagePath. If the first attempt fails without a stop from the
 * tracker, CompressFromCopy copies the stage, points stageLocation at the copy for one more
 * attempt and then points it back. Listing and copying a stage is strict, so that an unreadable
 * entry fails the run, while CopyFolderTree passes over files it cannot copy. CleanupOnError
 * relies on packageFileCreated and outputFolderCreated to remove only what the run made.
 */
#include <dirent.h>

#include <cerrno>
#include <string>
#include <vector>

#include "archive/C7ZipWriter.h"
#include "engine/Bundlewright.h"
#include "engine/HostServices.h"
#include "engine/Settings.h"
#include "engine/StageOwnership.h"
#include "host/baldrin/File.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kest {

namespace {

// Hidden means a leading dot here; no file attribute is asked for.
bool IsHiddenName(const host::String& name) { return name.GetLength() > 0 && name[0] == u'.'; }

host::String JoinPath(const host::String& folder, const host::String& name) {
  return host::FileSystemPath(folder).Joined(name.u16()).GetPathString();
}

// Failures to list a folder are not reported, unlike in ListStageFolder, so the result is what
// could be found.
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

// The last error can be 0 although a call failed, and HRESULT_FROM_WIN32(0) is S_OK. The fallback
// keeps such a failure from being returned as a success.
win::HRESULT LastErrorOr(win::HRESULT fallback) {
  win::DWORD error = win::GetLastError();
  return error ? win::HRESULT_FROM_WIN32(error) : fallback;
}

// True when a name read from the disk survives the way through this system's paths: UTF-8 that
// reads back the same, no "\" (a separator here), and short enough for the listing to give it.
bool NameIsRepresentable(const std::string& name) {
  if (name.find('\\') != std::string::npos) return false;
  std::u16string wide = win::FromUtf8(name);
  return wide.size() < win::MAX_PATH && win::ToUtf8(wide) == name;
}

// The entry of a stage folder that no listing of this system would give or name, or a folder
// that cannot be read: the stage cannot be written whole then.
win::HRESULT CheckStageNames(const host::String& folder) {
  DIR* dir = ::opendir(win::NativePath(folder.c_str()).c_str());
  if (!dir) return win::HRESULT_FROM_WIN32(errno == ENOENT || errno == ENOTDIR ? win::ERROR_PATH_NOT_FOUND
                                                                                : win::Win32ErrorFromErrno(errno));
  win::HRESULT hr = win::S_OK;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, or an old value would make a normal end look like a
    // failure.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) hr = win::HRESULT_FROM_WIN32(win::Win32ErrorFromErrno(errno));
      break;
    }
    // The entries "." and ".." come through here too and pass the test. A bad name leaves by break
    // and not by return, so that the folder is still closed.
    if (!NameIsRepresentable(entry->d_name)) {
      hr = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_NAME);
      break;
    }
  }
  ::closedir(dir);
  return hr;
}

struct StageEntry {
  host::String name;
  host::String path;
  bool folder = false;
};

// The entries of a stage folder in listing order, or the first failure to list it whole.
win::HRESULT ListStageFolder(const host::String& folder, std::vector<StageEntry>* entries) {
  // The names are checked in a pass of their own, because the cursor below would not report an
  // entry that it leaves out. When the second pass fails, entries may already hold a part of the
  // folder, so callers have to look at the result first.
  win::HRESULT hr = CheckStageNames(folder);
  if (win::FAILED(hr)) return hr;
  host::DirectoryCursor cursor(folder.c_str());
  while (cursor.Next()) entries->push_back({cursor.GetName(), cursor.GetFullPath(), cursor.IsDirectory()});
  if (cursor.Failed()) return win::HRESULT_FROM_WIN32(cursor.Error());
  return win::S_OK;
}

}  // namespace

void DeleteFolderTreeWithRetry(const char16_t* folder) {
  if (host::File::DeleteDirectory(folder)) return;
  // The second try is made only when all attributes could be cleared. Its result is dropped, so
  // callers do not learn whether the folder is gone.
  if (ClearAttributesRecursive(folder)) host::File::DeleteDirectory(folder);
}

bool ClearAttributesRecursive(const char16_t* folder) {
  bool all = true;
  host::DirectoryCursor cursor(folder);
  while (cursor.Next()) {
    if (cursor.IsDirectory()) {
      // The call stands to the left of && on purpose. With "all" first, one failure would
      // short-circuit the rest and leave the remaining files and subfolders untouched.
      all = ClearAttributesRecursive(cursor.GetFullPath().c_str()) && all;
    } else if (cursor.IsFile()) {
      all = win::SetFileAttributesW(cursor.GetFullPath().c_str(), win::FILE_ATTRIBUTE_NORMAL) != 0 && all;
    }
  }
  return all && !cursor.Failed();
}

win::HRESULT CollectStageFiles(const host::String& folder, std::vector<host::String>& files, bool* packedContentFound) {
  bool packed = false;
  std::vector<StageEntry> entries;
  win::HRESULT hr = ListStageFolder(folder, &entries);
  for (const StageEntry& entry : entries) {
    // Catches both a failed listing of this folder and a failure inside a subfolder. The files
    // gathered up to then stay in the vector.
    if (win::FAILED(hr)) break;
    if (entry.folder) {
      // Each subfolder needs its own flag, because the recursive call overwrites its output.
      // Passing one shared flag would let a later folder without packed content erase an earlier
      // find.
      bool inner = false;
      hr = CollectStageFiles(entry.path, files, &inner);
      packed = packed || inner;
      continue;
    }
    // The test looks at the end of the whole path, so a file called "oldtimestamps" is left out as
    // well. Folders with such names are still walked, as they were handled above.
    if (entry.path.EndsWith(u".lock") || entry.path.EndsWith(u"timestamps")) continue;
    host::String extension = host::FileSystemPath(entry.path).GetExtension();
    // Packed files are listed like all others; the flag only influences the archive format that
    // CompressStage chooses.
    if (extension.EqualsNoCase(u".slpk") || extension.EqualsNoCase(u".spk") || extension.EqualsNoCase(u".tpkx") ||
        extension.EqualsNoCase(u".vtpk"))
      packed = true;
    files.push_back(entry.path);
  }
  if (packedContentFound) *packedContentFound = packed;
  return hr;
}

void Bundlewright::CollectGeodatabaseFiles(const char16_t* folder, host::IStringArray* list) {
  if (!folder || !list) return;
  std::vector<host::String> found;
  CollectGeodatabases(host::String(folder), found);
  for (const host::String& path : found) list->Add(path.c_str());
}

void Bundlewright::ReleaseStageGeodatabases() {
  // Without a stage there is nothing to release, and the search must not start from an empty path.
  if (stageLocation.IsEmpty()) return;
  std::vector<host::String> found;
  CollectGeodatabases(stageLocation, found);
  if (!found.empty()) hostservices::ReleaseGeodatabases(found);
}

win::HRESULT Bundlewright::CompressStage(bool prefer7z) {
  std::vector<host::String> geodatabases;
  CollectGeodatabases(stageLocation, geodatabases);
  // Done before the stage is listed, so that the list matches the files that lie beside the
  // databases after the switch.
  for (const host::String& path : geodatabases) hostservices::UseDeleteJournalMode(path);

  // The whole list first: a stage that cannot be listed whole makes no package.
  std::vector<host::String> files;
  bool packed = false;
  win::HRESULT hr = CollectStageFiles(stageLocation, files, &packed);
  if (win::FAILED(hr)) return hr;
  std::vector<std::u16string> list;
  list.reserve(files.size());
  // The owner marker is filtered out here, as CollectStageFiles does not know it. The path strings
  // are moved out, so files must not be used after this loop.
  for (host::String& f : files)
    if (!IsStageOwnerFile(stageLocation, f)) list.push_back(std::move(f.u16()));

  kestSevenZip::C7ZipWriter writer;
  hr = writer.Initialize(ArchiveCallback());
  if (win::FAILED(hr)) return hr;
  writer.KeepFinishedArchive();
  host::BString archive(packagePath.GetPathString());
  hr = writer.Create(archive);
  if (win::FAILED(hr)) return hr;
  // 7z is used only when it is preferred and nothing in the stage is packed already. One
  // "roads.vtpk" anywhere in the stage makes the package a zip even with prefer7z set.
  hr = writer.Compress(list, stageLocation.c_str(), prefer7z && !packed, false, nullptr);
  if (win::FAILED(hr)) return hr;
  // An older pending archive has to go before its name is overwritten, or nothing would be left to
  // find and delete it by.
  DiscardPendingPackage();
  pendingPackage = host::String(writer.TakeFinishedArchive());
  return win::S_OK;
}

win::HRESULT Bundlewright::CommitPackage() {
  if (pendingPackage.IsEmpty()) return win::E_UNEXPECTED;
  if (!win::MoveFileExW(pendingPackage.c_str(), packagePath.c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
    // The error must be read before the pending file is deleted, since that call can change the
    // last error.
    win::HRESULT hr = LastErrorOr(win::E_FAIL);
    DiscardPendingPackage();
    return hr;
  }
  // Only the name is cleared: the file itself is the package now. The flag set next allows
  // CleanupOnError to delete the package if a later step of the run fails.
  pendingPackage.Empty();
  packageFileCreated = true;
  return win::S_OK;
}

void Bundlewright::DiscardPendingPackage() {
  if (pendingPackage.IsEmpty()) return;
  win::DeleteFileW(pendingPackage.c_str());
  // The name is cleared even when the deletion failed, so there is no second try.
  pendingPackage.Empty();
}

win::HRESULT Bundlewright::CompressPackage(bool prefer7z, bool keepReleaseFolder, bool replacePackage) {
  LogSharingEntry(3, 10109, u"Bundlewright::::CompressPackage()");
  ReleaseStageGeodatabases();

  DiscardPendingPackage();
  // SetCompleted only ever sets this flag, so a stop left from an earlier compression would turn
  // this one into E_ABORT.
  compressionCancelled.store(false);
  win::HRESULT hr = CompressStage(prefer7z);
  // A stop asked for by the tracker is the caller's answer, not a failure to retry.
  if (win::FAILED(hr) && !compressionCancelled.load()) hr = CompressFromCopy(prefer7z, keepReleaseFolder);
  // A stop wins over any other result, even over an attempt that still finished its archive. The
  // failure branch below then deletes that archive.
  if (compressionCancelled.load()) hr = win::E_ABORT;
  if (win::SUCCEEDED(hr) && replacePackage) hr = CommitPackage();
  if (win::FAILED(hr)) {
    DiscardPendingPackage();
    WritePackagerLog(u"Error compressing package");
    return hr;
  }
  WritePackagerLog(u"Package Compressed");
  return win::S_OK;
}

win::HRESULT Bundlewright::CompressFromCopy(bool prefer7z, bool keepReleaseFolder) {
  const host::String first = stageLocation;
  // Trailing separators are cut so that the copy lands beside the stage and not inside it:
  // "/tmp/Parcels/" leads to "/tmp/Parcels_c0", or to "/tmp/Parcels_c1" when the first exists. The
  // length test keeps a lone "/" from becoming empty.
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
    DeleteFolderTreeWithRetry(copy.c_str());
    return hr;
  }

  // CompressStage reads its source from stageLocation, so the member points at the copy for this
  // one call. It has to be set back before returning, or the later cleanup would look for the
  // deleted copy and leave the real stage behind.
  stageLocation = copy + u"/";
  // The release folder is removed from the copy only, so the stage itself keeps it. The first
  // attempt in CompressPackage packs the stage with that folder, whatever keepReleaseFolder says.
  if (!keepReleaseFolder) {
    host::String release = JoinPath(copy, createTpk2 ? u"tile" : u"p30");
    if (host::File::IsDirectory(release.c_str())) DeleteFolderTreeWithRetry(release.c_str());
  }
  hr = CompressStage(prefer7z);
  DeleteFolderTreeWithRetry(copy.c_str());
  stageLocation = first;
  return hr;
}

win::HRESULT Bundlewright::CopyFolderTree(host::String source, host::String destination) {
  {
    // Folders come first and files in a second pass, each with its own cursor. A folder that
    // cannot be created ends the copy, while a file that cannot be copied does not.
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
  // The destination is examined, not the source, so a folder whose files were all hidden or failed
  // to copy counts as empty too. CollectStageFiles lists files only, so a folder without one would
  // be missing from a package.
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
  std::vector<StageEntry> entries;
  win::HRESULT hr = ListStageFolder(source, &entries);
  if (win::FAILED(hr)) return hr;
  for (const StageEntry& entry : entries) {
    host::String target = JoinPath(destination, entry.name);
    // Clears what an earlier call left behind, so that LastErrorOr below reports the error of this
    // copy or else E_FAIL.
    win::SetLastError(0);
    if (entry.folder) {
      hr = hostservices::CreateFolder(target);
      if (win::FAILED(hr)) return hr;
      hr = CopyStageTree(entry.path, target);
      if (win::FAILED(hr)) return hr;
    } else if (!win::CopyFileW(entry.path.c_str(), target.c_str(), win::TRUE)) {
      return LastErrorOr(win::E_FAIL);
    }
  }
  return win::S_OK;
}

win::HRESULT Bundlewright::DeleteStageLocation() {
  if (stageLocation.IsEmpty()) return win::E_INVALIDARG;
  if (PackagerSwitchOn(u"KeepStageFolder")) {
    ReleaseStageOwnership();
    return win::S_OK;
  }
  // S_OK does not prove that the folder is gone, as the helper does not report what it could not
  // remove.
  DeleteFolderTreeWithRetry(stageLocation.c_str());
  WritePackagerLog(u"Stage location deleted");
  return win::S_OK;
}

// Gives back the hr it received, so a builder can return the result of this call directly and the
// original failure is not replaced by one from the cleanup.
win::HRESULT Bundlewright::CleanupOnError(win::HRESULT hr) {
  // A finished archive that was never put in place is of no use to anyone.
  DiscardPendingPackage();
  if (PackagerSwitchOn(u"KeepStageFolderOnError")) {
    ReleaseStageOwnership();
    return hr;
  }
  // The result is ignored because a run that failed before it had a stage gets E_INVALIDARG here.
  // "KeepStageFolder" is still respected inside, and the package file is handled below in either
  // case.
  DeleteStageLocation();
  if (deletePackageFile) {
    // Only what this run wrote: a package that was there before the run stays.
    if (packageFileCreated && host::FileStat(packagePath.c_str()).IsFile()) win::DeleteFileW(packagePath.c_str());
    // RemoveDirectoryW removes only an empty folder, so the package file has to be deleted first.
    // Anything else that lies in the folder keeps it in place.
    if (outputFolderCreated && !outputFolder.IsEmpty()) win::RemoveDirectoryW(outputFolder.c_str());
    RemoveTemporaryPackageFolder();
  }
  return hr;
}

}  // namespace kest
