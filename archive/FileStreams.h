#pragma once

// The library's file streams, over the platform's file calls (so the platform's test hooks and
// its Windows file rules apply to every archive read and write).

#include <atomic>
#include <cstdint>
#include <string>

#include "archive/SevenZipLibrary.h"

namespace kestSevenZip {

// A file opened for reading; the library reads and seeks it, from any thread but never from two
// at once.
class CInFileStream final : public LibraryObject<CInFileStream, IInStream, IStreamGetSize> {
 public:
  CInFileStream() = default;
  ~CInFileStream();

  // Opens path for reading; the platform's HRESULT of the last error on failure.
  HRESULT Open(const std::u16string& path);

  HRESULT Read(void* data, uint32_t size, uint32_t* processed) noexcept override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept override;
  HRESULT GetSize(uint64_t* size) noexcept override;

  void* QueryOther(const GUID& iid);

 private:
  win::HANDLE file_ = win::INVALID_HANDLE_VALUE;
};

// A file opened for writing.
class COutFileStream final : public LibraryObject<COutFileStream, IOutStream> {
 public:
  COutFileStream() = default;
  ~COutFileStream();

  // disposition: OPEN_EXISTING (an archive prepared earlier) or CREATE_ALWAYS (an extracted file).
  HRESULT Open(const std::u16string& path, win::DWORD disposition);
  // Sets the last-write time of the open file.
  HRESULT SetLastWriteTime(const FILETIME& time);
  // Closes the file; S_OK when it was closed cleanly or was not open.
  HRESULT Close();

  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) noexcept override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept override;
  HRESULT SetSize(uint64_t size) noexcept override;
  // The first failure of Write or SetSize (S_OK when none): what the library reports of it is
  // its own.
  HRESULT WriteFailure() const { return writeFailure_.load(); }

  void* QueryOther(const GUID& iid);

 private:
  HRESULT Recorded(HRESULT hr) {
    HRESULT none = win::S_OK;
    if (win::FAILED(hr)) writeFailure_.compare_exchange_strong(none, hr);
    return hr;
  }
  win::HANDLE file_ = win::INVALID_HANDLE_VALUE;
  std::atomic<HRESULT> writeFailure_{win::S_OK};
};

}  // namespace kestSevenZip
