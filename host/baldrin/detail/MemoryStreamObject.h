#pragma once

// An IStream over a growable byte buffer: the one implementation behind the host's in-memory
// stream classes (internal to the host library). Derived classes list their further interfaces;
// ISequentialStream is answered as IStream's base.
//
// Seeking past the end is allowed; a write there fills the gap with zeros. One lock per buffer:
// a stream made with the sharing constructor reads and writes the same bytes at its own position
// (Clone answers E_NOTIMPL unless the derived class offers one). A derived class that declares
// `static constexpr const char* kReadHook` (or kWriteHook) makes Read (or Write) honour
// win::hooks::FailNthCall under that name, failing with HRESULT_FROM_WIN32(code).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host/com/Object.h"
#include "platform/com.h"
#include "platform/testhooks.h"

namespace host::detail {

// Bytes shared by a stream and its clones.
struct MemoryStreamBuffer {
  std::mutex lock;
  std::vector<uint8_t> bytes;
};

template <class Derived, class... Extra>
class MemoryStreamObject : public ComObject<Derived, win::IStream, Extra...> {
 public:
  // No test hooks unless the derived class names them.
  static constexpr const char* kReadHook = nullptr;
  static constexpr const char* kWriteHook = nullptr;

  win::HRESULT Read(void* out, win::ULONG size, win::ULONG* read) override {
    if (read) *read = 0;
    if (!out && size) return win::STG_E_INVALIDPOINTER;
    if (win::HRESULT hr = win::S_OK; Hooked(Derived::kReadHook, &hr)) return hr;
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
    if (win::HRESULT hr = win::S_OK; Hooked(Derived::kWriteHook, &hr)) return hr;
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
    if (out) *out = nullptr;
    return win::E_NOTIMPL;
  }

  void* QueryOther(win::REFIID iid) {
    if (iid == win::IID_ISequentialStream) return static_cast<win::ISequentialStream*>(static_cast<win::IStream*>(this));
    return nullptr;
  }

 protected:
  MemoryStreamObject() : buffer_(std::make_shared<MemoryStreamBuffer>()) {}
  // A stream on the bytes of another, at the given position.
  MemoryStreamObject(std::shared_ptr<MemoryStreamBuffer> buffer, uint64_t position)
      : buffer_(std::move(buffer)), position_(position) {}

  // The buffer and the position, for a clone.
  const std::shared_ptr<MemoryStreamBuffer>& SharedBuffer() const { return buffer_; }
  uint64_t Position() {
    std::lock_guard<std::mutex> guard(buffer_->lock);
    return position_;
  }

  // A copy of every byte.
  std::vector<uint8_t> Content() {
    std::lock_guard<std::mutex> guard(buffer_->lock);
    return buffer_->bytes;
  }
  size_t ContentSize() {
    std::lock_guard<std::mutex> guard(buffer_->lock);
    return buffer_->bytes.size();
  }
  // Replaces every byte and moves to the start.
  void ReplaceContent(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(buffer_->lock);
    buffer_->bytes = std::move(bytes);
    position_ = 0;
  }

 private:
  // True when a test armed the named hook; *hr is then the failure to return.
  static bool Hooked(const char* operation, win::HRESULT* hr) {
    win::DWORD error = 0;
    if (!operation || !win::hooks::ShouldFail(operation, &error)) return false;
    *hr = win::HRESULT_FROM_WIN32(error);
    return true;
  }

  std::shared_ptr<MemoryStreamBuffer> buffer_;
  uint64_t position_ = 0;  // guarded by buffer_->lock
};

}  // namespace host::detail
