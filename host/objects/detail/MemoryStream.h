/*
 * Serves stream calls from a byte vector and a single current position that Read, Write, Seek and
 * CopyTo move. These methods, like SetSize and Stat, hold one mutex while they touch either field,
 * so one call is not interleaved with another, though a Seek followed by a Read remains two
 * separate steps. The position may lie past the end: Read then finds nothing, and the next Write
 * fills the gap with zeros.
 */
#pragma once

// An IStream over bytes in memory, the base of the host's in-memory stream classes (internal).
// Derived classes list their further interfaces; ISequentialStream is answered as IStream's base.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/com/Object.h"
#include "platform/com.h"

namespace host::detail {

template <class Derived, class... Extra>
class MemoryStreamObject : public ComObject<Derived, win::IStream, Extra...> {
 public:
  win::HRESULT Read(void* buffer, win::ULONG size, win::ULONG* read) override {
    if (!buffer && size) return win::STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared before subtracting, because size_t would wrap once the position is past the end.
    // With 10 bytes, position 8 and size 5, n is 2, and the short read still returns S_OK.
    size_t available = position_ < data_.size() ? data_.size() - position_ : 0;
    size_t n = std::min<size_t>(size, available);
    if (n) std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    if (read) *read = static_cast<win::ULONG>(n);
    return win::S_OK;
  }
  win::HRESULT Write(const void* buffer, win::ULONG size, win::ULONG* written) override {
    if (!buffer && size) return win::STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      // Grown before anything is copied, so a failed allocation leaves content and position as
      // they were. With 4 bytes and position 6, writing 3 gives 9 bytes, those at offsets 4 and 5
      // being zero.
      if (position_ + size > data_.size()) data_.resize(position_ + size);
    } catch (...) {
      return win::STG_E_MEDIUMFULL;
    }
    if (size) std::memcpy(data_.data() + position_, buffer, size);
    position_ += size;
    if (written) *written = size;
    return win::S_OK;
  }
  win::HRESULT Seek(win::LONGLONG move, win::DWORD origin, win::ULONGLONG* newPosition) override {
    std::lock_guard<std::mutex> lock(mutex_);
    win::LONGLONG base = 0;
    if (origin == win::STREAM_SEEK_SET)
      base = 0;
    else if (origin == win::STREAM_SEEK_CUR)
      base = static_cast<win::LONGLONG>(position_);
    else if (origin == win::STREAM_SEEK_END)
      base = static_cast<win::LONGLONG>(data_.size());
    else
      return win::STG_E_INVALIDFUNCTION;
    // With 10 bytes, STREAM_SEEK_END and -3 give 7, while -11 gives -1 and fails with the position
    // unchanged. A target past the end is accepted.
    win::LONGLONG target = base + move;
    if (target < 0) return win::STG_E_INVALIDFUNCTION;
    position_ = static_cast<size_t>(target);
    if (newPosition) *newPosition = position_;
    return win::S_OK;
  }
  win::HRESULT SetSize(win::ULONGLONG newSize) override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      // Cuts the tail or appends zeros; the position stays put, even past the new end.
      data_.resize(static_cast<size_t>(newSize));
    } catch (...) {
      return win::STG_E_MEDIUMFULL;
    }
    return win::S_OK;
  }
  win::HRESULT CopyTo(win::IStream* target, win::ULONGLONG bytes, win::ULONGLONG* read,
                      win::ULONGLONG* written) override {
    if (!target) return win::STG_E_INVALIDPOINTER;
    std::vector<uint8_t> chunk;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t available = position_ < data_.size() ? data_.size() - position_ : 0;
      size_t n = static_cast<size_t>(std::min<win::ULONGLONG>(bytes, available));
      // Copied out under the lock but written after its release: std::mutex is not recursive, so a
      // target that is this same stream would otherwise deadlock in Write.
      chunk.assign(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                   data_.begin() + static_cast<std::ptrdiff_t>(position_ + n));
      position_ += n;
    }
    win::ULONG done = 0;
    win::HRESULT hr = chunk.empty() ? win::S_OK : target->Write(chunk.data(), static_cast<win::ULONG>(chunk.size()), &done);
    if (read) *read = chunk.size();
    if (written) *written = done;
    return hr;
  }
  win::HRESULT Commit(win::DWORD) override { return win::S_OK; }
  win::HRESULT Revert() override { return win::S_OK; }
  win::HRESULT LockRegion(win::ULONGLONG, win::ULONGLONG, win::DWORD) override { return win::STG_E_INVALIDFUNCTION; }
  win::HRESULT UnlockRegion(win::ULONGLONG, win::ULONGLONG, win::DWORD) override { return win::STG_E_INVALIDFUNCTION; }
  win::HRESULT Stat(win::STATSTG* stat, win::DWORD) override {
    if (!stat) return win::STG_E_INVALIDPOINTER;
    // Zeroed first, so the name pointer is null and the caller has nothing to free.
    std::memset(stat, 0, sizeof *stat);
    stat->type = win::STGTY_STREAM;
    std::lock_guard<std::mutex> lock(mutex_);
    stat->cbSize = data_.size();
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
  // The content and position, for the derived class (take the lock).
  std::mutex mutex_;
  std::vector<uint8_t> data_;
  size_t position_ = 0;
};

}  // namespace host::detail
