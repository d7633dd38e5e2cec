#pragma once

// PNG and JPEG coding for the imaging stand-ins (internal to the host library). Images are
// 8-bit RGBA, rows from the top.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hresult.h"

namespace host::imaging {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// Images larger than this in either direction are refused when decoding.
inline constexpr uint32_t kMaxImageSide = 16384;

bool IsPngData(const uint8_t* bytes, size_t size);
bool IsJpegData(const uint8_t* bytes, size_t size);

// PNG of the image: RGBA with withAlpha, else RGB (alpha dropped). E_INVALIDARG for an empty
// or inconsistent image, E_FAIL when encoding fails.
win::HRESULT EncodePng(const RgbaImage& image, bool withAlpha, std::vector<uint8_t>* png);
// E_INVALIDARG for data that does not decode or is too large.
win::HRESULT DecodePng(const uint8_t* bytes, size_t size, RgbaImage* image);
win::HRESULT DecodeJpeg(const uint8_t* bytes, size_t size, RgbaImage* image);

}  // namespace host::imaging
