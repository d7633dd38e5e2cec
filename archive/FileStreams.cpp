/*
 * Wraps one file handle per object as the streams the 7-Zip library reads from and writes to. Open
 * must succeed before a stream is used; after that the library's reads, writes and seeks act on
 * the handle's own file pointer, and both Seek methods go through SeekFile. A failed file call is
 * reported as an HRESULT made from the last error. The input handle is held until the stream is
 * destroyed, while an output stream can be closed earlier to learn whether the close succeeded.
 */
#include "archive/FileStreams.h"

#include "platform/fileapi.h"
#include "platform/system.h"

namespace kestSevenZip {
namespace {

HRESULT LastError() { return win::HResultFromLastError(); }

// The origin goes unchanged to SetFilePointerEx, so a larger value than FILE_END is refused first.
// With FILE_END and offset -10, a 100-byte file gives position 90. On failure *newPosition stays
// 0.
HRESULT SeekFile(win::HANDLE file, int64_t offset, uint32_t origin, uint64_t* newPosition) {
  if (newPosition) *newPosition = 0;
  if (origin > win::FILE_END) return win::STG_E_INVALIDFUNCTION;
  win::LONGLONG position = 0;
  if (!win::SetFilePointerEx(file, offset, &position, origin)) return LastError();
  if (newPosition) *newPosition = static_cast<uint64_t>(position);
  return win::S_OK;
}

}  // namespace

// ---- CInFileStream ----------------------------------------------------------------------------

CInFileStream::~CInFileStream() {
  if (file_ != win::INVALID_HANDLE_VALUE) win::CloseHandle(file_);
}

HRESULT CInFileStream::Open(const std::u16string& path) {
  file_ = win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0,
                           nullptr);
  return file_ == win::INVALID_HANDLE_VALUE ? LastError() : win::S_OK;
}

HRESULT CInFileStream::Read(void* data, uint32_t size, uint32_t* processed) noexcept {
  return Guarded([&]() -> HRESULT {
    if (processed) *processed = 0;
    win::DWORD read = 0;
    if (!win::ReadFile(file_, data, size, &read, nullptr)) return LastError();
    // Fewer bytes than asked for is still S_OK; the end of the file shows as S_OK with 0
    // processed.
    if (processed) *processed = read;
    return win::S_OK;
  });
}

HRESULT CInFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept {
  return Guarded([&] { return SeekFile(file_, offset, origin, newPosition); });
}

HRESULT CInFileStream::GetSize(uint64_t* size) noexcept {
  return Guarded([&]() -> HRESULT {
    if (!size) return win::E_POINTER;
    win::LONGLONG length = 0;
    if (!win::GetFileSizeEx(file_, &length)) return LastError();
    *size = static_cast<uint64_t>(length);
    return win::S_OK;
  });
}

void* CInFileStream::QueryOther(const GUID& iid) {
  if (iid == ISequentialInStream::kIID) return static_cast<ISequentialInStream*>(this);
  return nullptr;
}

// ---- COutFileStream ---------------------------------------------------------------------------

COutFileStream::~COutFileStream() { Close(); }

// Share mode 0 asks for exclusive use. The caller picks the disposition: C7ZipWriter passes
// OPEN_EXISTING because its temporary file already exists.
HRESULT COutFileStream::Open(const std::u16string& path, win::DWORD disposition) {
  file_ = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, disposition, win::FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  return file_ == win::INVALID_HANDLE_VALUE ? LastError() : win::S_OK;
}

// Must come before Close, which leaves no handle and so E_HANDLE here.
HRESULT COutFileStream::SetLastWriteTime(const FILETIME& time) {
  if (file_ == win::INVALID_HANDLE_VALUE) return win::E_HANDLE;
  return win::SetFileTime(file_, nullptr, nullptr, &time) ? win::S_OK : LastError();
}

HRESULT COutFileStream::Close() {
  if (file_ == win::INVALID_HANDLE_VALUE) return win::S_OK;
  win::HANDLE file = file_;
  // Cleared before closing, so a later Close, including the destructor's, returns S_OK without
  // closing twice; a failed close is therefore reported only once.
  file_ = win::INVALID_HANDLE_VALUE;
  return win::CloseHandle(file) ? win::S_OK : LastError();
}

HRESULT COutFileStream::Write(const void* data, uint32_t size, uint32_t* processed) noexcept {
  return Guarded([&]() -> HRESULT {
    if (processed) *processed = 0;
    win::DWORD written = 0;
    if (!win::WriteFile(file_, data, size, &written, nullptr)) return Recorded(LastError());
    if (processed) *processed = written;
    return win::S_OK;
  });
}

HRESULT COutFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept {
  return Guarded([&] { return SeekFile(file_, offset, origin, newPosition); });
}

HRESULT COutFileStream::SetSize(uint64_t size) noexcept {
  return Guarded([&]() -> HRESULT {
    // Sets the length and keeps the position, as the library expects of IOutStream.
    win::LONGLONG position = 0;
    // Moving by 0 from the current place just reads the position.
    if (!win::SetFilePointerEx(file_, 0, &position, win::FILE_CURRENT)) return LastError();
    if (!win::SetFilePointerEx(file_, static_cast<win::LONGLONG>(size), nullptr, win::FILE_BEGIN)) return LastError();
    HRESULT hr = win::SetEndOfFile(file_) ? win::S_OK : LastError();
    // Runs even when SetEndOfFile failed, and the earlier error wins. From position 500,
    // SetSize(200) cuts at 200 and returns to 500.
    if (!win::SetFilePointerEx(file_, position, nullptr, win::FILE_BEGIN) && hr == win::S_OK) hr = LastError();
    return Recorded(hr);
  });
}

void* COutFileStream::QueryOther(const GUID& iid) {
  if (iid == ISequentialOutStream::kIID) return static_cast<ISequentialOutStream*>(this);
  return nullptr;
}

}  // namespace kestSevenZip
