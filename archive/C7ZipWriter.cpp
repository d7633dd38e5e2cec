#include "archive/C7ZipWriter.h"

#include <sys/stat.h>

#include <set>
#include <string_view>

#include "archive/FileStreams.h"
#include "archive/PrivateFiles.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace kestSevenZip {
namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The parts of a path; empty and "." parts drop out.
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      std::u16string_view part = path.substr(start, i - start);
      if (!part.empty() && part != u".") parts.push_back(part);
      start = i + 1;
    }
  }
  return parts;
}

// The name inside the archive of path below base: its parts after base's, joined by "/". False
// when path does not lie under base (or names base itself), or when a part below base is "..":
// such a name would climb out of the folder it is extracted into.
bool NameBelowBase(std::u16string_view base, std::u16string_view path, std::u16string* name) {
  bool baseAbsolute = !base.empty() && IsSeparator(base.front());
  bool pathAbsolute = !path.empty() && IsSeparator(path.front());
  if (baseAbsolute != pathAbsolute) return false;
  std::vector<std::u16string_view> baseParts = SplitPath(base);
  std::vector<std::u16string_view> pathParts = SplitPath(path);
  if (pathParts.size() <= baseParts.size()) return false;
  for (size_t i = 0; i < baseParts.size(); ++i)
    if (baseParts[i] != pathParts[i]) return false;
  name->clear();
  for (size_t i = baseParts.size(); i < pathParts.size(); ++i) {
    if (pathParts[i] == u"..") return false;
    if (!name->empty()) *name += u'/';
    name->append(pathParts[i]);
  }
  return true;
}

// The names inside the archive of every path; false when one of them does not lie below base.
bool NamesBelowBase(std::u16string_view base, const std::vector<std::u16string>& paths,
                    std::vector<std::u16string>* names) {
  names->assign(paths.size(), std::u16string());
  for (size_t i = 0; i < paths.size(); ++i)
    if (!NameBelowBase(base, paths[i], &(*names)[i])) return false;
  return true;
}

// True when every folder between base and the item named name is a real folder, not a symbolic
// link: a path through a linked folder would pack what lies outside the base folder. Folders
// already seen are remembered in *checked.
bool ThroughRealFolders(std::u16string_view base, std::u16string_view name, std::set<std::u16string>* checked) {
  std::u16string folder(base);
  while (folder.size() > 1 && IsSeparator(folder.back())) folder.pop_back();
  size_t start = 0;
  for (size_t slash = name.find(u'/'); slash != std::u16string_view::npos; slash = name.find(u'/', start)) {
    folder += u'/';
    folder.append(name.substr(start, slash - start));
    start = slash + 1;
    if (checked->count(folder)) continue;
    struct stat st {};
    if (::lstat(win::NativePath(folder.c_str()).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    checked->insert(folder);
  }
  return true;
}

// Symbolic links, devices, pipes and sockets are never packed: a link would pack what lies
// outside the folder (or, as a link, be restored pointing anywhere), and a pipe would block.
enum class EntryKind { Missing, Packable, Refused };

EntryKind DescribeEntry(const std::u16string& path, CDirItem* item) {
  win::WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!win::GetFileAttributesExW(path.c_str(), win::GetFileExInfoStandard, &data)) return EntryKind::Missing;
  if (data.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Refused;
  struct stat st {};
  if (::lstat(win::NativePath(path.c_str()).c_str(), &st) != 0) return EntryKind::Missing;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return EntryKind::Refused;

  bool folder = S_ISDIR(st.st_mode);
  uint32_t windowsBits = data.dwFileAttributes & 0xFFFF & ~win::FILE_ATTRIBUTE_DIRECTORY;
  if (folder) windowsBits |= win::FILE_ATTRIBUTE_DIRECTORY;
  uint32_t mode = (st.st_mode & S_IFMT) | (st.st_mode & 0777);
  item->attributes = windowsBits | kAttribUnixExtension | (mode << 16);
  item->size = folder ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
  item->creationTime = data.ftCreationTime;
  item->lastAccessTime = data.ftLastAccessTime;
  item->lastWriteTime = data.ftLastWriteTime;
  item->fullPath = path;
  return EntryKind::Packable;
}

// Sets the handler's properties in one call: each call resets what an earlier one set.
HRESULT SetWriterProperties(const Library& library, IOutArchive* archive, bool use7z, bool maxLevel,
                            const char16_t* method) {
  win::ComPtr<ISetProperties> setter;
  if (archive->QueryInterface(ISetProperties::kIID, setter.put_void()) != win::S_OK || !setter) return win::S_OK;
  if (use7z) {
    BSTR methodText = ToLibraryString(library, method);
    if (!methodText) return win::E_OUTOFMEMORY;
    const wchar_t* names[] = {L"s", L"D", L"m"};
    PROPVARIANT values[3]{};
    values[0].vt = kVtBool;
    values[0].boolVal = kVariantFalse;  // not solid
    values[1].vt = kVtUi4;
    values[1].ulVal = 22;  // dictionary of 2^22 bytes
    values[2].vt = kVtBstr;
    values[2].bstrVal = methodText;
    HRESULT hr = setter->SetProperties(names, values, 3);
    library.SysFreeString(methodText);
    return hr;
  }
  const wchar_t* names[] = {L"x", L"cu"};
  PROPVARIANT values[2]{};
  values[0].vt = kVtUi4;
  values[0].ulVal = maxLevel ? 9 : 0;  // 0 stores
  values[1].vt = kVtBool;
  values[1].boolVal = kVariantTrue;  // UTF-8 names where needed
  return setter->SetProperties(names, values, 2);
}

}  // namespace

// ---- C7ZipWriter ------------------------------------------------------------------------------

C7ZipWriter::~C7ZipWriter() { RemoveTemporary(); }

void C7ZipWriter::RemoveTemporary() {
  if (!temporary_.empty()) win::DeleteFileW(temporary_.c_str());
  temporary_.clear();
  finished_ = false;
}

std::u16string C7ZipWriter::TakeFinishedArchive() {
  if (!finished_) return {};
  std::u16string out = std::move(temporary_);
  temporary_.clear();
  finished_ = false;
  return out;
}

win::HRESULT C7ZipWriter::Create(win::BSTR archivePath) {
  if (!createObject_) {
    win::HRESULT hr = Initialize(nullptr);
    if (win::FAILED(hr)) return hr;
  }
  if (!archivePath || win::SysStringLen(archivePath) == 0) return win::E_INVALIDARG;
  RemoveTemporary();
  // A folder cannot be replaced by the archive: better known before anything is compressed.
  win::DWORD attributes = win::GetFileAttributesW(archivePath);
  if (attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY)) return win::E_FAIL;
  SetArchivePath(archivePath);
  // Written beside the archive under a private name and renamed over it only when whole, so that
  // an earlier archive at the path survives every failure, and writers running at the same time
  // never share one file.
  std::u16string path(archivePath);
  size_t slash = path.find_last_of(u"/\\");
  std::u16string folder = slash == std::u16string::npos ? u"." : slash == 0 ? u"/" : path.substr(0, slash);
  temporary_ = kest::CreatePrivateFile(folder, kest::kPackageTempPrefix);
  return temporary_.empty() ? win::E_FAIL : win::S_OK;
}

win::HRESULT C7ZipWriter::Compress(const std::vector<std::u16string>& files, const char16_t* baseFolder, bool use7z,
                                   bool maxLevel, const char16_t* method) {
  win::HRESULT result = Guarded([&]() -> HRESULT {
    if (files.empty() || !baseFolder) return win::E_INVALIDARG;
    // Every path is checked before anything is read or written.
    std::vector<std::u16string> names;
    if (!NamesBelowBase(baseFolder, files, &names)) return win::E_INVALIDARG;
    if (!HasArchivePath() || temporary_.empty() || finished_ || !createObject_ || !library_) return win::E_FAIL;

    std::vector<CDirItem> items;
    items.reserve(files.size());
    std::set<std::u16string> realFolders;
    for (size_t i = 0; i < files.size(); ++i) {
      CDirItem item;
      EntryKind kind = DescribeEntry(files[i], &item);
      // A listed file that is not there would make a package that silently lacks it.
      if (kind == EntryKind::Missing) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
      if (kind == EntryKind::Refused || !ThroughRealFolders(baseFolder, names[i], &realFolders)) return win::E_FAIL;
      item.name = std::move(names[i]);
      items.push_back(std::move(item));
    }

    auto out = MakeLibraryObject<COutFileStream>();
    if (out->Open(temporary_, win::OPEN_EXISTING) != win::S_OK) return win::E_FAIL;

    win::ComPtr<IOutArchive> archive;
    const GUID& format = use7z ? CLSID_Format7z : CLSID_FormatZip;
    if (createObject_(&format, &IOutArchive::kIID, archive.put_void()) != win::S_OK || !archive) return win::E_FAIL;

    // A refused setting would silently write another format than the package's.
    HRESULT set = SetWriterProperties(*library_, archive.get(), use7z, maxLevel, method ? method : u"LZMA");
    if (win::FAILED(set)) return win::E_FAIL;

    auto callback = MakeLibraryObject<CArchiveCompressCallback>(*library_, items, sink_);
    HRESULT hr = archive->UpdateItems(out.get(), static_cast<uint32_t>(items.size()), callback.get());
    bool succeeded = hr == win::S_OK && callback->FailedFiles().empty() && callback->ContinueFlag();
    HRESULT closed = out->Close();
    if (closed != win::S_OK) succeeded = false;
    if (sink_) sink_->Finished(&succeeded);
    if (!succeeded) return win::E_FAIL;
    finished_ = true;
    if (!replace_) return win::S_OK;
    // A rename within one folder: the archive path turns from the old file to the whole new one.
    if (!win::MoveFileExW(temporary_.c_str(), archivePath_, win::MOVEFILE_REPLACE_EXISTING))
      return win::HResultFromLastError();
    temporary_.clear();
    finished_ = false;
    return win::S_OK;
  });
  // A refused argument leaves everything as it was; any other failure ends this archive.
  if (win::FAILED(result) && result != win::E_INVALIDARG) RemoveTemporary();
  return result;
}

// ---- CArchiveCompressCallback -----------------------------------------------------------------

CArchiveCompressCallback::CArchiveCompressCallback(const Library& library, const std::vector<CDirItem>& items,
                                                   kest::C7ZipCallback* sink)
    : library_(library), items_(items), sink_(sink) {}

void* CArchiveCompressCallback::QueryOther(const GUID& iid) {
  if (iid == IArchiveUpdateCallback::kIID || iid == IProgress::kIID)
    return static_cast<IArchiveUpdateCallback*>(this);
  return nullptr;
}

bool CArchiveCompressCallback::ContinueFlag() {
  std::lock_guard<std::mutex> lock(mutex_);
  return continue_;
}

std::vector<std::u16string> CArchiveCompressCallback::FailedFiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

HRESULT CArchiveCompressCallback::SetTotal(uint64_t total) noexcept {
  return Guarded([&]() -> HRESULT {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!continue_) return win::E_ABORT;
    if (sink_) sink_->SetTotal(static_cast<uint32_t>(items_.size()), total);
    return win::S_OK;
  });
}

HRESULT CArchiveCompressCallback::SetCompleted(const uint64_t* completed) noexcept {
  return Guarded([&]() -> HRESULT {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once stopped, the answer stays E_ABORT: other worker threads keep reporting for a while.
    if (!continue_) return win::E_ABORT;
    if (!sink_) return win::S_OK;
    bool goOn = true;
    win::BSTR name = win::SysAllocStringLen(currentName_.data(), static_cast<win::UINT>(currentName_.size()));
    sink_->SetCompleted(currentIndex_, name, completed ? *completed : 0, &goOn);
    win::SysFreeString(name);
    continue_ = goOn;
    return continue_ ? win::S_OK : win::E_ABORT;
  });
}

HRESULT CArchiveCompressCallback::GetUpdateItemInfo(uint32_t, int32_t* newData, int32_t* newProps,
                                                    uint32_t* indexInArchive) noexcept {
  // Every item is new.
  if (newData) *newData = 1;
  if (newProps) *newProps = 1;
  if (indexInArchive) *indexInArchive = 0xFFFFFFFFu;
  return win::S_OK;
}

HRESULT CArchiveCompressCallback::GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) noexcept {
  return Guarded([&]() -> HRESULT {
    if (!value) return win::E_POINTER;
    *value = PROPVARIANT{};
    value->vt = kVtEmpty;
    if (propId == kpidIsAnti) {
      value->vt = kVtBool;
      value->boolVal = kVariantFalse;
      return win::S_OK;
    }
    if (index >= items_.size()) return win::E_INVALIDARG;
    const CDirItem& item = items_[index];
    switch (propId) {
      case kpidPath:
        // The library takes this string and frees it with its own allocator.
        value->bstrVal = ToLibraryString(library_, item.name);
        if (!value->bstrVal) return win::E_OUTOFMEMORY;
        value->vt = kVtBstr;
        break;
      case kpidIsDir:
        value->vt = kVtBool;
        value->boolVal = (item.attributes & win::FILE_ATTRIBUTE_DIRECTORY) ? kVariantTrue : kVariantFalse;
        break;
      case kpidSize:
        value->vt = kVtUi8;  // the library refuses any other type here
        value->uhVal = item.size;
        break;
      case kpidAttrib:
        value->vt = kVtUi4;
        value->ulVal = item.attributes;
        break;
      case kpidCTime:
        value->vt = kVtFileTime;
        value->filetime = item.creationTime;
        break;
      case kpidATime:
        value->vt = kVtFileTime;
        value->filetime = item.lastAccessTime;
        break;
      case kpidMTime:
        value->vt = kVtFileTime;
        value->filetime = item.lastWriteTime;
        break;
      default:
        break;
    }
    return win::S_OK;
  });
}

HRESULT CArchiveCompressCallback::GetStream(uint32_t index, ISequentialInStream** in) noexcept {
  return Guarded([&]() -> HRESULT {
    if (!in) return win::E_POINTER;
    *in = nullptr;
    if (index >= items_.size()) return win::E_INVALIDARG;
    const CDirItem& item = items_[index];
    std::lock_guard<std::mutex> lock(mutex_);
    if (!continue_) return win::E_ABORT;
    if (item.attributes & win::FILE_ATTRIBUTE_DIRECTORY) return win::S_OK;
    currentName_ = item.name;
    currentIndex_ = index;
    auto stream = MakeLibraryObject<CInFileStream>();
    if (stream->Open(item.fullPath) != win::S_OK) {
      // S_FALSE leaves the file out; the failed list makes the whole compression fail.
      failed_.push_back(item.fullPath);
      return win::S_FALSE;
    }
    *in = static_cast<ISequentialInStream*>(stream.Detach());
    return win::S_OK;
  });
}

HRESULT CArchiveCompressCallback::SetOperationResult(int32_t) noexcept { return win::S_OK; }

HRESULT CArchiveCompressCallback::GetVolumeSize(uint32_t, uint64_t*) noexcept { return win::S_FALSE; }

HRESULT CArchiveCompressCallback::GetVolumeStream(uint32_t, ISequentialOutStream** out) noexcept {
  if (out) *out = nullptr;
  return win::E_NOTIMPL;
}

HRESULT CArchiveCompressCallback::CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) noexcept {
  // Packages are never encrypted.
  if (passwordIsDefined) *passwordIsDefined = 0;
  if (password) *password = nullptr;
  return win::S_OK;
}

}  // namespace kestSevenZip
