/*
 * Builds streams over a shared byte buffer and copies bytes into and out of streams.
 * CreateMemoryStreamOnBytes fills and rewinds a stream that CreateMemoryStream obtained by class
 * id, while GetStreamBytes relies on Seek and Read alone.
 */
#include "host/baldrin/MemoryStream.h"

#include <memory>

#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/detail/MemoryStreamObject.h"
#include "host/com/ClassRegistry.h"
#include "platform/com.h"

namespace host {

namespace {

class MemoryStream final : public detail::MemoryStreamObject<MemoryStream> {
 public:
  static constexpr const char* kReadHook = "MemoryStream::Read";
  static constexpr const char* kWriteHook = "MemoryStream::Write";

  MemoryStream() = default;
  MemoryStream(std::shared_ptr<detail::MemoryStreamBuffer> buffer, uint64_t position)
      : MemoryStreamObject(std::move(buffer), position) {}

  win::HRESULT Clone(win::IStream** out) override {
    if (!out) return win::STG_E_INVALIDPOINTER;
    // The clone holds the same buffer, so a write through one stream shows in the other; the
    // position is passed by its current value.
    return MakeObjectAs<MemoryStream, win::IStream>(out, SharedBuffer(), Position());
  }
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
  // Write takes a 32-bit count, and the cast below would turn a size of 0x100000000 into 0.
  if (bytes > 0xFFFFFFFFu) return win::E_OUTOFMEMORY;
  win::ComPtr<win::IStream> stream;
  win::HRESULT hr = CreateMemoryStream(stream.put());
  if (win::FAILED(hr)) return hr;
  win::ULONG written = 0;
  hr = stream->Write(data, static_cast<win::ULONG>(bytes), &written);
  if (win::FAILED(hr)) return hr;
  // The write left the position at the end, where a reader would get nothing.
  hr = stream->Seek(0, win::STREAM_SEEK_SET, nullptr);
  if (win::FAILED(hr)) return hr;
  *out = stream.Detach();
  return win::S_OK;
}

win::HRESULT GetStreamBytes(win::IStream* stream, std::string* bytes) {
  if (!stream || !bytes) return win::E_POINTER;
  win::ULONGLONG saved = 0;
  // Moving by zero from the current position changes nothing and reports where the stream stands.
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
    // A short read is taken as the end. For 70000 bytes the passes get 65536 and 4464; for exactly
    // 65536 a second pass gets 0.
    if (got < sizeof chunk) break;
  }
  // The position is put back even after a failed read, and the read's error takes precedence over
  // a failed restore.
  win::HRESULT restore = stream->Seek(static_cast<win::LONGLONG>(saved), win::STREAM_SEEK_SET, nullptr);
  if (win::FAILED(hr)) return hr;
  if (win::FAILED(restore)) return restore;
  *bytes = std::move(out);
  return win::S_OK;
}

}  // namespace host
