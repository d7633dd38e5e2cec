#pragma once

// Writes a list of files under one base folder into a 7z or zip archive through the 7-Zip library.

#include <mutex>
#include <string>
#include <vector>

#include "archive/C7ZipBase.h"

namespace kestSevenZip {

// One file or folder to write.
struct CDirItem {
  uint64_t size = 0;
  FILETIME creationTime{};
  FILETIME lastAccessTime{};
  FILETIME lastWriteTime{};
  std::u16string name;      // path inside the archive, "/" between its parts
  std::u16string fullPath;  // path on disk
  // Windows attributes (FILE_ATTRIBUTE_DIRECTORY marks a folder) in the low 16 bits; 0x8000 and
  // the POSIX mode in the upper 16 bits, so that zip tools restore the permissions.
  uint32_t attributes = 0;
};

class C7ZipWriter : public C7ZipBase {
 public:
  C7ZipWriter() = default;
  ~C7ZipWriter() override;  // removes the temporary file it still holds

  // Prepares the archive: a new private temporary file in the folder of archivePath (the same file
  // system, so the finished archive is renamed into place and never copied). archivePath itself
  // is not touched. Loads the library first when Initialize has not. S_OK, E_INVALIDARG for a
  // null or empty path, E_FAIL (no library, a folder at archivePath, or no temporary file).
  win::HRESULT Create(win::BSTR archivePath);

  // Writes the listed files and folders into the temporary file: 7z (LZMA with the given method,
  // 4 MiB dictionary, not solid) when use7z, else zip (stored, or level 9 with maxLevel); then,
  // when everything succeeded, renames it over the archive path, unless KeepFinishedArchive was
  // asked. Every path must lie under baseFolder (E_INVALIDARG otherwise); a listed path that does
  // not exist gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) before anything is written; a
  // listed symbolic link or other special file, a file that cannot be read, a cancel through the
  // sink or any failure of the library gives E_FAIL; a failed rename its Win32 code. A refused
  // argument changes nothing; any other failure removes the temporary file. The archive path is
  // left as it was by every failure.
  win::HRESULT Compress(const std::vector<std::u16string>& files, const char16_t* baseFolder, bool use7z,
                        bool maxLevel, const char16_t* method);

  // Compress then leaves the finished archive under its temporary name, for a caller that puts it
  // in place later; TakeFinishedArchive hands that name over ("" when there is none), and the
  // writer no longer removes the file.
  void KeepFinishedArchive() { replace_ = false; }
  std::u16string TakeFinishedArchive();

 private:
  void RemoveTemporary();

  std::u16string temporary_;  // the private file Create made, while this writer holds it
  bool finished_ = false;     // temporary_ holds a whole archive
  bool replace_ = true;
};

// The library's update callback over a list of CDirItem records. The library calls it from its
// worker threads: the current item, the failed list, the continue flag and every call into the
// sink are kept under one lock.
class CArchiveCompressCallback final
    : public LibraryObject<CArchiveCompressCallback, IArchiveUpdateCallback2, ICryptoGetTextPassword2> {
 public:
  CArchiveCompressCallback(const Library& library, const std::vector<CDirItem>& items, kest::C7ZipCallback* sink);
  ~CArchiveCompressCallback() = default;

  // IProgress
  HRESULT SetTotal(uint64_t total) noexcept override;
  HRESULT SetCompleted(const uint64_t* completed) noexcept override;
  // IArchiveUpdateCallback
  HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps,
                            uint32_t* indexInArchive) noexcept override;
  HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) noexcept override;
  HRESULT GetStream(uint32_t index, ISequentialInStream** in) noexcept override;
  HRESULT SetOperationResult(int32_t result) noexcept override;
  // IArchiveUpdateCallback2
  HRESULT GetVolumeSize(uint32_t index, uint64_t* size) noexcept override;
  HRESULT GetVolumeStream(uint32_t index, ISequentialOutStream** out) noexcept override;
  // ICryptoGetTextPassword2
  HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) noexcept override;

  void* QueryOther(const GUID& iid);

  bool ContinueFlag();
  std::vector<std::u16string> FailedFiles();

 private:
  const Library& library_;
  const std::vector<CDirItem>& items_;
  kest::C7ZipCallback* sink_;
  std::mutex mutex_;
  std::u16string currentName_;
  uint32_t currentIndex_ = 0;
  bool continue_ = true;
  std::vector<std::u16string> failed_;
};

}  // namespace kestSevenZip
