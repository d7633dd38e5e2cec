// The image exporter and the thumbnail maker's format conversion: what they write are real PNG
// files that a decoder reads back with the pixels drawn or converted, and what cannot be done
// leaves no file behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "host/gdi/Gdi.h"
#include "host/imaging/ImageExporter.h"
#include "host/imaging/ThumbnailConversion.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/picture/Picture.h"
#include "platform/com.h"
#include "tests/support/Pictures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using kest::test::LoadPng;
using kest::test::Pixel;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::kJpeg;
namespace fs = std::filesystem;

// A failed creation is recorded with EXPECT, because the ASSERT macros return without a value and
// cannot be used in a function that returns one.
ComPtr<host::IEnvelope> Envelope(double xmin, double ymin, double xmax, double ymax) {
  ComPtr<host::IEnvelope> e;
  EXPECT_EQ(CoCreate(host::CLSID_Envelope, &e), S_OK);
  e->PutCoords(xmin, ymin, xmax, ymax);
  return e;
}

// Compares alpha, red, green and blue separately, since one tolerance on the whole number would
// let only the lowest byte vary. With tolerance 8, 0xFFFE0300 is near 0xFFFF0000: the channels
// differ by 0, 1, 3 and 0.
bool Near(DWORD argb, DWORD expected, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    int a = static_cast<int>((argb >> shift) & 0xFF), b = static_cast<int>((expected >> shift) & 0xFF);
    if (a - b > tolerance || b - a > tolerance) return false;
  }
  return true;
}

void SetBool(host::IPropertySet* set, const char16_t* name, bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, so a C++ bool must be translated and not just cast.
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  ASSERT_EQ(set->SetProperty(name, v), S_OK);
}

TEST(ImageExporter, WritesTheCanvasDrawnIntoItsContextAsAPngOfThePixelBounds) {
  TempDir dir;
  const int64_t gdiBefore = host::LiveGdiObjectCount();
  ComPtr<host::IImageExporter> exporter;
  ASSERT_EQ(CoCreate(host::CLSID_ImageExporter, &exporter), S_OK);
  // Bounds from (0, 0) to (20, 10) make an image 20 pixels wide and 10 high.
  ASSERT_EQ(exporter->put_PixelBounds(Envelope(0, 0, 20, 10).get()), S_OK);
  const fs::path file = dir / "out.png";
  ASSERT_EQ(exporter->put_ExportFileName(U16(file).c_str()), S_OK);
  host::HDC dc = nullptr;
  ASSERT_EQ(exporter->StartExporting(&dc), S_OK);
  ASSERT_NE(dc, nullptr);
  // Fills columns 0 to 4 over the full height. The checks at (4, 9) and (5, 0) sit on either side
  // of its exclusive right edge.
  host::RECT r{0, 0, 5, 10};
  host::FillRect(dc, &r, reinterpret_cast<host::HBRUSH>(host::GetStockObject(host::BLACK_BRUSH)));
  // The last pixel of the last row shows that the canvas reaches its full size.
  host::SetPixel(dc, 19, 9, host::RGB(0x12, 0x34, 0x56));
  ASSERT_EQ(exporter->FinishExporting(), S_OK);
  EXPECT_EQ(host::LiveGdiObjectCount(), gdiBefore);  // canvas and context are freed

  auto png = LoadPng(file);
  ASSERT_TRUE(png);
  LONG w = 0, h = 0;
  png->get_Width(&w);
  png->get_Height(&h);
  EXPECT_EQ(w, 20);
  EXPECT_EQ(h, 10);
  EXPECT_EQ(Pixel(png.get(), 4, 9), 0xFF000000u);
  EXPECT_EQ(Pixel(png.get(), 5, 0), 0xFFFFFFFFu);  // the canvas starts white
  // Drawing takes a COLORREF, with red in the low byte, while the picture is read as ARGB. The
  // same colour comes back as 0xFF123456, opaque.
  EXPECT_EQ(Pixel(png.get(), 19, 9), 0xFF123456u);
  // The first finish ended the export, so a second one without a new start is a call out of order.
  EXPECT_EQ(exporter->FinishExporting(), E_UNEXPECTED);
}

TEST(ImageExporter, RefusesToStartWithoutBoundsOrNameAndUnusableBounds) {
  ComPtr<host::IImageExporter> exporter;
  ASSERT_EQ(CoCreate(host::CLSID_ImageExporter, &exporter), S_OK);
  // Starts as a non-null dummy, so the check below shows that a failed start clears the pointer.
  host::HDC dc = reinterpret_cast<host::HDC>(1);
  EXPECT_EQ(exporter->StartExporting(&dc), E_UNEXPECTED);
  EXPECT_EQ(dc, nullptr);
  ComPtr<host::IEnvelope> empty;
  ASSERT_EQ(CoCreate(host::CLSID_Envelope, &empty), S_OK);
  // An envelope fresh from creation has no coordinates yet and counts as empty.
  EXPECT_EQ(exporter->put_PixelBounds(empty.get()), E_INVALIDARG);
  // A width of 0.2 does not amount to a pixel, and the next line tries the other extreme, 1e9.
  EXPECT_EQ(exporter->put_PixelBounds(Envelope(0, 0, 0.2, 5).get()), E_INVALIDARG);
  EXPECT_EQ(exporter->put_PixelBounds(Envelope(0, 0, 1e9, 5).get()), E_INVALIDARG);
  EXPECT_EQ(exporter->put_PixelBounds(nullptr), E_POINTER);
  // With good bounds in place, the missing file name is the one reason left for the start to fail.
  ASSERT_EQ(exporter->put_PixelBounds(Envelope(0, 0, 3, 3).get()), S_OK);
  EXPECT_EQ(exporter->StartExporting(&dc), E_UNEXPECTED);  // still no file name
}

TEST(ImageExporter, AFailedWriteIsReturnedAndLeavesNoFile) {
  TempDir dir;
  ComPtr<host::IImageExporter> exporter;
  ASSERT_EQ(CoCreate(host::CLSID_ImageExporter, &exporter), S_OK);
  ASSERT_EQ(exporter->put_PixelBounds(Envelope(0, 0, 4, 4).get()), S_OK);
  // The folder "missing" is not created, so the file cannot be written.
  const fs::path file = dir / "missing" / "out.png";
  ASSERT_EQ(exporter->put_ExportFileName(U16(file).c_str()), S_OK);
  host::HDC dc = nullptr;
  // Starting succeeds all the same: a bad path comes to light when the export is finished, so
  // callers must check that result too.
  ASSERT_EQ(exporter->StartExporting(&dc), S_OK);
  EXPECT_TRUE(FAILED(exporter->FinishExporting()));
  EXPECT_FALSE(fs::exists(file));
}

struct Conversion {
  ComPtr<host::IThumbnailConversion> converter;
  // EXPECT again, as the ASSERT macros cannot be used in a constructor.
  Conversion() { EXPECT_EQ(CoCreate(host::CLSID_ThumbnailConversion, &converter), S_OK); }
};

TEST(ThumbnailConversion, TurnsJpegDataIntoAPngUnderTheSameBaseName) {
  TempDir dir;
  const fs::path jpg = dir / "thumbnail.jpg";
  // Built from iterators and not from a C string, so zero bytes in the data do not cut it short.
  kest::test::WriteFile(jpg, std::string(kJpeg.begin(), kJpeg.end()));
  Conversion c;
  ComPtr<host::IPropertySet> options;
  ASSERT_EQ(CoCreate(host::CLSID_PropertySet, &options), S_OK);
  SetBool(options.get(), u"DeleteTempFile", false);
  ComPtr<IUnknown> result;
  ASSERT_EQ(c.converter->ConvertImageFormat(U16(jpg).c_str(), u"PNG", options.get(), result.put()), S_OK);

  auto png = LoadPng(dir / "thumbnail.png");
  ASSERT_TRUE(png);
  LONG w = 0, h = 0;
  png->get_Width(&w);
  png->get_Height(&h);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 8);
  // JPEG is lossy, so red and blue are matched within 8 per channel. The size above can be checked
  // exactly.
  EXPECT_TRUE(Near(Pixel(png.get(), 1, 1), 0xFFFF0000u, 8)) << std::hex << Pixel(png.get(), 1, 1);
  EXPECT_TRUE(Near(Pixel(png.get(), 14, 6), 0xFF0000FFu, 8)) << std::hex << Pixel(png.get(), 14, 6);
  EXPECT_TRUE(fs::exists(jpg));  // "DeleteTempFile" false keeps the source
  // The picture handed back holds the same image.
  auto picture = result.As<host::IHostPicture>();
  ASSERT_TRUE(picture);
  picture->get_Width(&w);
  EXPECT_EQ(w, 16);
}

TEST(ThumbnailConversion, DeletesTheSourceWhenAskedAndFlattensTransparencyWhenAlphaIsNotKept) {
  TempDir dir;
  // A 2 x 1 PNG under a ".img" name: one opaque red pixel, one fully transparent one.
  ComPtr<host::IHostPicture> source;
  ASSERT_EQ(CoCreate(host::CLSID_HostPicture, &source), S_OK);
  ASSERT_EQ(source->Create(2, 1, 0xFFFF0000), S_OK);
  // Alpha 0 makes this pixel fully transparent, and its colour bytes are black, so flattening that
  // merely set alpha to opaque would show up as black.
  ASSERT_EQ(source->SetPixel(1, 0, 0x00000000), S_OK);
  const fs::path img = dir / "picture.img";
  ASSERT_EQ(source->SaveToFile(U16(img).c_str()), S_OK);

  Conversion c;
  ComPtr<host::IPropertySet> options;
  ASSERT_EQ(CoCreate(host::CLSID_PropertySet, &options), S_OK);
  SetBool(options.get(), u"DeleteTempFile", true);
  SetBool(options.get(), u"PreserveAlphaForPNG", false);
  // The format name is accepted in lower case here and in upper case elsewhere, and a caller with
  // no use for the picture may pass null for it.
  ASSERT_EQ(c.converter->ConvertImageFormat(U16(img).c_str(), u"png", options.get(), nullptr), S_OK);
  EXPECT_FALSE(fs::exists(img));
  auto png = LoadPng(dir / "picture.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(Pixel(png.get(), 0, 0), 0xFFFF0000u);
  // Transparency is flattened onto white, while the opaque red pixel keeps its value.
  EXPECT_EQ(Pixel(png.get(), 1, 0), 0xFFFFFFFFu);

  // Kept alpha stays transparent.
  ASSERT_EQ(source->SaveToFile(U16(img).c_str()), S_OK);
  // The source was saved again because the first conversion deleted it. With no options at all,
  // alpha is kept.
  ASSERT_EQ(c.converter->ConvertImageFormat(U16(img).c_str(), u"PNG", nullptr, nullptr), S_OK);
  png = LoadPng(dir / "picture.png");
  ASSERT_TRUE(png);
  // Shifting by 24 leaves the alpha byte alone, as the colour of a fully transparent pixel has no
  // visible meaning.
  EXPECT_EQ(Pixel(png.get(), 1, 0) >> 24, 0u);
}

TEST(ThumbnailConversion, RefusesWhatItCannotConvertAndWritesNothing) {
  TempDir dir;
  const fs::path text = dir / "notes.jpg";
  kest::test::WriteFile(text, "not an image");
  const fs::path truncated = dir / "cut.jpg";
  // The first 40 bytes are a genuine JPEG start, so this input fails for being incomplete and not
  // for being of another kind.
  kest::test::WriteFile(truncated, std::string(kJpeg.begin(), kJpeg.begin() + 40));
  Conversion c;
  struct Case {
    const char* what;
    std::u16string path;
    const char16_t* format;
  } cases[] = {
      {"text data", U16(text), u"PNG"},
      {"a cut JPEG", U16(truncated), u"PNG"},
      {"another format", U16(text), u"GIF"},
      {"an empty path", u"", u"PNG"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(c.converter->ConvertImageFormat(k.path.c_str(), k.format, nullptr, nullptr), E_INVALIDARG);
  }
  // These are the names a conversion would have given its output, so their absence shows that no
  // partial file was left.
  EXPECT_FALSE(fs::exists(dir / "notes.png"));
  EXPECT_FALSE(fs::exists(dir / "cut.png"));
  // A source that does not exist has its own error code, which lets a caller tell it from data
  // that cannot be converted.
  EXPECT_EQ(c.converter->ConvertImageFormat(U16(dir / "absent.jpg").c_str(), u"PNG", nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
