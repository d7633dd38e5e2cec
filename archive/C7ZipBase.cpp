/*
 * Finds the 7-Zip library on disk, loads it and holds what an archive object needs from it.
 * Initialize asks LocateLibrary for one path, passes it to LoadLibraryAt and keeps the factory
 * entry; after that, further calls only swap the sink. The search goes from folders derived from
 * the executable, through registry install folders, to a configured path. That path is
 * process-wide state behind a mutex, while the archive path, library pointer and sink belong to
 * the object.
 */
#include "archive/C7ZipBase.h"

#include <mutex>
#include <vector>

#include "module/Helpers.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

// The build setting KEST_7Z_LIBRARY (archive/CMakeLists.txt).
#ifndef KEST_7Z_LIBRARY_PATH
#error "KEST_7Z_LIBRARY_PATH must name the 7-Zip library"
#endif

namespace kestSevenZip {
namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Joins two parts with exactly one separator between them.
std::u16string Join(std::u16string head, std::u16string_view tail) {
  while (!tail.empty() && IsSeparator(tail.front())) tail.remove_prefix(1);
  while (head.size() > 1 && IsSeparator(head.back())) head.pop_back();
  // The trimming above stops at one character, so the root keeps its separator: "/" and "bin" give
  // "/bin". An empty head adds none and leaves the result relative.
  if (!head.empty() && !IsSeparator(head.back())) head += u'/';
  head.append(tail);
  return head;
}

// The folder that holds path ("/" for an item of the root, empty when path has no folder).
std::u16string Parent(std::u16string path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  size_t cut = path.find_last_of(u"/\\");
  if (cut == std::u16string::npos) return std::u16string();
  // A cut at 0 is the root's own separator: "/app" gives "/", while "/opt/app/" first loses its
  // last separator and gives "/opt".
  if (cut == 0) return u"/";
  return path.substr(0, cut);
}

// Subfolders are written with "\" as the products name them; files on disk use "/".
std::u16string NativeSeparators(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

std::mutex& ConfiguredPathMutex() {
  // A local static is built on first use, under the language's own lock, so it is ready even for a
  // caller that runs during static initialisation.
  static std::mutex mutex;
  return mutex;
}

std::u16string& ConfiguredPath() {
  static std::u16string path = win::FromUtf8(KEST_7Z_LIBRARY_PATH);
  return path;
}

struct InstallDirCandidate {
  win::HKEY root;
  const char16_t* subKey;
  const char16_t* subfolder;
};

}  // namespace

C7ZipBase::~C7ZipBase() { win::SysFreeString(archivePath_); }

void C7ZipBase::SetArchivePath(const char16_t* path) {
  // The old copy is freed before the new one is made, so path must not be archivePath_ itself.
  win::SysFreeString(archivePath_);
  archivePath_ = path ? win::SysAllocString(path) : nullptr;
}

win::HRESULT C7ZipBase::Initialize(kest::C7ZipCallback* sink) {
  if (createObject_) {
    sink_ = sink;
    return win::S_OK;
  }
  const Library* library = LoadLibraryAt(LocateLibrary());
  // A failed load changes no member, so a later call searches again.
  if (!library) return win::E_FAIL;
  library_ = library;
  createObject_ = library->CreateObject;
  sink_ = sink;
  return win::S_OK;
}

std::u16string C7ZipBase::ConfiguredLibraryPath() {
  std::lock_guard<std::mutex> lock(ConfiguredPathMutex());
  // Returned by value, so the caller's copy stays valid when another thread replaces the path.
  return ConfiguredPath();
}

void C7ZipBase::SetConfiguredLibraryPath(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(ConfiguredPathMutex());
  ConfiguredPath() = path;
}

std::u16string C7ZipBase::LocateLibrary() {
  const std::u16string exeFolder = Parent(win::ModuleFileName(nullptr));
  // Two levels up: for an executable in /opt/kest/app/bin this is /opt/kest.
  const std::u16string above = Parent(Parent(exeFolder));

  std::u16string candidate = Join(exeFolder, kLibraryFileName);
  if (!exeFolder.empty() && win::PathFileExistsW(candidate.c_str())) return candidate;

  if (!above.empty()) {
    candidate = Join(Join(above, u"Terrix/bin"), kLibraryFileName);
    if (win::PathFileExistsW(candidate.c_str())) return candidate;

    const std::u16string commonFiles = Join(above, u"Terrix/Common Files");
    // Only the chosen one of the two folders is tested; a library missing there is not looked for
    // in the other.
    candidate = kest::DirectoryExists(commonFiles.c_str())
                    ? Join(Join(commonFiles, u"Terrix/ThirdParty/bin"), kLibraryFileName)
                    : Join(Join(above, u"Terrix/ThirdParty/bin"), kLibraryFileName);
    if (win::PathFileExistsW(candidate.c_str())) return candidate;
  }

  // The order is the priority: for each product the user's key comes before the machine's.
  static const InstallDirCandidate kProducts[] = {
      {win::HKEY_CURRENT_USER, u"SOFTWARE\\Kest\\TerrixPro", u"bin"},
      {win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest\\TerrixPro", u"bin"},
      {win::HKEY_CURRENT_USER, u"SOFTWARE\\Kest\\Harlowe (64-bit)", u"bin64"},
      {win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest\\Harlowe (64-bit)", u"bin64"},
      {win::HKEY_CURRENT_USER, u"SOFTWARE\\Kest\\Terrix_SXS_Server", u"framework\\runtime\\Terrix\\bin"},
      {win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest\\Terrix_SXS_Server", u"framework\\runtime\\Terrix\\bin"},
  };
  for (const InstallDirCandidate& product : kProducts) {
    std::u16string path;
    if (FindLibraryInInstallDir(product.root, product.subKey, &path, product.subfolder) &&
        win::PathFileExistsW(path.c_str()))
      return path;
  }

  // Not tested for existence: when it is missing too, loading it fails and Initialize says so.
  return ConfiguredLibraryPath();
}

bool C7ZipBase::FindLibraryInInstallDir(win::HKEY root, const char16_t* subKey, std::u16string* path,
                                        const char16_t* subfolder) {
  if (!path) return false;
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(root, subKey, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) return false;
  win::DWORD type = 0;
  win::DWORD bytes = 0;
  std::vector<win::BYTE> data;
  // Without a buffer this call only asks for the size; the next one fetches the data.
  win::LSTATUS status = win::RegQueryValueExW(key, u"InstallDir", nullptr, &type, nullptr, &bytes);
  if (status == win::ERROR_SUCCESS && bytes > 0) {
    data.resize(bytes);
    status = win::RegQueryValueExW(key, u"InstallDir", nullptr, &type, data.data(), &bytes);
  }
  win::RegCloseKey(key);

  if (status != win::ERROR_SUCCESS) return false;
  if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) return false;  // REG_EXPAND_SZ used as stored
  // UTF-16 takes two bytes a unit, so 10 bytes are 5 units with the terminator. A length above the
  // buffer would make the copy read past its end.
  if (bytes == 0 || bytes % 2 != 0 || bytes > data.size()) return false;
  std::u16string text(bytes / 2, u'\0');
  std::memcpy(text.data(), data.data(), bytes);
  // The required final NUL also ensures that the find below succeeds.
  if (text.back() != u'\0') return false;
  text.resize(text.find(u'\0'));
  // Empty or relative: the candidate would be looked up (and loaded) from the current folder.
  if (text.empty() || !IsSeparator(text.front())) return false;

  *path = Join(Join(text, NativeSeparators(subfolder ? subfolder : u"bin")), kLibraryFileName);
  return true;
}

}  // namespace kestSevenZip
