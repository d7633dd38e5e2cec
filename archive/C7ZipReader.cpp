/*
 * Opens zip and 7z archives through the 7-Zip library and extracts items to disk or into memory.
 * Open picks a handler by the file's first bytes and keeps it; listing, lookup and extraction then
 * use that handler. Extraction is driven by the library, which asks the callback for a stream per
 * item, writes into it and reports a result; the callback turns this into folders, files,
 * attributes and one final verdict. A mutex guards the callback's changing state, since calls may
 * come from the library's own threads.
 */
#include "archive/C7ZipReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "archive/ArchivePath.h"
#include "module/Helpers.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestSevenZip {
namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// folder/child, with one separator between them.
std::u16string Child(std::u16string_view folder, std::u16string_view child) {
  std::u16string out(folder);
  // An empty folder adds no separator, so the child stays relative instead of landing at the root.
  if (!out.empty() && !IsSeparator(out.back())) out += u'/';
  out.append(child);
  return out;
}

std::u16string WithoutTrailingSeparators(std::u16string_view folder) {
  while (folder.size() > 1 && IsSeparator(folder.back())) folder.remove_suffix(1);
  return std::u16string(folder);
}

// The handler for the format its first two bytes name ("PK" zip, "7Z" 7z, in any case); null for
// anything else. The file name's extension plays no part.
const GUID* SniffFormat(const char16_t* path) {
  win::HANDLE file =
      win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) return nullptr;
  unsigned char head[2] = {0, 0};
  win::DWORD read = 0;
  // Both bytes must arrive: a file of zero or one byte has no known format.
  bool ok = win::ReadFile(file, head, 2, &read, nullptr) && read == 2;
  win::CloseHandle(file);
  if (!ok) return nullptr;
  auto upper = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; };
  if (upper(head[0]) == 'P' && upper(head[1]) == 'K') return &CLSID_FormatZip;
  if (upper(head[0]) == '7' && upper(head[1]) == 'Z') return &CLSID_Format7z;
  return nullptr;
}

// Item names compared as the package readers look them up: either separator, any case.
std::u16string ComparableName(std::u16string_view name) {
  // Only the separators are unified here; case is left to the comparison in FindItemIndex.
  std::u16string out(name);
  for (char16_t& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

// The destination folder given by a caller may itself be a symbolic link to a folder.
bool ResolvesToFolder(const char16_t* path) {
  struct stat st {};
  // stat follows links, whereas IsRealFolder below refuses them; that stricter test is for folders
  // inside the destination.
  return ::stat(win::NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRealFolder(win::DWORD attributes) {
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & win::FILE_ATTRIBUTE_REPARSE_POINT);
}

// Read-only is the Windows bit or, for an item that carries a POSIX mode (a zip made on Unix keeps
// no Windows bits), a mode without the owner's write permission.
bool IsReadOnlyItem(uint32_t attributes) {
  if (attributes & win::FILE_ATTRIBUTE_READONLY) return true;
  // The mode sits in the upper 16 bits: 0100444 counts as read-only, 0100644 does not. Without a
  // file type no real mode was stored, so a missing write bit proves nothing.
  uint32_t mode = attributes >> 16;
  return (attributes & kAttribUnixExtension) && (mode & 0170000) != 0 && (mode & 0200) == 0;
}

// A larger announced size is not trusted up front: the buffer then grows as data arrives.
constexpr uint64_t kMaxSizeHint = 256ull << 20;

}  // namespace

// ---- C7ZipReader ------------------------------------------------------------------------------

C7ZipReader::~C7ZipReader() = default;

// Builds a fresh handler for the remembered archive path and hands it out only once the whole
// sequence has worked; on failure *handler is untouched. Open keeps the result, GetItemCount uses
// one for the length of its call.
win::HRESULT C7ZipReader::OpenHandler(win::ComPtr<IInArchive>* handler,
                                      win::ComPtr<CArchiveOpenCallback>* openCallback) {
  return Guarded([&]() -> HRESULT {
    if (!HasArchivePath()) return win::E_FAIL;
    const GUID* format = SniffFormat(archivePath_);
    if (!format) return win::E_FAIL;
    if (!createObject_ || !library_) return win::E_FAIL;
    win::ComPtr<IInArchive> archive;
    if (createObject_(format, &IInArchive::kIID, archive.put_void()) != win::S_OK || !archive) return win::E_FAIL;
    auto stream = MakeLibraryObject<CInFileStream>();
    if (stream->Open(archivePath_) != win::S_OK) return win::E_FAIL;
    auto callback = MakeLibraryObject<CArchiveOpenCallback>(sink_);
    if (archive->Open(stream.get(), nullptr, callback.get()) != win::S_OK) return win::E_FAIL;
    // A truncated zip still opens; the library only says so in the error flags.
    PropVariant flags(*library_);
    // An archive whose handler does not offer this property, or reports it as empty or zero,
    // passes.
    if (archive->GetArchiveProperty(kpidErrorFlags, flags.Out()) == win::S_OK && flags.vt() == kVtUi4 &&
        flags->ulVal != 0)
      return win::E_FAIL;
    *handler = archive;
    if (openCallback) *openCallback = callback;
    return win::S_OK;
  });
}

win::HRESULT C7ZipReader::Open(win::BSTR archivePath) {
  if (!archivePath || win::SysStringLen(archivePath) == 0) return win::E_INVALIDARG;
  // From here the previous archive is gone, even if opening the new one fails. The reader then has
  // a path but no handler, which the other methods test for.
  SetArchivePath(archivePath);
  handler_ = nullptr;
  openCallback_ = nullptr;
  // The handler keeps its own reference to the input stream.
  win::ComPtr<IInArchive> handler;
  win::ComPtr<CArchiveOpenCallback> callback;
  win::HRESULT hr = OpenHandler(&handler, &callback);
  if (hr != win::S_OK) return win::E_FAIL;
  handler_ = handler;
  openCallback_ = callback;
  return win::S_OK;
}

win::HRESULT C7ZipReader::PrepareDestination(const char16_t* destination) {
  if (!destination || !*destination) return win::E_FAIL;
  if (kest::DirectoryExists(destination)) return win::S_OK;
  if (win::CreateDirectoryW(destination, nullptr)) return win::S_OK;
  // Creation also fails when something is already there, so the path gets one more look, this time
  // following links.
  return ResolvesToFolder(destination) ? win::S_OK : win::E_FAIL;
}

// Both kinds of extraction end here. With memoryTarget null, items become files below destination;
// otherwise the item at memoryIndex goes to memory and destination plays no part. The callers make
// sure that handler_ is set.
win::HRESULT C7ZipReader::RunExtraction(const uint32_t* indices, uint32_t count, const char16_t* destination,
                                        CMemoryBlobStream* memoryTarget, uint32_t memoryIndex) {
  return Guarded([&]() -> HRESULT {
    auto callback = MakeLibraryObject<CArchiveExtractCallback>(
        *library_, handler_.get(), WithoutTrailingSeparators(destination ? destination : u""),
        memoryTarget, memoryIndex, sink_);
    HRESULT hr = handler_->Extract(indices, count, 0, callback.get());
    // Finish stands first in the condition so that it runs even when Extract failed: it closes and
    // deletes a file left open. S_OK from Extract is not enough, because bad data shows only in
    // the callback's own record.
    bool succeeded = callback->Finish() && hr == win::S_OK;
    if (sink_) sink_->Finished(&succeeded);
    return succeeded ? win::S_OK : win::E_FAIL;
  });
}

win::HRESULT C7ZipReader::ExtractAll(const char16_t* destination) {
  if (PrepareDestination(destination) != win::S_OK) return win::E_FAIL;
  // One refused path stops the whole archive before any item is written, though the destination
  // folder may have been created by then. GetStream checks each path again when its turn comes.
  for (const std::u16string& path : GetItemPaths())
    if (!IsPathInsideFolder(path, destination)) return win::E_FAIL;
  if (!handler_) return win::E_FAIL;
  // In 7-Zip's interface a null index list with this count means all items.
  return RunExtraction(nullptr, 0xFFFFFFFFu, destination, nullptr, 0);
}

win::HRESULT C7ZipReader::ExtractFile(const char16_t* name, const char16_t* destination) {
  // name is checked before anything is created, but it only serves to find the item. Where the
  // file lands is decided in GetStream from the path stored in the archive.
  if (!name || !destination || !IsPathInsideFolder(name, destination)) return win::E_FAIL;
  if (PrepareDestination(destination) != win::S_OK) return win::E_FAIL;
  int index = FindItemIndex(name);
  if (index < 0 || !handler_) return win::E_FAIL;
  uint32_t item = static_cast<uint32_t>(index);
  return RunExtraction(&item, 1, destination, nullptr, 0);
}

bool C7ZipReader::ContainsItem(const char16_t* name) { return FindItemIndex(name) >= 0; }

int C7ZipReader::FindItemIndex(const char16_t* name) {
  if (!handler_ || !name || !*name) return -1;
  uint32_t count = 0;
  if (handler_->GetNumberOfItems(&count) != win::S_OK) return -1;
  const std::u16string wanted = ComparableName(name);
  // The bound keeps the index within int, whose negative values mean "not found". The first match
  // wins when several names differ only in case or separator.
  for (uint32_t i = 0; i < count && i <= static_cast<uint32_t>(std::numeric_limits<int>::max()); ++i) {
    std::u16string path;
    if (GetItemString(*library_, handler_.get(), i, kpidPath, &path) != win::S_OK) return -1;
    std::u16string_view candidate = path;
    // One leading separator of the stored name is ignored: "/docs/a.xml" in the archive is found
    // as "docs\A.xml".
    if (!candidate.empty() && IsSeparator(candidate.front())) candidate.remove_prefix(1);
    if (win::EqualsIgnoreCase(ComparableName(candidate), wanted)) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::u16string> C7ZipReader::GetItemPaths() {
  std::vector<std::u16string> paths;
  if (!handler_) return paths;
  uint32_t count = 0;
  if (handler_->GetNumberOfItems(&count) != win::S_OK) return paths;
  // Items whose path cannot be read are left out, so a position in the result is not an item
  // index.
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string path;
    if (GetItemString(*library_, handler_.get(), i, kpidPath, &path) == win::S_OK) paths.push_back(std::move(path));
  }
  return paths;
}

// The verdict rests on itemPath alone; folder only serves to build *diskPath, which is untouched
// on refusal. "a/../b" in "/out/" gives "/out/b".
bool C7ZipReader::IsPathInsideFolder(std::u16string_view itemPath, std::u16string_view folder,
                                     std::u16string* diskPath) {
  std::vector<std::u16string> parts;
  if (!NormalizeItemPath(itemPath, &parts)) return false;
  if (diskPath) *diskPath = Child(WithoutTrailingSeparators(folder), JoinItemPath(parts));
  return true;
}

win::HRESULT C7ZipReader::GetItemCount(uint32_t* count) {
  if (!count) return win::E_POINTER;
  win::ComPtr<IInArchive> handler;
  // The archive is opened anew from the remembered path, so this needs Initialize and a path but
  // not handler_, and it counts the file as it is on disk now.
  if (OpenHandler(&handler, nullptr) != win::S_OK) return win::E_FAIL;
  uint32_t n = 0;
  if (handler->GetNumberOfItems(&n) != win::S_OK) return win::E_FAIL;
  *count = n;
  return win::S_OK;
}

// The item is decoded completely into memory before target sees a byte, so an item that fails its
// check writes nothing to the caller's stream.
win::HRESULT C7ZipReader::ExtractItemToStream(uint32_t index, win::ISequentialStream* target, win::BSTR* itemPath) {
  if (!target || !itemPath) return win::E_POINTER;
  if (!handler_) return win::E_FAIL;
  // The zip handler does not check indices: one beyond the items crashes it.
  uint32_t count = 0;
  if (handler_->GetNumberOfItems(&count) != win::S_OK) return win::E_FAIL;
  if (index >= count) return win::E_INVALIDARG;

  win::ComPtr<CMemoryBlobStream> memory;
  // This allocation lies outside Guarded, so its exception is turned into a result code here.
  try {
    memory = MakeLibraryObject<CMemoryBlobStream>();
  } catch (const std::bad_alloc&) {
    return win::E_OUTOFMEMORY;
  }
  if (RunExtraction(&index, 1, nullptr, memory.get(), index) != win::S_OK) return win::E_FAIL;
  if (memory->Size() == 0) return win::S_OK;

  const uint8_t* data = memory->Data();
  // The total is 64 bits wide while Write takes a ULONG: 5 GiB go out as 2, 2 and 1 GiB.
  uint64_t remaining = memory->Size();
  while (remaining > 0) {
    // One Write for anything below 2 GiB; larger items go in pieces of that size.
    win::ULONG piece = static_cast<win::ULONG>(std::min<uint64_t>(remaining, 0x80000000ull));
    win::ULONG written = 0;
    win::HRESULT hr = target->Write(data, piece, &written);
    if (win::FAILED(hr)) return hr;
    // A short write is a failure and is not continued, so target must take each piece whole.
    if (written != piece) return win::E_FAIL;
    data += piece;
    remaining -= piece;
  }

  std::u16string path;
  // The path is read last: a failure here comes after target has received the whole item.
  if (GetItemString(*library_, handler_.get(), index, kpidPath, &path) != win::S_OK) return win::E_FAIL;
  *itemPath = win::SysAllocStringLen(path.data(), static_cast<win::UINT>(path.size()));
  // The string now belongs to the caller, who frees it with SysFreeString.
  return *itemPath ? win::S_OK : win::E_OUTOFMEMORY;
}

win::HRESULT C7ZipReader::GetItemSize(uint32_t index, uint64_t* size) {
  if (!size) return win::E_POINTER;
  if (!handler_) return win::E_FAIL;
  uint32_t count = 0;
  if (handler_->GetNumberOfItems(&count) != win::S_OK) return win::E_FAIL;
  if (index >= count) return win::E_INVALIDARG;
  return Guarded([&]() -> HRESULT {
    PropVariant value(*library_);
    if (handler_->GetProperty(index, kpidSize, value.Out()) != win::S_OK) return win::E_FAIL;
    // The size may come as a 64-bit or a 32-bit value; both are widened to the same result.
    if (value.vt() == kVtUi8) {
      *size = value->uhVal;
      return win::S_OK;
    }
    if (value.vt() == kVtUi4) {
      *size = value->ulVal;
      return win::S_OK;
    }
    // S_FALSE means that there is no size in either type; *size is then untouched.
    return win::S_FALSE;
  });
}

win::HRESULT C7ZipReader::Close() {
  // The library, its factory entry and the sink stay, so Open can follow without another
  // Initialize.
  SetArchivePath(nullptr);
  handler_ = nullptr;
  openCallback_ = nullptr;
  return win::S_OK;
}

// ---- IsArchiveItemFolder ----------------------------------------------------------------------

HRESULT IsArchiveItemFolder(const Library& library, IInArchive* handler, uint32_t index, bool* folder) {
  PropVariant value(library);
  HRESULT hr = handler->GetProperty(index, kpidIsDir, value.Out());
  if (hr != win::S_OK) return hr;
  // An absent property means a file; a type other than these two is an error, and *folder is then
  // not set.
  if (value.vt() == kVtBool) {
    *folder = value->boolVal != kVariantFalse;
  } else if (value.vt() == kVtEmpty) {
    *folder = false;
  } else {
    return win::E_FAIL;
  }
  return win::S_OK;
}

// ---- CArchiveOpenCallback ---------------------------------------------------------------------

HRESULT CArchiveOpenCallback::SetTotal(const uint64_t* files, const uint64_t* bytes) noexcept {
  return Guarded([&]() -> HRESULT {
    // 7-Zip may pass null for a total it does not know, so the sink hears of totals only when both
    // are there.
    if (sink_ && files && bytes) sink_->SetTotal(static_cast<uint32_t>(*files), *bytes);
    return win::S_OK;
  });
}

HRESULT CArchiveOpenCallback::SetCompleted(const uint64_t*, const uint64_t*) noexcept { return win::S_OK; }

HRESULT CArchiveOpenCallback::CryptoGetTextPassword(BSTR* password) noexcept {
  // The null leaves the library no string to free. The abort makes an archive with encrypted
  // headers fail to open.
  if (password) *password = nullptr;
  return win::E_ABORT;
}

// ---- CMemoryBlobStream ------------------------------------------------------------------------

CMemoryBlobStream::~CMemoryBlobStream() { Free(); }

// Resetting position and size along with the block lets the stream start again from zero, and a
// second call finds nothing to free. SetOperationResult uses this to drop the data of a failed
// item.
void CMemoryBlobStream::Free() {
  if (buffer_) win::HeapFree(win::GetProcessHeap(), 0, buffer_);
  buffer_ = nullptr;
  position_ = size_ = capacity_ = 0;
}

// Grows the block to exactly the given size and never shrinks it. The members change only after
// success, so on failure the old block and its contents remain in use.
HRESULT CMemoryBlobStream::Reserve(uint64_t bytes) {
  if (bytes <= capacity_) return win::S_OK;
  // SIZE_T can be narrower than 64 bits, and the casts below would then cut the size.
  if (bytes > std::numeric_limits<win::SIZE_T>::max()) return win::E_OUTOFMEMORY;
  void* grown = buffer_ ? win::HeapReAlloc(win::GetProcessHeap(), 0, buffer_, static_cast<win::SIZE_T>(bytes))
                        : win::HeapAlloc(win::GetProcessHeap(), 0, static_cast<win::SIZE_T>(bytes));
  if (!grown) return win::E_OUTOFMEMORY;
  buffer_ = static_cast<uint8_t*>(grown);
  capacity_ = bytes;
  return win::S_OK;
}

HRESULT CMemoryBlobStream::Write(const void* data, uint32_t size, uint32_t* processed) noexcept {
  if (processed) *processed = 0;
  if (size == 0) return win::S_OK;
  if (!data) return win::E_POINTER;
  // Tested by subtraction, because position_ + size could itself wrap around.
  if (size > std::numeric_limits<uint64_t>::max() - position_) return win::E_OUTOFMEMORY;
  uint64_t end = position_ + size;
  // Room reserved by GetStream makes this unnecessary. Without it each write extends the block to
  // its own end: after 100 bytes, 50 more reserve 150.
  if (end > capacity_ && Reserve(end) != win::S_OK) return win::E_OUTOFMEMORY;
  std::memcpy(buffer_ + position_, data, size);
  position_ = end;
  size_ = std::max(size_, end);
  if (processed) *processed = size;
  return win::S_OK;
}

// ---- CArchiveExtractCallback ------------------------------------------------------------------

CArchiveExtractCallback::CArchiveExtractCallback(const Library& library, IInArchive* handler,
                                                 std::u16string outputFolder, CMemoryBlobStream* memoryTarget,
                                                 uint32_t memoryIndex, kest::C7ZipCallback* sink)
    : library_(library),
      handler_(handler),
      outputFolder_(std::move(outputFolder)),
      memoryTarget_(memoryTarget),
      memoryIndex_(memoryIndex),
      sink_(sink) {}

// A callback dropped in the middle of an item deletes the unfinished file.
CArchiveExtractCallback::~CArchiveExtractCallback() { FinishCurrentFile(false); }

void* CArchiveExtractCallback::QueryOther(const GUID& iid) {
  // IProgress is the base of the extract interface in 7-Zip, so the same object answers for both.
  if (iid == IProgress::kIID) return static_cast<IArchiveExtractCallback*>(this);
  return nullptr;
}

bool CArchiveExtractCallback::ContinueFlag() {
  std::lock_guard<std::mutex> lock(mutex_);
  return continue_;
}

bool CArchiveExtractCallback::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A file still open at the end never had its result reported, so it is deleted and the
  // extraction counts as failed.
  if (outFile_) {
    FinishCurrentFile(false);
    itemFailed_ = true;
  }
  return continue_ && !itemFailed_;
}

// Ends the open file, if there is one. It does not lock: the methods that call it already hold
// mutex_, which one thread cannot lock twice. currentDiskPath_ is left in place because
// SetOperationResult still needs it for the read-only bit.
HRESULT CArchiveExtractCallback::FinishCurrentFile(bool keep) {
  if (!outFile_) return win::S_OK;
  HRESULT hr = win::S_OK;
  // The time is set while the file is open. Close runs whatever the outcome, and the first error
  // is the one returned; a file whose time could not be set is deleted too.
  if (keep && timeDefined_) hr = outFile_->SetLastWriteTime(lastWriteTime_);
  HRESULT closed = outFile_->Close();
  if (hr == win::S_OK) hr = closed;
  outFile_ = nullptr;
  // The data arrive before the library's verdict: a file without a good result is not kept.
  if (!keep || hr != win::S_OK) win::DeleteFileW(currentDiskPath_.c_str());
  return hr;
}

// Makes the first count parts one level at a time: for {a, b, c.txt} and count 2, first a, then
// a/b. Checking each level before going deeper is what catches a link in the middle of the path.
// The caller holds mutex_.
HRESULT CArchiveExtractCallback::CreateFolders(const std::vector<std::u16string>& parts, size_t count) {
  std::u16string path = outputFolder_;
  for (size_t i = 0; i < count; ++i) {
    path = Child(path, parts[i]);
    // Paths that passed once are remembered, so many files in one folder cost a single check.
    if (foldersReady_.count(path)) continue;
    win::DWORD attributes = win::GetFileAttributesW(path.c_str());
    if (attributes == win::INVALID_FILE_ATTRIBUTES) {
      // Creation may fail because someone else made the folder since the look above; a second look
      // accepts that, but still no file or link.
      if (!win::CreateDirectoryW(path.c_str(), nullptr) && !IsRealFolder(win::GetFileAttributesW(path.c_str())))
        return win::E_FAIL;
    } else if (!IsRealFolder(attributes)) {
      // A file, or a symbolic link that could lead anywhere: nothing is written through it.
      return win::E_FAIL;
    }
    foldersReady_.insert(path);
  }
  return win::S_OK;
}

HRESULT CArchiveExtractCallback::SetTotal(uint64_t) noexcept { return win::S_OK; }

HRESULT CArchiveExtractCallback::SetCompleted(const uint64_t* completed) noexcept {
  return Guarded([&]() -> HRESULT {
    // The lock is held during the sink's call, so a sink must not call back into ContinueFlag or
    // another method that takes it.
    std::lock_guard<std::mutex> lock(mutex_);
    // A cancellation is final: later reports abort without asking the sink again.
    if (!continue_) return win::E_ABORT;
    if (!sink_) return win::S_OK;
    bool goOn = true;
    win::BSTR path = win::SysAllocStringLen(currentItemPath_.data(), static_cast<win::UINT>(currentItemPath_.size()));
    sink_->SetCompleted(currentIndex_, path, completed ? *completed : 0, &goOn);
    win::SysFreeString(path);
    continue_ = goOn;
    return continue_ ? win::S_OK : win::E_ABORT;
  });
}

// The library calls this for each item it visits. S_OK with *out left null tells it to go on
// without writing, which is the answer for skipped items and for folders.
HRESULT CArchiveExtractCallback::GetStream(uint32_t index, ISequentialOutStream** out, int32_t askMode) noexcept {
  return Guarded([&]() -> HRESULT {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A new item ends the previous one; a file still open never got its result.
      if (outFile_) {
        FinishCurrentFile(false);
        itemFailed_ = true;
      }
      // Cleared before any early return, so that SetOperationResult cannot apply the previous
      // item's path or attributes to this one.
      currentDiskPath_.clear();
      folder_ = attributesDefined_ = timeDefined_ = false;
      if (!continue_) return win::E_ABORT;
    }

    if (memoryTarget_) {
      // Only the requested item goes to memory; the library also announces, in skip mode, the
      // items of a solid block that it decodes on the way.
      if (askMode != kAskExtract || index != memoryIndex_) return win::S_OK;
      PropVariant size(library_);
      // The reservation only saves repeated growth, so its failure is ignored: Write reserves for
      // itself. An announced 1 GiB reserves 256 MiB here.
      if (handler_->GetProperty(index, kpidSize, size.Out()) == win::S_OK && size.vt() == kVtUi8)
        memoryTarget_->Reserve(std::min(size->uhVal, kMaxSizeHint));
      std::lock_guard<std::mutex> lock(mutex_);
      currentIndex_ = index;
      *out = memoryTarget_.get();
      // The library releases the stream when it is done, so it gets a reference of its own. The
      // data thus outlive the extraction and ExtractItemToStream can read them.
      memoryTarget_->AddRef();
      return win::S_OK;
    }

    std::u16string itemPath;
    HRESULT hr = GetItemString(library_, handler_.get(), index, kpidPath, &itemPath);
    if (win::FAILED(hr)) return hr;
    // S_FALSE is no failure code and so passes the test above; the item then gets a fixed name
    // that is valid as a single part.
    if (hr == win::S_FALSE) itemPath = u"[Content]";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored before the mode is tested, so progress reports name skipped items as well.
      currentItemPath_ = itemPath;
      currentIndex_ = index;
    }
    if (askMode != kAskExtract) return win::S_OK;

    // The properties are collected in locals without the lock and stored together below. An absent
    // one only leaves its flag false; an unexpected type fails the item before anything on disk is
    // touched.
    bool attributesDefined = false;
    uint32_t attributes = 0;
    {
      PropVariant value(library_);
      hr = handler_->GetProperty(index, kpidAttrib, value.Out());
      if (hr != win::S_OK) return hr;
      if (value.vt() == kVtUi4) {
        attributesDefined = true;
        attributes = value->ulVal;
      } else if (value.vt() != kVtEmpty) {
        return win::E_FAIL;
      }
    }
    bool folder = false;
    hr = IsArchiveItemFolder(library_, handler_.get(), index, &folder);
    if (hr != win::S_OK) return hr;
    bool timeDefined = false;
    FILETIME lastWrite{};
    {
      PropVariant value(library_);
      hr = handler_->GetProperty(index, kpidMTime, value.Out());
      if (hr != win::S_OK) return hr;
      if (value.vt() == kVtFileTime) {
        timeDefined = true;
        lastWrite = value->filetime;
      } else if (value.vt() != kVtEmpty) {
        return win::E_FAIL;
      }
    }

    // The guard runs on the item's own path, whatever the caller asked for.
    std::vector<std::u16string> parts;
    if (!NormalizeItemPath(itemPath, &parts)) return win::E_FAIL;

    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = folder;
    attributesDefined_ = attributesDefined;
    attributes_ = attributes;
    timeDefined_ = timeDefined;
    lastWriteTime_ = lastWrite;
    if (folder) return CreateFolders(parts, parts.size());

    // The subtraction cannot wrap: NormalizeItemPath succeeds only with at least one part.
    hr = CreateFolders(parts, parts.size() - 1);
    if (hr != win::S_OK) return hr;
    std::u16string diskPath = Child(outputFolder_, JoinItemPath(parts));
    win::DWORD existing = win::GetFileAttributesW(diskPath.c_str());
    if (existing != win::INVALID_FILE_ATTRIBUTES) {
      // A folder is never replaced; a file or a link in the way goes (a link is removed, not
      // followed).
      if (IsRealFolder(existing)) return win::E_ABORT;
      // By Windows rules a read-only file cannot be deleted, so the bit goes first.
      if ((existing & win::FILE_ATTRIBUTE_READONLY) && !(existing & win::FILE_ATTRIBUTE_REPARSE_POINT))
        win::SetFileAttributesW(diskPath.c_str(), win::FILE_ATTRIBUTE_NORMAL);
      if (!win::DeleteFileW(diskPath.c_str())) return win::E_ABORT;
    }
    auto file = MakeLibraryObject<COutFileStream>();
    if (file->Open(diskPath, win::CREATE_ALWAYS) != win::S_OK) return win::E_ABORT;
    // Set only once the file is open, so that FinishCurrentFile deletes nothing but a file created
    // here.
    currentDiskPath_ = diskPath;
    // Two references exist from here: outFile_ keeps one for setting the time and closing, and
    // Detach gives the other to the library.
    outFile_ = file;
    *out = file.Detach();
    return win::S_OK;
  });
}

HRESULT CArchiveExtractCallback::PrepareOperation(int32_t askMode) noexcept {
  return Guarded([&]() -> HRESULT {
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembered because SetOperationResult is not told the mode.
    extractMode_ = askMode == kAskExtract;
    return win::S_OK;
  });
}

HRESULT CArchiveExtractCallback::SetOperationResult(int32_t result) noexcept {
  return Guarded([&]() -> HRESULT {
    std::lock_guard<std::mutex> lock(mutex_);
    bool ok = result == kOpResultOk;
    // The library itself answers S_OK after a data or CRC error: the verdict is kept here.
    if (!ok) itemFailed_ = true;
    if (memoryTarget_) {
      // Nothing of a damaged item stays in memory, not even the part that was decoded.
      if (!ok) memoryTarget_->Free();
      return win::S_OK;
    }
    if (outFile_) {
      // Setting the time and closing come before the read-only bit below, so that bit cannot
      // hinder them. With ok false the file is deleted here and the condition below does not hold.
      HRESULT hr = FinishCurrentFile(ok);
      if (win::FAILED(hr)) return hr;
    }
    // Only read-only is taken from the archive, and only for files: no mode bits, and a read-only
    // folder would refuse the items that follow into it.
    if (ok && extractMode_ && attributesDefined_ && !folder_ && !currentDiskPath_.empty() &&
        IsReadOnlyItem(attributes_))
      win::SetFileAttributesW(currentDiskPath_.c_str(), win::FILE_ATTRIBUTE_READONLY);
    return win::S_OK;
  });
}

HRESULT CArchiveExtractCallback::CryptoGetTextPassword(BSTR* password) noexcept {
  // No password is ever given: an encrypted item fails the extraction.
  if (password) *password = nullptr;
  return win::E_ABORT;
}

}  // namespace kestSevenZip
