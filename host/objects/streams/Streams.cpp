/*
 * Gives callers two IStream objects, one over a platform file handle and one over bytes in memory.
 * FileStream keeps a single handle: Open sets it, Close drops it, and reading, writing, seeking
 * and sizing answer E_UNEXPECTED while there is none. MemoryBlobStream takes its stream behaviour
 * from its base class and adds ways to move the whole content in and out, as a VARIANT byte array
 * or as a file. Its imports first collect the new bytes in a local vector and swap them in only on
 * success, so a failed import or load leaves the earlier content in place.
 */
#include "host/objects/streams/Streams.h"

#include <cstring>

#include "host/baldrin/detail/MemoryStreamObject.h"
#include "host/com/ClassRegistry.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace host {
namespace {

// An IStream over a file opened through the platform.
class FileStream final : public ComObject<FileStream, win::IStream, IFileStream> {
 public:
  // A stream released without Close still gives its handle back; after an explicit Close this call
  // finds nothing to do.
  ~FileStream() override { Close(); }

  win::HRESULT Open(win::LPCOLESTR path, win::LONG mode) override {
    KEST_HOST_HOOK("FileStream.Open");
    if (!path || !*path) return win::E_INVALIDARG;
    win::DWORD access = 0, disposition = 0;
    if (mode == kFileStreamRead) {
      access = win::GENERIC_READ;
      disposition = win::OPEN_EXISTING;
    } else if (mode == kFileStreamWrite) {
      // Read access is asked for as well, so that a caller can seek back and read what it has just
      // written.
      access = win::GENERIC_READ | win::GENERIC_WRITE;
      disposition = win::CREATE_ALWAYS;
    } else {
      return win::E_INVALIDARG;
    }
    // Comes after the argument checks: a bad path or mode leaves the file opened before usable,
    // while a failing CreateFileW leaves the stream closed.
    Close();
    win::HANDLE file = win::CreateFileW(path, access, win::FILE_SHARE_READ, nullptr, disposition,
                                        win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win::INVALID_HANDLE_VALUE) return win::HResultFromLastError();
    file_ = file;
    return win::S_OK;
  }
  win::HRESULT Close() override {
    if (file_ == win::INVALID_HANDLE_VALUE) return win::S_FALSE;
    win::BOOL ok = win::CloseHandle(file_);
    // The handle is forgotten even when CloseHandle fails, so neither a second Close nor the
    // destructor closes it again.
    file_ = win::INVALID_HANDLE_VALUE;
    return ok ? win::S_OK : win::HResultFromLastError();
  }

  win::HRESULT Read(void* buffer, win::ULONG size, win::ULONG* read) override {
    if (read) *read = 0;
    if (file_ == win::INVALID_HANDLE_VALUE) return win::E_UNEXPECTED;
    if (!buffer && size) return win::STG_E_INVALIDPOINTER;
    win::ULONG total = 0;
    // Loops until the request is filled or the file ends. With 10 bytes left and size 16, the
    // first pass reads 10, the second reads 0 and stops, and the caller gets S_OK with a count of
    // 10; a short count is how the end shows.
    while (total < size) {
      win::DWORD n = 0;
      if (!win::ReadFile(file_, static_cast<uint8_t*>(buffer) + total, size - total, &n, nullptr))
        return win::HResultFromLastError();
      if (n == 0) break;
      total += n;
    }
    if (read) *read = total;
    return win::S_OK;
  }
  win::HRESULT Write(const void* buffer, win::ULONG size, win::ULONG* written) override {
    if (written) *written = 0;
    if (file_ == win::INVALID_HANDLE_VALUE) return win::E_UNEXPECTED;
    if (!buffer && size) return win::STG_E_INVALIDPOINTER;
    win::ULONG total = 0;
    while (total < size) {
      win::DWORD n = 0;
      if (!win::WriteFile(file_, static_cast<const uint8_t*>(buffer) + total, size - total, &n, nullptr))
        return win::HResultFromLastError();
      // A write that succeeds with no progress would otherwise repeat this loop forever.
      if (n == 0) return win::STG_E_WRITEFAULT;
      total += n;
    }
    if (written) *written = total;
    return win::S_OK;
  }
  win::HRESULT Seek(win::LONGLONG move, win::DWORD origin, win::ULONGLONG* newPosition) override {
    if (file_ == win::INVALID_HANDLE_VALUE) return win::E_UNEXPECTED;
    // The stream origins 0, 1 and 2 (start, current, end) equal the file ones, so a checked origin
    // can go straight to SetFilePointerEx.
    if (origin > win::STREAM_SEEK_END) return win::STG_E_INVALIDFUNCTION;
    win::LONGLONG position = 0;
    if (!win::SetFilePointerEx(file_, move, &position, origin)) return win::HResultFromLastError();
    if (newPosition) *newPosition = static_cast<win::ULONGLONG>(position);
    return win::S_OK;
  }
  win::HRESULT SetSize(win::ULONGLONG newSize) override {
    if (file_ == win::INVALID_HANDLE_VALUE) return win::E_UNEXPECTED;
    win::LONGLONG current = 0;
    // SetEndOfFile cuts or extends at the file pointer, so the pointer has to move to newSize; the
    // place it had is kept here to be restored.
    if (!win::SetFilePointerEx(file_, 0, &current, win::FILE_CURRENT)) return win::HResultFromLastError();
    win::HRESULT hr = win::S_OK;
    if (!win::SetFilePointerEx(file_, static_cast<win::LONGLONG>(newSize), nullptr, win::FILE_BEGIN) ||
        !win::SetEndOfFile(file_))
      hr = win::HResultFromLastError();
    // Runs after a failure too, and only once hr is taken, as this call can change the last error.
    // From position 100, a SetSize(40) leaves 40 bytes and the position still at 100.
    win::SetFilePointerEx(file_, current, nullptr, win::FILE_BEGIN);
    return hr;
  }
  win::HRESULT CopyTo(win::IStream* target, win::ULONGLONG bytes, win::ULONGLONG* read,
                      win::ULONGLONG* written) override {
    if (!target) return win::STG_E_INVALIDPOINTER;
    win::ULONGLONG totalRead = 0, totalWritten = 0;
    uint8_t buffer[65536];
    win::HRESULT hr = win::S_OK;
    while (totalRead < bytes) {
      // The minimum is taken in 64 bits before the cast, so a huge count meaning "everything"
      // becomes 65536 instead of being truncated.
      win::ULONG want = static_cast<win::ULONG>(std::min<win::ULONGLONG>(sizeof buffer, bytes - totalRead));
      win::ULONG got = 0;
      hr = Read(buffer, want, &got);
      // The end of the source is no failure: hr is then S_OK and the counts tell how much was
      // copied.
      if (win::FAILED(hr) || got == 0) break;
      totalRead += got;
      win::ULONG put = 0;
      hr = target->Write(buffer, got, &put);
      totalWritten += put;
      if (win::FAILED(hr)) break;
    }
    if (read) *read = totalRead;
    if (written) *written = totalWritten;
    return hr;
  }
  win::HRESULT Commit(win::DWORD) override {
    if (file_ == win::INVALID_HANDLE_VALUE) return win::E_UNEXPECTED;
    return win::FlushFileBuffers(file_) ? win::S_OK : win::HResultFromLastError();
  }
  win::HRESULT Revert() override { return win::S_OK; }
  win::HRESULT LockRegion(win::ULONGLONG, win::ULONGLONG, win::DWORD) override { return win::STG_E_INVALIDFUNCTION; }
  win::HRESULT UnlockRegion(win::ULONGLONG, win::ULONGLONG, win::DWORD) override { return win::STG_E_INVALIDFUNCTION; }
  win::HRESULT Stat(win::STATSTG* stat, win::DWORD) override {
    if (!stat) return win::STG_E_INVALIDPOINTER;
    // Cleared before the handle check, so on each later return pwcsName is null and the caller has
    // no name to free.
    std::memset(stat, 0, sizeof *stat);
    stat->type = win::STGTY_STREAM;
    if (file_ == win::INVALID_HANDLE_VALUE) return win::E_UNEXPECTED;
    win::LONGLONG size = 0;
    if (!win::GetFileSizeEx(file_, &size)) return win::HResultFromLastError();
    stat->cbSize = static_cast<win::ULONGLONG>(size);
    return win::S_OK;
  }
  win::HRESULT Clone(win::IStream** out) override {
    if (out) *out = nullptr;
    return win::E_NOTIMPL;
  }

  void* QueryOther(win::REFIID iid) {
    if (iid == win::IID_ISequentialStream) return static_cast<win::ISequentialStream*>(static_cast<win::IStream*>(this));
    return nullptr;
  }

 private:
  // INVALID_HANDLE_VALUE means that no file is open.
  win::HANDLE file_ = win::INVALID_HANDLE_VALUE;
};

class MemoryBlobStream final
    : public detail::MemoryStreamObject<MemoryBlobStream, IMemoryBlobStream, IMemoryBlobStreamFile> {
 public:
  win::HRESULT ImportFromVariant(const win::VARIANT& bytes) override {
    KEST_HOST_HOOK("MemoryBlobStream.ImportFromVariant");
    win::SAFEARRAY* array = nullptr;
    if (bytes.vt == (win::VT_ARRAY | win::VT_UI1))
      array = bytes.parray;
    else if (bytes.vt == (win::VT_ARRAY | win::VT_UI1 | win::VT_BYREF) && bytes.pparray)
      array = *bytes.pparray;
    else
      return win::DISP_E_TYPEMISMATCH;
    std::vector<uint8_t> content;
    win::HRESULT hr = detail::ReadByteArray(array, &content);
    if (win::FAILED(hr)) return hr;
    ReplaceContent(std::move(content));
    return win::S_OK;
  }
  win::HRESULT ExportToVariant(win::VARIANT* bytes) override {
    if (!bytes) return win::E_POINTER;
    // Clears what the VARIANT held, so the caller must pass an initialised one; if the array
    // cannot be made it stays VT_EMPTY. On success the array belongs to the caller.
    win::VariantClear(bytes);
    win::SAFEARRAY* array = detail::MakeByteArray(Content());
    if (!array) return win::E_OUTOFMEMORY;
    bytes->vt = win::VT_ARRAY | win::VT_UI1;
    bytes->parray = array;
    return win::S_OK;
  }
  win::HRESULT get_Size(win::ULONG* size) override {
    if (!size) return win::E_POINTER;
    *size = static_cast<win::ULONG>(ContentSize());
    return win::S_OK;
  }
  win::HRESULT SaveToFile(win::LPCOLESTR path) override {
    KEST_HOST_HOOK("MemoryBlobStream.SaveToFile");
    if (!path || !*path) return win::E_INVALIDARG;
    // One local copy supplies both the pointer and the size of the write.
    std::vector<uint8_t> content = Content();
    return detail::WriteWholeFile(path, content.data(), content.size());
  }
  win::HRESULT LoadFromFile(win::LPCOLESTR path) override {
    KEST_HOST_HOOK("MemoryBlobStream.LoadFromFile");
    if (!path || !*path) return win::E_INVALIDARG;
    std::vector<uint8_t> content;
    win::HRESULT hr = detail::ReadWholeFile(path, &content);
    if (win::FAILED(hr)) return hr;
    ReplaceContent(std::move(content));
    return win::S_OK;
  }
};

}  // namespace

KEST_HOST_CLASS(CLSID_FileStream, FileStream)
KEST_HOST_CLASS(CLSID_MemoryBlobStream, MemoryBlobStream)

}  // namespace host
