#pragma once

// Opens a 7z or zip archive through the 7-Zip library, lists it, and extracts all items, one
// named item, or one item by index into a caller's stream. Every item is written only below the
// target folder; encrypted archives are not supported (no password is ever given).

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive/C7ZipBase.h"
#include "archive/FileStreams.h"
#include "platform/unknown.h"

namespace kestSevenZip {

class CArchiveOpenCallback;
class CMemoryBlobStream;

class C7ZipReader : public C7ZipBase {
 public:
  C7ZipReader() = default;
  ~C7ZipReader() override;

  // Opens the archive (its format told by its first two bytes, "PK" or "7Z" in any case).
  // S_OK; E_INVALIDARG for a null or empty path; E_FAIL when the file is missing or unreadable,
  // is not such an archive, is damaged (the library reports error flags), or no library is loaded.
  win::HRESULT Open(win::BSTR archivePath);
  // Extracts every item below destination (created when missing, one level). S_OK or E_FAIL:
  // an item path that would leave the destination fails before anything is written; a damaged or
  // encrypted item, a cancel through the sink or an item that cannot be written fails it too, and
  // the file of an item that did not come out whole is removed (earlier items stay).
  win::HRESULT ExtractAll(const char16_t* destination);
  // Extracts the item named name (either separator, any case) below destination. S_OK or E_FAIL.
  win::HRESULT ExtractFile(const char16_t* name, const char16_t* destination);
  // True when an item of that name exists (either separator, any case, one leading separator of
  // the item's path ignored).
  bool ContainsItem(const char16_t* name);
  // Counts the items by opening the remembered archive anew. S_OK, E_POINTER or E_FAIL.
  win::HRESULT GetItemCount(uint32_t* count);
  // Extracts one item into memory and writes it to target; *itemPath receives a new copy of the
  // item's path unless the item holds no data (which returns S_OK and writes nothing). E_INVALIDARG
  // for an index beyond the items, E_POINTER for null arguments, E_FAIL when the extraction
  // fails, or the target's failure.
  win::HRESULT ExtractItemToStream(uint32_t index, win::ISequentialStream* target, win::BSTR* itemPath);
  // The size the archive gives for the item's data: S_OK; S_FALSE when it gives none; E_INVALIDARG
  // for an index beyond the items, E_POINTER, or E_FAIL with no archive open. The library never
  // extracts more than this.
  win::HRESULT GetItemSize(uint32_t index, uint64_t* size);
  // Releases the archive. S_OK.
  win::HRESULT Close();

  // Index of the item named name; -1 when there is none or no archive is open.
  int FindItemIndex(const char16_t* name);
  // The text paths of every item, in index order.
  std::vector<std::u16string> GetItemPaths();
  // The guard: true when the item's own path stays strictly below folder (see NormalizeItemPath);
  // *diskPath (when given) receives where it is written.
  static bool IsPathInsideFolder(std::u16string_view itemPath, std::u16string_view folder,
                                 std::u16string* diskPath = nullptr);

 private:
  // Opens the remembered archive into a handler of its own; S_OK or E_FAIL.
  win::HRESULT OpenHandler(win::ComPtr<IInArchive>* handler, win::ComPtr<CArchiveOpenCallback>* openCallback);
  win::HRESULT PrepareDestination(const char16_t* destination);
  win::HRESULT RunExtraction(const uint32_t* indices, uint32_t count, const char16_t* destination,
                             CMemoryBlobStream* memoryTarget, uint32_t memoryIndex);

  win::ComPtr<IInArchive> handler_;
  win::ComPtr<CArchiveOpenCallback> openCallback_;
};

// Reads kpidIsDir: VT_BOOL its value, VT_EMPTY false, another type E_FAIL; a failed read as is.
HRESULT IsArchiveItemFolder(const Library& library, IInArchive* handler, uint32_t index, bool* folder);

class CArchiveOpenCallback final
    : public LibraryObject<CArchiveOpenCallback, IArchiveOpenCallback, ICryptoGetTextPassword> {
 public:
  explicit CArchiveOpenCallback(kest::C7ZipCallback* sink) : sink_(sink) {}
  ~CArchiveOpenCallback() = default;

  HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) noexcept override;
  HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) noexcept override;
  HRESULT CryptoGetTextPassword(BSTR* password) noexcept override;

 private:
  kest::C7ZipCallback* sink_;
};

// Collects one item in memory. Sizes are 64-bit and checked; the buffer lives on the process heap
// and grows to exactly what is written (or to a size announced beforehand).
class CMemoryBlobStream final : public LibraryObject<CMemoryBlobStream, ISequentialOutStream> {
 public:
  CMemoryBlobStream() = default;
  ~CMemoryBlobStream();

  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) noexcept override;

  // Makes room for bytes in total; E_OUTOFMEMORY when it cannot.
  HRESULT Reserve(uint64_t bytes);
  // Drops the data (an item whose extraction failed).
  void Free();
  const uint8_t* Data() const { return buffer_; }
  uint64_t Size() const { return size_; }

 private:
  uint8_t* buffer_ = nullptr;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
};

// The library's extract callback. The library calls it from its worker threads (one item call at
// a time, progress alongside): item state, the continue flag and every call into the sink are
// kept under one lock. Items go to files below the output folder or, with a memory target, the
// one requested item goes there.
class CArchiveExtractCallback final
    : public LibraryObject<CArchiveExtractCallback, IArchiveExtractCallback, ICryptoGetTextPassword> {
 public:
  CArchiveExtractCallback(const Library& library, IInArchive* handler, std::u16string outputFolder,
                          CMemoryBlobStream* memoryTarget, uint32_t memoryIndex, kest::C7ZipCallback* sink);
  ~CArchiveExtractCallback();

  // IProgress
  HRESULT SetTotal(uint64_t total) noexcept override;
  HRESULT SetCompleted(const uint64_t* completed) noexcept override;
  // IArchiveExtractCallback
  HRESULT GetStream(uint32_t index, ISequentialOutStream** out, int32_t askMode) noexcept override;
  HRESULT PrepareOperation(int32_t askMode) noexcept override;
  HRESULT SetOperationResult(int32_t result) noexcept override;
  // ICryptoGetTextPassword
  HRESULT CryptoGetTextPassword(BSTR* password) noexcept override;

  void* QueryOther(const GUID& iid);

  // After the library's Extract: removes a file whose result never came (a cancel or a failure
  // in the middle of it). True when every item came out whole and the sink never said stop.
  bool Finish();
  bool ContinueFlag();

 private:
  // Creates every missing folder of the parts (all of them when count is parts.size()), never
  // through an existing symbolic link or file. S_OK or E_FAIL.
  HRESULT CreateFolders(const std::vector<std::u16string>& parts, size_t count);
  // Closes the current file; keeps it only when keep, else deletes it.
  HRESULT FinishCurrentFile(bool keep);

  const Library& library_;
  win::ComPtr<IInArchive> handler_;
  std::u16string outputFolder_;  // without a trailing separator
  win::ComPtr<CMemoryBlobStream> memoryTarget_;
  uint32_t memoryIndex_;
  kest::C7ZipCallback* sink_;

  std::mutex mutex_;
  std::u16string currentItemPath_;
  std::u16string currentDiskPath_;
  uint32_t currentIndex_ = 0;
  bool continue_ = true;
  bool extractMode_ = false;
  bool itemFailed_ = false;
  bool folder_ = false;
  bool attributesDefined_ = false;
  bool timeDefined_ = false;
  uint32_t attributes_ = 0;
  FILETIME lastWriteTime_{};
  win::ComPtr<COutFileStream> outFile_;
  std::set<std::u16string> foldersReady_;
};

}  // namespace kestSevenZip
