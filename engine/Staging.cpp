/*
 * Claims the folders a package build works in: the staging folder, the private folder for a
 * temporary package and the output folder. CreateStageLocation clears what dead runs left, takes
 * the first free name and marks that folder with the owner tag of this process; the mark lets a
 * later run tell an abandoned folder from one in use. ReleaseStageOwnership takes the mark away
 * again. The other two kinds of folder are recorded in fields when they are made, so that the
 * removing methods undo only that.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "archive/PrivateFiles.h"
#include "engine/Bundlewright.h"
#include "engine/HostServices.h"
#include "engine/Settings.h"
#include "engine/StageOwnership.h"
#include "host/baldrin/File.h"
#include "host/baldrin/Guid.h"
#include "host/baldrin/KESTSxS.h"
#include "host/baldrin/KestOSDir.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/objects/GPMessages.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/owner.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kest {

namespace {

constexpr win::DWORD kMaxPackageLocationChars = 257;

// A text value of the File Handler key: REG_SZ, REG_EXPAND_SZ (not expanded) or the first string
// of a REG_MULTI_SZ, well formed (even size, NUL-terminated) and not longer than 257 characters.
host::String ReadPackageLocation(win::HKEY key) {
  win::DWORD type = 0;
  // Two units more than the limit, so that a REG_MULTI_SZ text of full length fits with both its
  // NULs: 257 + 2 = 259 units.
  char16_t buffer[kMaxPackageLocationChars + 2] = {};
  win::DWORD bytes = sizeof(buffer);
  if (win::RegQueryValueExW(key, u"PackageLocation", nullptr, &type, reinterpret_cast<win::BYTE*>(buffer), &bytes) !=
      win::ERROR_SUCCESS)
    return {};
  if (type != win::REG_SZ && type != win::REG_EXPAND_SZ && type != win::REG_MULTI_SZ) return {};
  if (bytes % 2 != 0 || bytes < 2) return {};
  size_t units = bytes / 2;
  // REG_MULTI_SZ ends with the NUL of its last string and one more for the list, so the text "a"
  // takes three units there and two as REG_SZ.
  size_t terminators = type == win::REG_MULTI_SZ ? 2 : 1;
  if (units < terminators) return {};
  for (size_t i = units - terminators; i < units; ++i)
    if (buffer[i] != 0) return {};
  host::String text(buffer);  // up to the first NUL
  if (static_cast<win::DWORD>(text.GetLength()) > kMaxPackageLocationChars) return {};
  return text;
}

// The configured folder for temporary packages, or "" when none is configured or usable.
host::String ConfiguredPackageLocation() {
  win::HKEY key = nullptr;
  if (host::KESTNoSxS::KEST_RegOpenKeyExW(win::HKEY_CURRENT_USER, kFileHandlerSettingsKey, 0, win::KEY_READ, &key) !=
          win::ERROR_SUCCESS ||
      !key)
    return {};
  win::DWORD type = 0, option = 0, bytes = sizeof(option);
  host::String location;
  // The folder counts only when the option is a DWORD equal to 1; any other type, size or value
  // leaves location empty, and the key is still closed below.
  if (win::RegQueryValueExW(key, u"PackageLocationOption", nullptr, &type, reinterpret_cast<win::BYTE*>(&option),
                            &bytes) == win::ERROR_SUCCESS &&
      type == win::REG_DWORD && bytes == sizeof(option) && option == 1)
    location = ReadPackageLocation(key);
  win::RegCloseKey(key);
  return location;
}

// A new folder of the user's alone (mode 0700) with a unique name inside base; "" on failure.
host::String MakePrivateFolder(const host::String& base) {
  if (base.IsEmpty()) return {};
  std::string pattern = win::NativePath(base.c_str());
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  // mkdtemp replaces the six X, which must end the pattern, and creates the folder in the same
  // step, so no other process can take the name in between. Base "/tmp/" gives a folder such as
  // /tmp/kest-package-a1B2c3.
  pattern += "/kest-package-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return host::String(win::FromNativePath(pattern));
}

// The nearest existing folder of path (itself when it exists), or "" when none of its parents
// exists.
host::String NearestExistingFolder(const host::String& path) {
  host::FileSystemPath p(path);
  while (!p.IsEmpty()) {
    if (p.IsDirectory()) return p.GetPathString();
    host::FileSystemPath parent = p.GetParent();
    // Where GetParent gives the same path back, as at a root, the climb must stop or it would not
    // end.
    if (parent == p) break;
    p = parent;
  }
  return {};
}

// Raises the message for a staging folder that could not be made.
void RaiseStageFolderMessage(const host::String& path) {
  win::ComPtr<host::IGPMessageReporter> reporter;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_GPUtilities, &reporter)) || !reporter) return;
  host::FileSystemPath withoutExtension(path);
  withoutExtension.SetExtension(u"");
  host::String flattened = withoutExtension.GetPathString();
  flattened.Replace(u'\\', u'_');
  flattened.Replace(u'/', u'_');
  if (hostservices::HasInvalidFileSystemCharacters(flattened)) {
    host::Variant none;
    reporter->AddError(100, 354, *none.get());
  } else {
    host::Variant argument(path);
    reporter->AddError(100, 210, *argument.get());
  }
}

// The native form of a path without trailing separators, folded to lower case: two texts that
// may name one entry on a file system that ignores case compare equal.
std::string ComparablePath(const host::String& path) {
  std::string native = win::NativePath(win::ToLower(path.u16()).c_str());
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return native;
}

host::String StageOwnerFile(const host::String& folder) {
  return host::FileSystemPath(folder).Joined(kStageOwnerFileName).GetPathString();
}

// The owner written in a staging folder's mark; false when there is no readable mark.
bool ReadStageOwner(const host::String& folder, win::ProcessOwner* owner) {
  const host::String file = StageOwnerFile(folder);
  win::DWORD attributes = win::GetFileAttributesW(file.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES ||
      (attributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)))
    return false;
  win::HANDLE handle = win::CreateFileW(file.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                        win::OPEN_EXISTING, 0, nullptr);
  if (handle == win::INVALID_HANDLE_VALUE) return false;
  char text[96] = {};
  win::DWORD read = 0;
  bool ok = win::ReadFile(handle, text, sizeof text - 1, &read, nullptr) != 0;
  win::CloseHandle(handle);
  std::string_view content(text, read);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  const std::u16string tag = win::FromUtf8(content);
  size_t length = 0;
  // The tag must fill the whole mark: with other text after it the mark does not count, and the
  // folder is not taken for abandoned.
  return ok && win::ParseOwnerTag(tag, owner, &length) && length == tag.size();
}

}  // namespace

bool MarkStageFolder(const host::String& folder) {
  const host::String file = StageOwnerFile(folder);
  // CREATE_NEW fails when a mark is already there, so a folder marked by another run keeps its
  // owner.
  win::HANDLE handle = win::CreateFileW(file.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                                        win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == win::INVALID_HANDLE_VALUE) return false;
  const std::string text = win::ToUtf8(win::OwnerTag(win::CurrentProcessOwner())) + "\n";
  win::DWORD written = 0;
  bool ok = win::WriteFile(handle, text.data(), static_cast<win::DWORD>(text.size()), &written, nullptr) &&
            written == text.size();
  // CloseHandle stands first so that it runs even after a failed write; a mark that was not
  // written whole is then deleted rather than left half done.
  ok = win::CloseHandle(handle) && ok;
  if (!ok) win::DeleteFileW(file.c_str());
  return ok;
}

void UnmarkStageFolder(const host::String& folder) {
  win::ProcessOwner owner;
  if (ReadStageOwner(folder, &owner) && owner == win::CurrentProcessOwner())
    win::DeleteFileW(StageOwnerFile(folder).c_str());
}

void RemoveAbandonedStageFolders(const host::String& parent) {
  if (parent.IsEmpty()) return;
  // The listing ends and its handle is closed before the first deletion, so folders do not vanish
  // under the cursor. Folders without a readable mark are left alone, as are those whose owner may
  // still be running.
  std::vector<host::String> abandoned;
  {
    host::DirectoryCursor cursor(parent.c_str());
    while (cursor.Next()) {
      win::ProcessOwner owner;
      if (cursor.IsDirectory() && ReadStageOwner(cursor.GetFullPath(), &owner) && !win::OwnerMayLive(owner))
        abandoned.push_back(cursor.GetFullPath());
    }
  }
  for (const host::String& folder : abandoned) DeleteFolderTreeWithRetry(folder.c_str());
}

bool IsStageOwnerFile(const host::String& stage, const host::String& path) {
  return path.EndsWith(kStageOwnerFileName) && host::FileSystemPath(path).GetFileName() == kStageOwnerFileName &&
         ComparablePath(path) == ComparablePath(StageOwnerFile(stage));
}

bool IsNetworkPath(const char16_t* path) {
  host::String text(path);
  if (text.GetLength() < 2) return false;
  if (win::PathIsUNCW(text.c_str())) return true;
  // A path that does not exist yet lies where its nearest existing folder lies.
  host::String folder = NearestExistingFolder(text);
  if (folder.IsEmpty()) return false;
  return win::GetDriveTypeW(folder.c_str()) == win::DRIVE_REMOTE;
}

win::HRESULT Bundlewright::NewPackageID() {
  outputFolderCreated = false;
  packageFileCreated = false;
  win::GUID guid{};
  win::HRESULT hr = win::CoCreateGuid(&guid);
  if (win::FAILED(hr)) return hr;
  host::String text = host::KEST_StringFromGUID2(guid);
  // Drops the first and last character, so a GUID text of 38 characters in braces gives an id of
  // 36.
  packageId = text.Mid(1, text.GetLength() - 2);
  return win::S_OK;
}

void Bundlewright::PrepareOutputFolder() {
  outputFolderCreated = false;
  packageFileCreated = false;
  host::String folder = packagePath.GetPath(false);
  outputFolder = folder;
  // The flag is set only when this call made the folder; RemoveCreatedOutputFolder relies on that
  // to leave a folder that was there before.
  if (useProvidedStagingFolder && !folder.IsEmpty() && !host::FileExists(folder.c_str()))
    outputFolderCreated = win::CreateDirectoryW(folder.c_str(), nullptr) != 0;
}

void Bundlewright::RemoveCreatedOutputFolder() {
  // RemoveDirectoryW takes only an empty folder, so one that still holds a file survives.
  if (outputFolderCreated && deletePackageFile && !outputFolder.IsEmpty()) win::RemoveDirectoryW(outputFolder.c_str());
}

host::String& Bundlewright::GetTemporaryPackagePath(host::String& out, host::String suffix) {
  RemoveTemporaryPackageFolder();
  host::String temp = host::KestOSDir::GetTempPathW();
  host::String base = ConfiguredPackageLocation();
  host::String folder = MakePrivateFolder(base);
  // When the configured folder is missing or unusable, the temporary folder is tried; the
  // comparison spares a second try at the same place.
  if (folder.IsEmpty() && base != temp) folder = MakePrivateFolder(temp);
  if (!folder.IsEmpty()) {
    temporaryPackageFolder = folder;
  } else {
    // No private folder could be made: the path lies directly in the base, and
    // temporaryPackageFolder stays empty, so there is no folder to remove later.
    folder = base.IsEmpty() ? temp : base;
  }
  host::FileSystemPath path(folder);
  path.Append((packagePath.GetBaseName() + suffix).u16());
  out = path.GetPathString();
  WritePackagerLog(u"Got temporary file/directory name");
  return out;
}

void Bundlewright::RemoveTemporaryPackageFolder() {
  if (temporaryPackageFolder.IsEmpty()) return;
  // Only an empty folder goes: the package may still be wanted.
  win::RemoveDirectoryW(temporaryPackageFolder.c_str());
  // Forgotten even when the folder was not empty and stayed, so a second call does nothing.
  temporaryPackageFolder.Empty();
}

win::HRESULT Bundlewright::CreateStageLocation(bool numberedName) {
  const host::String packageFolder = packagePath.GetPath(false);
  host::String parent = IsNetworkPath(packagePath.c_str()) ? host::KestOSDir::GetTempPathW() : packageFolder;
  // What runs that were killed left here: their staging folders and unfinished packages.
  RemoveAbandonedStageFolders(parent);
  if (!packageFolder.IsEmpty()) RemoveAbandonedPrivateFiles(packageFolder.u16(), kPackageTempPrefix);

  host::String baseName = packagePath.GetBaseName();
  // For a package named Roads the names tried are Roads, Roads_1, Roads_2 and so on, or 0, 1, 2
  // with numberedName.
  auto candidate = [&](int64_t n) {
    host::String name;
    if (numberedName)
      name = host::String::FromInt(n);
    else
      name = n == 0 ? baseName : baseName + u"_" + host::String::FromInt(n);
    return host::FileSystemPath(parent).Joined(name.u16()).GetPathString();
  };
  // A package without an extension would share its name with the staging folder.
  const std::string package = ComparablePath(packagePath.GetPathString());

  int64_t n = 0;
  host::String path;
  int result;
  // Creating the folder is itself the test for a free name, so two runs at once cannot both take
  // one. The package's own path counts as taken: a package /out/Roads without an extension is
  // staged in /out/Roads_1. Any result but the two "exists" codes ends the loop.
  do {
    path = candidate(n++);
    result = ComparablePath(path) == package ? static_cast<int>(win::ERROR_ALREADY_EXISTS)
                                               : win::SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
  } while (result == static_cast<int>(win::ERROR_ALREADY_EXISTS) || result == static_cast<int>(win::ERROR_FILE_EXISTS));
  if (result != static_cast<int>(win::ERROR_SUCCESS)) {
    RaiseStageFolderMessage(path);
    failedStageLocation = path;
    return E_STAGE_LOCATION_FAILED;
  }
  // The folder is used even when the mark could not be written; without one, later runs do not
  // clear it away.
  MarkStageFolder(path);
  stageLocation = path + u"/";
  WritePackagerLog(u"Created stage location");
  return win::S_OK;
}

// The folder itself stays, and without its mark RemoveAbandonedStageFolders passes it over even
// after this process has ended.
void Bundlewright::ReleaseStageOwnership() {
  if (!stageLocation.IsEmpty()) UnmarkStageFolder(stageLocation);
}

}  // namespace kest
