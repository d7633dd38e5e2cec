#include "host/imaging/Codecs.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>

namespace host::imaging {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// libjpeg reports fatal errors through error_exit, which would end the process by default;
// ours jumps back to the decoder instead.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void JpegErrorExit(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(error->jump, 1);
}

void JpegSilence(j_common_ptr, int) {}
void JpegNoOutput(j_common_ptr) {}

// Everything between setjmp and a longjmp is plain C data: no destructor is skipped. The rows
// go into a buffer the caller sized from the header, through a plain pointer.
struct JpegDecodeState {
  jpeg_decompress_struct info;
  JpegError error;
};

// Step 1: the header. Returns false when the data is no JPEG.
bool JpegReadHeader(JpegDecodeState* s, const uint8_t* bytes, size_t size, uint32_t* width, uint32_t* height) {
  s->info.err = jpeg_std_error(&s->error.manager);
  s->error.manager.error_exit = JpegErrorExit;
  s->error.manager.emit_message = JpegSilence;
  s->error.manager.output_message = JpegNoOutput;
  if (setjmp(s->error.jump)) {
    jpeg_destroy_decompress(&s->info);
    return false;
  }
  jpeg_create_decompress(&s->info);
  jpeg_mem_src(&s->info, bytes, static_cast<unsigned long>(size));
  if (jpeg_read_header(&s->info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&s->info);
    return false;
  }
  s->info.out_color_space = JCS_RGB;
  *width = s->info.image_width;
  *height = s->info.image_height;
  return true;
}

// Step 2: the pixels, as RGB rows into rgb (width * height * 3 bytes, the header's size). Always destroys the
// decompressor.
bool JpegReadPixels(JpegDecodeState* s, uint32_t width, uint32_t height, uint8_t* rgb) {
  if (setjmp(s->error.jump)) {
    jpeg_destroy_decompress(&s->info);
    return false;
  }
  jpeg_start_decompress(&s->info);
  if (s->info.output_components != 3 || s->info.output_width != width || s->info.output_height != height) {
    jpeg_destroy_decompress(&s->info);
    return false;
  }
  const size_t stride = static_cast<size_t>(s->info.output_width) * 3;
  while (s->info.output_scanline < s->info.output_height) {
    JSAMPROW row = rgb + static_cast<size_t>(s->info.output_scanline) * stride;
    if (jpeg_read_scanlines(&s->info, &row, 1) != 1) {
      jpeg_destroy_decompress(&s->info);
      return false;
    }
  }
  jpeg_finish_decompress(&s->info);
  jpeg_destroy_decompress(&s->info);
  return true;
}

}  // namespace

bool IsPngData(const uint8_t* bytes, size_t size) {
  return bytes && size >= sizeof kPngSignature && std::memcmp(bytes, kPngSignature, sizeof kPngSignature) == 0;
}

bool IsJpegData(const uint8_t* bytes, size_t size) {
  return bytes && size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

win::HRESULT EncodePng(const RgbaImage& image, bool withAlpha, std::vector<uint8_t>* png) {
  png->clear();
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
    return win::E_INVALIDARG;
  png_image out;
  std::memset(&out, 0, sizeof out);
  out.version = PNG_IMAGE_VERSION;
  out.width = image.width;
  out.height = image.height;
  out.format = withAlpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // The simplified writer takes the buffer in the output format.
  std::vector<uint8_t> rgb;
  const uint8_t* buffer = image.rgba.data();
  if (!withAlpha) {
    rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    for (size_t i = 0, n = static_cast<size_t>(image.width) * image.height; i < n; ++i)
      std::memcpy(&rgb[3 * i], &image.rgba[4 * i], 3);
    buffer = rgb.data();
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(out, size, 0, buffer, 0, nullptr)) {
    png_image_free(&out);
    return win::E_FAIL;
  }
  png->resize(size);
  if (!png_image_write_to_memory(&out, png->data(), &size, 0, buffer, 0, nullptr)) {
    png_image_free(&out);
    png->clear();
    return win::E_FAIL;
  }
  png->resize(size);
  return win::S_OK;
}

win::HRESULT DecodePng(const uint8_t* bytes, size_t size, RgbaImage* image) {
  *image = RgbaImage();
  if (!IsPngData(bytes, size)) return win::E_INVALIDARG;
  png_image in;
  std::memset(&in, 0, sizeof in);
  in.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&in, bytes, size)) return win::E_INVALIDARG;
  if (in.width < 1 || in.height < 1 || in.width > kMaxImageSide || in.height > kMaxImageSide) {
    png_image_free(&in);
    return win::E_INVALIDARG;
  }
  in.format = PNG_FORMAT_RGBA;
  image->rgba.resize(PNG_IMAGE_SIZE(in));
  if (!png_image_finish_read(&in, nullptr, image->rgba.data(), 0, nullptr)) {
    png_image_free(&in);
    *image = RgbaImage();
    return win::E_INVALIDARG;
  }
  image->width = in.width;
  image->height = in.height;
  return win::S_OK;
}

win::HRESULT DecodeJpeg(const uint8_t* bytes, size_t size, RgbaImage* image) {
  *image = RgbaImage();
  if (!IsJpegData(bytes, size)) return win::E_INVALIDARG;
  JpegDecodeState state;
  std::memset(&state, 0, sizeof state);
  uint32_t width = 0, height = 0;
  if (!JpegReadHeader(&state, bytes, size, &width, &height)) return win::E_INVALIDARG;
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
    jpeg_destroy_decompress(&state.info);
    return win::E_INVALIDARG;
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  if (!JpegReadPixels(&state, width, height, rgb.data())) return win::E_INVALIDARG;
  image->width = width;
  image->height = height;
  image->rgba.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
    std::memcpy(&image->rgba[4 * i], &rgb[3 * i], 3);
    image->rgba[4 * i + 3] = 0xFF;
  }
  return win::S_OK;
}

}  // namespace host::imaging
