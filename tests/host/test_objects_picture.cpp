// The host picture: what it encodes is a PNG that libpng itself reads back pixel for pixel,
// and what it decodes is bounded.

#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <vector>

#include "host/objects/picture/Picture.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using kest::test::TempDir;

ComPtr<host::IHostPicture> NewPicture() {
  ComPtr<host::IHostPicture> picture;
  EXPECT_EQ(CoCreate(host::CLSID_HostPicture, &picture), S_OK);
  return picture;
}

// Reads a PNG file with libpng directly; RGBA bytes.
bool ReadPng(const std::string& path, png_uint_32* width, png_uint_32* height, std::vector<uint8_t>* rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGBA;
  rgba->resize(PNG_IMAGE_SIZE(image));
  bool ok = png_image_finish_read(&image, nullptr, rgba->data(), 0, nullptr) != 0;
  *width = image.width;
  *height = image.height;
  png_image_free(&image);
  return ok;
}

SAFEARRAY* Bytes(const std::vector<uint8_t>& bytes) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(array);
  return array;
}

TEST(HostPicture, SavesAPngThatLibpngReadsBackPixelForPixel) {
  TempDir dir;
  auto picture = NewPicture();
  // A 200 x 133 canvas: black frame, white inside, a half-transparent red square.
  ASSERT_EQ(picture->Create(200, 133, 0xFF000000), S_OK);
  ASSERT_EQ(picture->FillRect(1, 1, 199, 132, 0xFFFFFFFF), S_OK);
  ASSERT_EQ(picture->FillRect(75, 51, 125, 81, 0x80FF0000), S_OK);
  ASSERT_EQ(picture->SetPixel(199, 132, 0xFF00FF00), S_OK);
  std::u16string path = kest::test::U16(dir / "thumbnail.png");
  ASSERT_EQ(picture->SaveToFile(path.c_str()), S_OK);

  png_uint_32 width = 0, height = 0;
  std::vector<uint8_t> rgba;
  ASSERT_TRUE(ReadPng((dir / "thumbnail.png").string(), &width, &height, &rgba));
  ASSERT_EQ(width, 200u);
  ASSERT_EQ(height, 133u);
  auto at = [&](int x, int y) {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(at(1, 1), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(at(100, 66), (std::vector<int>{255, 0, 0, 128}));
  EXPECT_EQ(at(125, 66), (std::vector<int>{255, 255, 255, 255}));  // right edge exclusive
  EXPECT_EQ(at(199, 132), (std::vector<int>{0, 255, 0, 255}));

  // And our own reading gives the same pixels.
  auto back = NewPicture();
  ASSERT_EQ(back->LoadFromFile(path.c_str()), S_OK);
  DWORD argb = 0;
  back->GetPixel(100, 66, &argb);
  EXPECT_EQ(argb, 0x80FF0000u);
  LONG w = 0;
  back->get_Width(&w);
  EXPECT_EQ(w, 200);
}

TEST(HostPicture, EncodedBytesAreThePngOrWhatWasGiven) {
  auto picture = NewPicture();
  SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
  EXPECT_EQ(picture->GetEncodedBytes(&none), S_FALSE);  // an empty picture has none
  EXPECT_EQ(none, nullptr);

  // Bytes of another format are kept and handed back unchanged.
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 3};
  SAFEARRAY* in = Bytes(jpeg);
  ASSERT_EQ(picture->SetEncodedBytes(in), S_OK);
  SafeArrayDestroy(in);
  SAFEARRAY* out = nullptr;
  ASSERT_EQ(picture->GetEncodedBytes(&out), S_OK);
  void* data = nullptr;
  SafeArrayAccessData(out, &data);
  EXPECT_EQ(std::memcmp(data, jpeg.data(), jpeg.size()), 0);
  SafeArrayUnaccessData(out);
  SafeArrayDestroy(out);

  // A PNG's bytes start with the PNG signature.
  picture->Create(3, 3, 0xFF112233);
  ASSERT_EQ(picture->GetEncodedBytes(&out), S_OK);
  SafeArrayAccessData(out, &data);
  EXPECT_EQ(std::memcmp(data, "\x89PNG\r\n\x1A\n", 8), 0);
  SafeArrayUnaccessData(out);
  SafeArrayDestroy(out);
}

TEST(HostPicture, RefusesImagesBeyondTheSizeLimitAndBrokenPngData) {
  // A valid PNG wider than the limit, made by libpng: one row of 20000 pixels.
  std::vector<uint8_t> row(20000 * 4, 0x7F);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = 20000;
  image.height = 1;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, row.data(), 0, nullptr));
  std::vector<uint8_t> wide(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, wide.data(), &size, 0, row.data(), 0, nullptr));
  wide.resize(size);

  auto picture = NewPicture();
  SAFEARRAY* in = Bytes(wide);
  EXPECT_EQ(picture->SetEncodedBytes(in), E_INVALIDARG);
  SafeArrayDestroy(in);

  std::vector<uint8_t> truncated(wide.begin(), wide.begin() + 40);
  in = Bytes(truncated);
  EXPECT_EQ(picture->SetEncodedBytes(in), E_INVALIDARG);
  SafeArrayDestroy(in);
  EXPECT_EQ(picture->Create(0, 10, 0), E_INVALIDARG);
  EXPECT_EQ(picture->Create(host::kPictureMaxSide + 1, 1, 0), E_INVALIDARG);
}

}  // namespace
