/*
 * Holds an image either as ARGB pixels or as encoded bytes of another format, and converts between
 * pixels and PNG through libpng's simplified API. Bytes set from an array or a file both go
 * through Take, which decodes PNG data into pixels and keeps other data as it came. Output to an
 * array or a file goes through Encoded, which returns the kept bytes or encodes the pixels afresh.
 * A PNG that was loaded is therefore encoded again on the way out, so its bytes may differ from
 * those given.
 */
#include "host/objects/picture/Picture.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"

namespace host {
namespace {

using win::HRESULT;
using win::LONG;

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The size is tested first so that the comparison never reads past the end of short data.
bool IsPng(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0;
}

// RGBA bytes, row by row, from and to ARGB pixels.
std::vector<uint8_t> ToRgba(const std::vector<uint32_t>& pixels) {
  // libpng's RGBA format is a byte order in memory, so shifts pick out the channels whatever the
  // machine's endianness: 0x80FF4020 becomes FF 40 20 80.
  std::vector<uint8_t> rgba(pixels.size() * 4);
  for (size_t i = 0; i < pixels.size(); ++i) {
    uint32_t p = pixels[i];
    rgba[4 * i] = static_cast<uint8_t>(p >> 16);
    rgba[4 * i + 1] = static_cast<uint8_t>(p >> 8);
    rgba[4 * i + 2] = static_cast<uint8_t>(p);
    rgba[4 * i + 3] = static_cast<uint8_t>(p >> 24);
  }
  return rgba;
}

HRESULT EncodePng(LONG width, LONG height, const std::vector<uint32_t>& pixels, std::vector<uint8_t>* png) {
  std::vector<uint8_t> rgba = ToRgba(pixels);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This first pass only measures the PNG, so the buffer can be sized before the second pass
  // writes it. The row stride of 0 means rows are packed without padding, as ToRgba lays them out.
  if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return win::E_FAIL;
  }
  png->resize(size);
  if (!png_image_write_to_memory(&image, png->data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return win::E_FAIL;
  }
  // The write stores the length it really used in size, and the buffer is cut to that so no stray
  // bytes follow the PNG.
  png->resize(size);
  return win::S_OK;
}

// Fills the out-arguments only once the whole image has been read; every failure before that
// returns E_INVALIDARG and leaves them alone.
HRESULT DecodePng(const std::vector<uint8_t>& png, LONG* width, LONG* height, std::vector<uint32_t>* pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return win::E_INVALIDARG;
  // The header is read first: a hostile file never makes us allocate more than the limit.
  if (image.width < 1 || image.height < 1 || image.width > static_cast<png_uint_32>(kPictureMaxSide) ||
      image.height > static_cast<png_uint_32>(kPictureMaxSide)) {
    png_image_free(&image);
    return win::E_INVALIDARG;
  }
  // Set after the header is read, because that step stores the file's own format here. Asking for
  // RGBA makes libpng convert greyscale, palette or 16-bit images to four 8-bit channels, and
  // PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return win::E_INVALIDARG;
  }
  *width = static_cast<LONG>(image.width);
  *height = static_cast<LONG>(image.height);
  pixels->resize(static_cast<size_t>(image.width) * image.height);
  for (size_t i = 0; i < pixels->size(); ++i)
    (*pixels)[i] = (static_cast<uint32_t>(rgba[4 * i + 3]) << 24) | (static_cast<uint32_t>(rgba[4 * i]) << 16) |
                   (static_cast<uint32_t>(rgba[4 * i + 1]) << 8) | rgba[4 * i + 2];
  png_image_free(&image);
  return win::S_OK;
}

// At most one of pixels_ and opaque_ is non-empty, and width_ and height_ are non-zero only while
// there are pixels. Any method that fills one store has to empty the other.
class HostPicture final : public ComObject<HostPicture, IHostPicture> {
 public:
  HRESULT Create(LONG width, LONG height, win::DWORD argb) override {
    if (width < 1 || height < 1 || width > kPictureMaxSide || height > kPictureMaxSide) return win::E_INVALIDARG;
    try {
      // The exception is caught here so that a failed allocation becomes a result code; the sizes
      // are changed only after it succeeds.
      pixels_.assign(static_cast<size_t>(width) * height, argb);
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
    width_ = width;
    height_ = height;
    opaque_.clear();
    return win::S_OK;
  }
  HRESULT get_Width(LONG* width) override {
    if (!width) return win::E_POINTER;
    *width = width_;
    return win::S_OK;
  }
  HRESULT get_Height(LONG* height) override {
    if (!height) return win::E_POINTER;
    *height = height_;
    return win::S_OK;
  }
  HRESULT FillRect(LONG left, LONG top, LONG right, LONG bottom, win::DWORD argb) override {
    if (pixels_.empty()) return win::E_UNEXPECTED;
    // After clipping, a rectangle that is reversed or wholly outside has left >= right or top >=
    // bottom, so the loops do nothing and the call still succeeds.
    left = std::max<LONG>(left, 0);
    top = std::max<LONG>(top, 0);
    right = std::min(right, width_);
    bottom = std::min(bottom, height_);
    for (LONG y = top; y < bottom; ++y)
      for (LONG x = left; x < right; ++x) pixels_[static_cast<size_t>(y) * width_ + x] = argb;
    return win::S_OK;
  }
  HRESULT SetPixel(LONG x, LONG y, win::DWORD argb) override {
    if (pixels_.empty()) return win::E_UNEXPECTED;
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return win::E_INVALIDARG;
    // Rows are stored top to bottom without gaps: in an image 100 wide, the pixel at x 5, y 2 has
    // index 205.
    pixels_[static_cast<size_t>(y) * width_ + x] = argb;
    return win::S_OK;
  }
  HRESULT GetPixel(LONG x, LONG y, win::DWORD* argb) override {
    if (!argb) return win::E_POINTER;
    if (pixels_.empty()) return win::E_UNEXPECTED;
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return win::E_INVALIDARG;
    *argb = pixels_[static_cast<size_t>(y) * width_ + x];
    return win::S_OK;
  }
  HRESULT GetEncodedBytes(win::SAFEARRAY** bytes) override {
    KEST_HOST_HOOK("Picture.GetEncodedBytes");
    if (!bytes) return win::E_POINTER;
    *bytes = nullptr;
    std::vector<uint8_t> encoded;
    HRESULT hr = Encoded(&encoded);
    // S_FALSE from an empty picture also leaves here, with the out-argument already null.
    if (hr != win::S_OK) return hr;
    *bytes = detail::MakeByteArray(encoded);
    return *bytes ? win::S_OK : win::E_OUTOFMEMORY;
  }
  HRESULT SetEncodedBytes(win::SAFEARRAY* bytes) override {
    if (!bytes) {
      Clear();
      return win::S_OK;
    }
    std::vector<uint8_t> data;
    HRESULT hr = detail::ReadByteArray(bytes, &data);
    if (win::FAILED(hr)) return hr;
    return Take(std::move(data));
  }
  HRESULT SaveToFile(win::LPCOLESTR path) override {
    KEST_HOST_HOOK("Picture.SaveToFile");
    if (!path || !*path) return win::E_INVALIDARG;
    std::vector<uint8_t> encoded;
    HRESULT hr = Encoded(&encoded);
    // S_FALSE counts as a success code, so FAILED would let it through and an empty file would be
    // written.
    if (hr == win::S_FALSE) return win::E_UNEXPECTED;
    if (win::FAILED(hr)) return hr;
    return detail::WriteWholeFile(path, encoded.data(), encoded.size());
  }
  HRESULT LoadFromFile(win::LPCOLESTR path) override {
    KEST_HOST_HOOK("Picture.LoadFromFile");
    if (!path || !*path) return win::E_INVALIDARG;
    std::vector<uint8_t> data;
    HRESULT hr = detail::ReadWholeFile(path, &data);
    if (win::FAILED(hr)) return hr;
    return Take(std::move(data));
  }

 private:
  void Clear() {
    pixels_.clear();
    opaque_.clear();
    width_ = height_ = 0;
  }
  // Decodes into locals first, so a PNG that fails to decode leaves the current picture as it was.
  // Data with a PNG signature is never kept as opaque bytes, even when it is broken. Empty data is
  // not PNG and leaves the picture empty.
  HRESULT Take(std::vector<uint8_t> data) {
    if (IsPng(data)) {
      LONG w = 0, h = 0;
      std::vector<uint32_t> pixels;
      HRESULT hr = DecodePng(data, &w, &h, &pixels);
      if (win::FAILED(hr)) return hr;
      // Clear zeroes the sizes as well, so it has to run before the new ones are stored.
      Clear();
      pixels_ = std::move(pixels);
      width_ = w;
      height_ = h;
      return win::S_OK;
    }
    Clear();
    opaque_ = std::move(data);
    return win::S_OK;
  }
  // S_FALSE when there is nothing to encode.
  HRESULT Encoded(std::vector<uint8_t>* out) {
    // Kept bytes are copied out, so the caller's vector is independent of the picture.
    if (!opaque_.empty()) {
      *out = opaque_;
      return win::S_OK;
    }
    if (pixels_.empty()) return win::S_FALSE;
    return EncodePng(width_, height_, pixels_, out);
  }

  LONG width_ = 0, height_ = 0;
  std::vector<uint32_t> pixels_;
  std::vector<uint8_t> opaque_;  // encoded bytes of a format other than PNG
};

}  // namespace

KEST_HOST_CLASS(CLSID_HostPicture, HostPicture)

}  // namespace host
