#include "host/baldrin/MemoryStream.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host/baldrin/QvCreateInstance.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "platform/com.h"
#include "platform/system.h"
#include "platform/testhooks.h"

namespace host {

namespace {

// Bytes shared by a stream and its clones.
struct Buffer {
  std::mutex lock;
  std::vector<uint8_t> bytes;
};

class MemoryStream final : public ComObject<MemoryStream, win::IStream> {
 public:
  MemoryStream() : buffer_(std::make_shared<Buffer>()) {}
  explicit MemoryStream(std::shared_ptr<Buffer> buffer, uint64_t position)
      : buffer_(std::move(buffer)), position_(position) {}

  void* QueryOther(win::REFIID iid) {
    if (iid == win::IID_ISequentialStream) return static_cast<win::ISequentialStream*>(this);
    return nullptr;
  }

  win::HRESULT Read(void* out, win::ULONG size, win::ULONG* read) override {
    if (read) *read = 0;
    if (!out && size) return win::STG_E_INVALIDPOINTER;
    win::DWORD error = 0;
    if (win::hooks::ShouldFail("MemoryStream::Read", &error)) return win::HRESULT_FROM_WIN32(error);
    std::lock_guard<std::mutex> guard(buffer_->lock);
    uint64_t length = buffer_->bytes.size();
    uint64_t n = position_ >= length ? 0 : std::min<uint64_t>(size, length - position_);
    if (n) std::memcpy(out, buffer_->bytes.data() + position_, static_cast<size_t>(n));
    position_ += n;
    if (read) *read = static_cast<win::ULONG>(n);
    return win::S_OK;
  }

  win::HRESULT Write(const void* data, win::ULONG size, win::ULONG* written) override {
    if (written) *written = 0;
    if (!data && size) return win::STG_E_INVALIDPOINTER;
    win::DWORD error = 0;
    if (win::hooks::ShouldFail("MemoryStream::Write", &error)) return win::HRESULT_FROM_WIN32(error);
    std::lock_guard<std::mutex> guard(buffer_->lock);
    uint64_t end = position_ + size;
    if (end > buffer_->bytes.max_size()) return win::STG_E_MEDIUMFULL;
    try {
      if (end > buffer_->bytes.size()) buffer_->bytes.resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc&) {
      return win::STG_E_MEDIUMFULL;
    }
    if (size) std::memcpy(buffer_->bytes.data() + position_, data, size);
    position_ = end;
    if (written) *written = size;
    return win::S_OK;
  }

  win::HRESULT Seek(win::LONGLONG move, win::DWORD origin, win::ULONGLONG* newPosition) override {
    std::lock_guard<std::mutex> guard(buffer_->lock);
    int64_t base;
    switch (origin) {
      case win::STREAM_SEEK_SET:
        base = 0;
        break;
      case win::STREAM_SEEK_CUR:
        base = static_cast<int64_t>(position_);
        break;
      case win::STREAM_SEEK_END:
        base = static_cast<int64_t>(buffer_->bytes.size());
        break;
      default:
        return win::STG_E_INVALIDFUNCTION;
    }
    if ((move < 0 && base + move < 0) || (move > 0 && base > INT64_MAX - move)) return win::STG_E_INVALIDFUNCTION;
    position_ = static_cast<uint64_t>(base + move);
    if (newPosition) *newPosition = position_;
    return win::S_OK;
  }

  win::HRESULT SetSize(win::ULONGLONG size) override {
    std::lock_guard<std::mutex> guard(buffer_->lock);
    if (size > buffer_->bytes.max_size()) return win::STG_E_MEDIUMFULL;
    try {
      buffer_->bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      return win::STG_E_MEDIUMFULL;
    }
    return win::S_OK;
  }

  win::HRESULT CopyTo(win::IStream* target, win::ULONGLONG bytes, win::ULONGLONG* readOut,
                      win::ULONGLONG* writtenOut) override {
    if (readOut) *readOut = 0;
    if (writtenOut) *writtenOut = 0;
    if (!target) return win::STG_E_INVALIDPOINTER;
    std::vector<uint8_t> chunk;
    {
      // Copied out first: the target may be a clone sharing this buffer.
      std::lock_guard<std::mutex> guard(buffer_->lock);
      uint64_t length = buffer_->bytes.size();
      uint64_t n = position_ >= length ? 0 : std::min<uint64_t>(bytes, length - position_);
      chunk.assign(buffer_->bytes.begin() + static_cast<ptrdiff_t>(position_),
                   buffer_->bytes.begin() + static_cast<ptrdiff_t>(position_ + n));
      position_ += n;
    }
    if (readOut) *readOut = chunk.size();
    uint64_t done = 0;
    while (done < chunk.size()) {
      win::ULONG piece = static_cast<win::ULONG>(std::min<uint64_t>(chunk.size() - done, 1u << 30));
      win::ULONG written = 0;
      win::HRESULT hr = target->Write(chunk.data() + done, piece, &written);
      done += written;
      if (writtenOut) *writtenOut = done;
      if (win::FAILED(hr)) return hr;
      if (written < piece) return win::STG_E_MEDIUMFULL;
    }
    return win::S_OK;
  }

  win::HRESULT Commit(win::DWORD) override { return win::S_OK; }
  win::HRESULT Revert() override { return win::S_OK; }
  win::HRESULT LockRegion(win::ULONGLONG, win::ULONGLONG, win::DWORD) override { return win::STG_E_INVALIDFUNCTION; }
  win::HRESULT UnlockRegion(win::ULONGLONG, win::ULONGLONG, win::DWORD) override {
    return win::STG_E_INVALIDFUNCTION;
  }

  win::HRESULT Stat(win::STATSTG* stat, win::DWORD) override {
    if (!stat) return win::STG_E_INVALIDPOINTER;
    std::memset(stat, 0, sizeof *stat);
    stat->type = win::STGTY_STREAM;
    std::lock_guard<std::mutex> guard(buffer_->lock);
    stat->cbSize = buffer_->bytes.size();
    return win::S_OK;
  }

  win::HRESULT Clone(win::IStream** out) override {
    if (!out) return win::STG_E_INVALIDPOINTER;
    uint64_t position;
    {
      std::lock_guard<std::mutex> guard(buffer_->lock);
      position = position_;
    }
    return MakeObjectAs<MemoryStream, win::IStream>(out, buffer_, position);
  }

 private:
  std::shared_ptr<Buffer> buffer_;
  uint64_t position_ = 0;  // guarded by buffer_->lock
};

}  // namespace

KEST_HOST_CLASS(CLSID_MemoryStream, MemoryStream)

win::HRESULT CreateMemoryStream(win::IStream** out) {
  return QvCreateInstance(CLSID_MemoryStream, nullptr, win::CLSCTX_INPROC_SERVER, win::IID_IStream,
                          reinterpret_cast<void**>(out));
}

win::HRESULT CreateMemoryStreamOnBytes(const void* data, size_t bytes, win::IStream** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (!data && bytes) return win::E_POINTER;
  if (bytes > 0xFFFFFFFFu) return win::E_OUTOFMEMORY;
  win::ComPtr<win::IStream> stream;
  win::HRESULT hr = CreateMemoryStream(stream.put());
  if (win::FAILED(hr)) return hr;
  win::ULONG written = 0;
  hr = stream->Write(data, static_cast<win::ULONG>(bytes), &written);
  if (win::FAILED(hr)) return hr;
  hr = stream->Seek(0, win::STREAM_SEEK_SET, nullptr);
  if (win::FAILED(hr)) return hr;
  *out = stream.Detach();
  return win::S_OK;
}

win::HRESULT GetStreamBytes(win::IStream* stream, std::string* bytes) {
  if (!stream || !bytes) return win::E_POINTER;
  win::ULONGLONG saved = 0;
  win::HRESULT hr = stream->Seek(0, win::STREAM_SEEK_CUR, &saved);
  if (win::FAILED(hr)) return hr;
  hr = stream->Seek(0, win::STREAM_SEEK_SET, nullptr);
  if (win::FAILED(hr)) return hr;
  std::string out;
  char chunk[65536];
  for (;;) {
    win::ULONG got = 0;
    hr = stream->Read(chunk, sizeof chunk, &got);
    if (win::FAILED(hr)) break;
    out.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  win::HRESULT restore = stream->Seek(static_cast<win::LONGLONG>(saved), win::STREAM_SEEK_SET, nullptr);
  if (win::FAILED(hr)) return hr;
  if (win::FAILED(restore)) return restore;
  *bytes = std::move(out);
  return win::S_OK;
}

}  // namespace host
