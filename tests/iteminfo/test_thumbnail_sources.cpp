// The thumbnail: a bitmap is composed on the 200 x 133 canvas (frame, centre, transparent
// colour), a picture's bytes are saved as PNG data whatever they were, and the record's sources
// are taken in their order.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/gdi/Gdi.h"
#include "host/imaging/ImageExporter.h"
#include "host/imaging/ThumbnailConversion.h"
#include "host/objects/Hooks.h"
#include "host/objects/picture/Picture.h"
#include "host/objects/streams/Streams.h"
#include "iteminfo/PackageItemInfo.h"
#include "iteminfo/Thumbnail.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/Pictures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using kest::test::LoadPng;
using kest::test::PictureOfBytes;
using kest::test::Pixel;
using kest::test::SolidPicture;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::kJpeg;
namespace fs = std::filesystem;

// Pure green serves as the transparent colour in the bitmaps below. Composing takes that colour
// from the bitmap's pixel at (2, 2), so a test has to put it there for it to take effect.
constexpr host::COLORREF kKey = host::RGB(0, 255, 0);
constexpr DWORD kBlack = 0xFF000000u, kWhite = 0xFFFFFFFFu;

// Converts a COLORREF, which has red in its lowest byte, to the opaque ARGB value that Pixel
// returns. RGB(200, 0, 0) is 0x000000C8 and becomes 0xFFC80000.
DWORD Argb(host::COLORREF c) {
  return 0xFF000000u | (DWORD{host::GetRValue(c)} << 16) | (DWORD{host::GetGValue(c)} << 8) | host::GetBValue(c);
}

// Builds a 32-bit bitmap from a colour function, rows from the top down. The fourth byte of a
// pixel stays 0 from the vector's initialisation. The caller owns the handle; the tests here pass
// it on to SetThumbnailBitmap, which takes it over.
host::HBITMAP MakeBitmap(int width, int height, const std::function<host::COLORREF(int, int)>& colour) {
  std::vector<uint8_t> bits(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      host::COLORREF c = colour(x, y);
      // Four bytes per pixel and no padding between rows: in a bitmap 50 wide, pixel (2, 2) starts
      // at byte (2 * 50 + 2) * 4 = 408. The bytes are stored blue, green, red.
      uint8_t* p = &bits[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = host::GetBValue(c);
      p[1] = host::GetGValue(c);
      p[2] = host::GetRValue(c);
    }
  return host::CreateBitmap(width, height, 1, 32, bits.data());
}

void ExpectSize(host::IHostPicture* picture, LONG width, LONG height) {
  LONG w = 0, h = 0;
  picture->get_Width(&w);
  picture->get_Height(&h);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
}

// Copies the picture's encoded data out of a SAFEARRAY that this function must destroy. The
// element count of the first bound is taken as the number of bytes, which requires a
// one-dimensional byte array.
std::vector<uint8_t> EncodedBytes(host::IHostPicture* picture) {
  SAFEARRAY* array = nullptr;
  EXPECT_EQ(picture->GetEncodedBytes(&array), S_OK);
  std::vector<uint8_t> bytes;
  if (!array) return bytes;
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + array->rgsabound[0].cElements);
  // Must come before the destroy call, which fails while the array's data is still locked.
  SafeArrayUnaccessData(array);
  SafeArrayDestroy(array);
  return bytes;
}

// Looks at the folder itself, not at its subfolders, and matches the extension .jpg in lower case.
bool HasJpgFile(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".jpg") return true;
  return false;
}

TEST(ComposeThumbnail, DrawsA50By30BitmapCentredInsideTheFrameLeavingOutItsKeyColour) {
  TempDir dir;
  // Red, with the key colour at (2, 2) and down the column x = 10.
  const host::COLORREF red = host::RGB(200, 0, 0);
  kest::PackageItemInfo info;
  // On the 200 x 133 canvas the bitmap starts at x = (200 - 50) / 2 = 75 and y = (133 - 30) / 2 =
  // 51, rounded down. Its last pixel is therefore at (124, 80).
  info.SetThumbnailBitmap(MakeBitmap(50, 30, [&](int x, int y) { return (x == 10 || (x == 2 && y == 2)) ? kKey : red; }));
  // Taken after the record has its bitmap, so an equal count later means that composing released
  // what it created and did not free the record's handle.
  const int64_t gdi = host::LiveGdiObjectCount();
  const fs::path file = dir / "thumbnail.png";
  ASSERT_EQ(kest::ComposeThumbnail(info, host::FileSystemPath(U16(file))), S_OK);
  EXPECT_EQ(host::LiveGdiObjectCount(), gdi);  // nothing leaked, the record's bitmap kept
  ASSERT_NE(info.thumbnailBitmap, nullptr);

  auto png = LoadPng(file);
  ASSERT_TRUE(png);
  ExpectSize(png.get(), 200, 133);
  // The probes sit on both sides of each edge, so a shift by one pixel fails. With the origin at
  // (75, 51), key pixel (2, 2) falls on (77, 53) and key column 10 on x = 85, where the white
  // canvas must show.
  struct Probe {
    LONG x, y;
    DWORD expected;
    const char* what;
  } probes[] = {
      {0, 0, kBlack, "frame, top left"},      {199, 132, kBlack, "frame, bottom right"},
      {100, 0, kBlack, "frame, top"},         {0, 66, kBlack, "frame, left"},
      {1, 1, kWhite, "inside, top left"},     {198, 131, kWhite, "inside, bottom right"},
      {74, 51, kWhite, "left of the bitmap"}, {75, 50, kWhite, "above the bitmap"},
      {75, 51, Argb(red), "bitmap origin at (75, 51)"},
      {124, 80, Argb(red), "bitmap's last pixel"},
      {125, 80, kWhite, "right of the bitmap"}, {124, 81, kWhite, "below the bitmap"},
      {77, 53, kWhite, "key pixel (2, 2) left out"},
      {85, 60, kWhite, "key column left out"},
      {84, 60, Argb(red), "next to the key column"},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(Pixel(png.get(), p.x, p.y), p.expected) << std::hex << Pixel(png.get(), p.x, p.y);
  }
}

TEST(ComposeThumbnail, ALargeBitmapIsCroppedToItsTopLeftAndCoversTheFrame) {
  TempDir dir;
  // Gives neighbouring pixels different colours, so a shifted or scaled image is noticed. The blue
  // part of 77 keeps ordinary pixels from matching the key colour, whose blue is 0.
  auto colour = [](int x, int y) {
    if (x == 2 && y == 2) return kKey;
    if (x == 0 && y == 5) return kKey;  // leaves the frame showing
    return host::RGB(static_cast<uint8_t>(x % 251), static_cast<uint8_t>(y % 251), 77);
  };
  kest::PackageItemInfo info;
  // Larger than the canvas in both directions. The drawing origin stays at (0, 0) instead of going
  // negative, so the top left part is kept and not the middle.
  info.SetThumbnailBitmap(MakeBitmap(400, 300, colour));
  const fs::path file = dir / "thumbnail.png";
  ASSERT_EQ(kest::ComposeThumbnail(info, host::FileSystemPath(U16(file))), S_OK);
  auto png = LoadPng(file);
  ASSERT_TRUE(png);
  ExpectSize(png.get(), 200, 133);
  // Three of these points lie on the canvas border, where the bitmap's own colour must have
  // replaced the black frame.
  for (auto [x, y] : {std::pair{0, 0}, {199, 132}, {150, 100}, {199, 0}, {3, 2}}) {
    SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
    EXPECT_EQ(Pixel(png.get(), x, y), Argb(colour(x, y)));
  }
  // Transparent pixels show what was drawn before the bitmap: white canvas at (2, 2) inside the
  // frame, and the black frame itself at (0, 5).
  EXPECT_EQ(Pixel(png.get(), 2, 2), kWhite);
  EXPECT_EQ(Pixel(png.get(), 0, 5), kBlack);
}

TEST(ComposeThumbnail, ABitmapWithoutAPixelAtTwoTwoHasNoTransparentColour) {
  TempDir dir;
  kest::PackageItemInfo info;
  // Two pixels in one row have no position (2, 2), so no colour is left out and the green must be
  // drawn. The origin is (200 - 2) / 2 = 99 and (133 - 1) / 2 = 66, which puts the pixels at x =
  // 99 and 100.
  info.SetThumbnailBitmap(MakeBitmap(2, 1, [](int, int) { return kKey; }));
  const fs::path file = dir / "thumbnail.png";
  ASSERT_EQ(kest::ComposeThumbnail(info, host::FileSystemPath(U16(file))), S_OK);
  auto png = LoadPng(file);
  ASSERT_TRUE(png);
  EXPECT_EQ(Pixel(png.get(), 99, 66), Argb(kKey));
  EXPECT_EQ(Pixel(png.get(), 100, 66), Argb(kKey));
  EXPECT_EQ(Pixel(png.get(), 101, 66), kWhite);
}

TEST(ComposeThumbnail, WritesNothingWithoutABitmapOrWhenTheExporterFails) {
  TempDir dir;
  const fs::path file = dir / "thumbnail.png";
  const host::FileSystemPath path(U16(file));
  kest::PackageItemInfo none;
  // A record without a bitmap is not an error: S_FALSE says there was nothing to compose.
  EXPECT_EQ(kest::ComposeThumbnail(none, path), S_FALSE);
  EXPECT_FALSE(fs::exists(file));

  kest::PackageItemInfo info;
  info.SetThumbnailBitmap(MakeBitmap(4, 4, [](int, int) { return host::RGB(1, 2, 3); }));
  const int64_t gdi = host::LiveGdiObjectCount();
  // If the exporter or the envelope cannot be created, the result is E_FAIL and not the creation
  // error. Errors from starting or finishing the export come back unchanged.
  struct Case {
    const char* what;
    std::function<void()> arm;
    HRESULT expected;
  } cases[] = {
      {"no exporter", [] { hooks::FailClassCreation(host::CLSID_ImageExporter, REGDB_E_CLASSNOTREG); }, E_FAIL},
      {"no envelope", [] { hooks::FailClassCreation(host::CLSID_Envelope, REGDB_E_CLASSNOTREG); }, E_FAIL},
      {"the export does not start", [] { host::hooks::FailNthCall("ImageExporter.StartExporting", 1, E_ACCESSDENIED); },
       E_ACCESSDENIED},
      {"the canvas is not written", [] { host::hooks::FailNthCall("ImageExporter.FinishExporting", 1, STG_E_MEDIUMFULL); },
       STG_E_MEDIUMFULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arm();
    EXPECT_EQ(kest::ComposeThumbnail(info, path), c.expected);
    // Disarms the failure before the next case. The same record serves all four cases, so its
    // bitmap must survive each failed call.
    hooks::ResetAll();
    EXPECT_FALSE(fs::exists(file));
    // Drawing objects must be released on the failure paths too, not just after a successful
    // export.
    EXPECT_EQ(host::LiveGdiObjectCount(), gdi);
  }
}

TEST(SaveThumbnail, PngBytesAreWrittenOnceAsTheyAre) {
  TempDir dir;
  kest::PackageItemInfo info;
  info.picture = SolidPicture(3, 2, 0xFF102030);
  const fs::path file = dir / "thumbnail.png";
  ASSERT_EQ(kest::SaveThumbnail(info, host::FileSystemPath(U16(file))), S_OK);
  std::vector<uint8_t> expected = EncodedBytes(info.picture.get());
  std::string written = kest::test::ReadFile(file);
  EXPECT_EQ(written, std::string(expected.begin(), expected.end()));
  // Bytes that are already PNG data skip the conversion, which is why the file can match them
  // exactly.
  EXPECT_EQ(host::hooks::CallCount("ThumbnailConversion.ConvertImageFormat"), 0);
}

TEST(SaveThumbnail, JpegBytesEndUpAsAPngAndLeaveNoJpgBehind) {
  TempDir dir;
  kest::PackageItemInfo info;
  info.picture = PictureOfBytes(kJpeg);
  const fs::path file = dir / "thumbnail.png";
  ASSERT_EQ(kest::SaveThumbnail(info, host::FileSystemPath(U16(file))), S_OK);
  auto png = LoadPng(file);
  ASSERT_TRUE(png) << "thumbnail.png holds no PNG data";
  // The size of the source picture is kept; this path does not place it on the 200 x 133 canvas.
  ExpectSize(png.get(), 16, 8);
  // JPEG is lossy, so the colours are tested against a threshold instead of exact values. The two
  // points lie well inside the left and right halves of the 16 pixel width, away from the edge
  // between the colours.
  DWORD left = Pixel(png.get(), 2, 3), right = Pixel(png.get(), 13, 3);
  EXPECT_GT((left >> 16) & 0xFF, 240u) << std::hex << left;   // red
  EXPECT_GT(right & 0xFF, 240u) << std::hex << right;          // blue
  EXPECT_FALSE(HasJpgFile(dir.path()));
}

TEST(SaveThumbnail, AFailedConversionLeavesNeitherJpegDataUnderThePngNameNorAJpg) {
  TempDir dir;
  kest::PackageItemInfo info;
  info.picture = PictureOfBytes(kJpeg);
  const fs::path file = dir / "thumbnail.png";
  // First failure: the converter cannot be created. Neither the target nor a .jpg may remain,
  // since JPEG data named thumbnail.png would pass for a finished thumbnail.
  hooks::FailClassCreation(host::CLSID_ThumbnailConversion, REGDB_E_CLASSNOTREG);
  EXPECT_EQ(kest::SaveThumbnail(info, host::FileSystemPath(U16(file))), REGDB_E_CLASSNOTREG);
  // Has to be cleared first, or the second part would fail at the creation again and not reach the
  // conversion call.
  hooks::ClearClassCreationFailures();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(HasJpgFile(dir.path()));

  // Second failure: the converter exists but its call fails. The same cleanup is expected and the
  // call's own error is returned.
  host::hooks::FailNthCall("ThumbnailConversion.ConvertImageFormat", 1, E_OUTOFMEMORY);
  EXPECT_EQ(kest::SaveThumbnail(info, host::FileSystemPath(U16(file))), E_OUTOFMEMORY);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(HasJpgFile(dir.path()));
}

TEST(SaveThumbnail, FailsWithoutPictureBytesOrStream) {
  TempDir dir;
  const host::FileSystemPath path(U16(dir / "thumbnail.png"));
  kest::PackageItemInfo none;
  // No picture at all is an error here, while ComposeThumbnail answers a missing bitmap with
  // S_FALSE.
  EXPECT_EQ(kest::SaveThumbnail(none, path), E_FAIL);

  kest::PackageItemInfo empty;
  ASSERT_EQ(CoCreate(host::CLSID_HostPicture, &empty.picture), S_OK);  // no pixels, no bytes
  EXPECT_EQ(kest::SaveThumbnail(empty, path), E_FAIL);

  kest::PackageItemInfo info;
  info.picture = SolidPicture(1, 1, kWhite);
  // Three steps are made to fail in the order they run: getting the bytes, creating the stream,
  // saving it. This first failure is for one call, so the next attempt gets past it.
  host::hooks::FailNthCall("Picture.GetEncodedBytes", 1, E_OUTOFMEMORY);
  EXPECT_EQ(kest::SaveThumbnail(info, path), E_OUTOFMEMORY);
  hooks::FailClassCreation(host::CLSID_MemoryBlobStream, REGDB_E_CLASSNOTREG);
  EXPECT_EQ(kest::SaveThumbnail(info, path), REGDB_E_CLASSNOTREG);
  // Removes the class failure, so that the last attempt reaches SaveToFile.
  hooks::ResetAll();
  host::hooks::FailNthCall("MemoryBlobStream.SaveToFile", 1, STG_E_ACCESSDENIED);
  EXPECT_EQ(kest::SaveThumbnail(info, path), STG_E_ACCESSDENIED);
  EXPECT_FALSE(fs::exists(dir / "thumbnail.png"));
}

TEST(ProduceThumbnail, TakesTheSourcesInTheirOrder) {
  TempDir dir;
  // A PNG file of the caller's, a bitmap and a picture, each telling itself apart by size.
  const fs::path callerFile = dir / "mine.png";
  // The widths identify the source: 7 for the caller's file, 200 for a composed bitmap, 5 for the
  // picture and 9 for a file that was already there.
  ASSERT_EQ(SolidPicture(7, 7, 0xFF0000FF)->SaveToFile(U16(callerFile).c_str()), S_OK);
  const std::string callerBytes = kest::test::ReadFile(callerFile);
  const fs::path target = dir / "out" / "thumbnail.png";
  fs::create_directories(target.parent_path());

  struct Case {
    const char* what;
    // The flags choose which sources a case offers. The first case offers file, bitmap and picture
    // together, so the file's width of 7 proves that it comes first.
    bool file, missingFile, bitmap, picture, existing;
    LONG expectedWidth;  // 0: no file
  } cases[] = {
      {"an existing file wins", true, false, true, true, false, 7},
      {"a missing file is passed over for the bitmap", false, true, true, true, false, 200},
      {"the picture without file or bitmap", false, false, false, true, false, 5},
      {"a file already at the path is not saved over", false, false, false, true, true, 9},
      {"nothing at all", false, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the result of the case before, which would otherwise count as a file already at the
    // path.
    fs::remove(target);
    if (c.existing) {
      ASSERT_EQ(SolidPicture(9, 9, kBlack)->SaveToFile(U16(target).c_str()), S_OK);
    }
    kest::PackageItemInfo info;
    if (c.file) info.SetThumbnailPath(U16(callerFile));
    // The record names a file that does not exist, so the next source has to be taken instead of
    // reporting an error.
    if (c.missingFile) info.SetThumbnailPath(U16(dir / "absent.png"));
    if (c.bitmap) info.SetThumbnailBitmap(MakeBitmap(3, 3, [](int, int) { return host::RGB(9, 9, 9); }));
    if (c.picture) info.picture = SolidPicture(5, 5, kWhite);
    // S_OK is expected even when there is no source, so the return value does not tell whether a
    // thumbnail was written.
    ASSERT_EQ(kest::ProduceThumbnail(info, host::FileSystemPath(U16(target))), S_OK);
    if (c.expectedWidth == 0) {
      EXPECT_FALSE(fs::exists(target));
      continue;
    }
    auto png = LoadPng(target);
    ASSERT_TRUE(png);
    LONG w = 0;
    png->get_Width(&w);
    EXPECT_EQ(w, c.expectedWidth);
    if (c.file) {
      EXPECT_EQ(kest::test::ReadFile(target), callerBytes);  // byte-identical copy
    }
  }
}

// Once the caller's file exists, it is the chosen source. If copying it fails, the call still
// succeeds, writes no thumbnail and does not fall back to the picture, which is set here to show
// that.
TEST(ProduceThumbnail, AFailedCopyOfTheCallersFileIsNoFailure) {
  TempDir dir;
  const fs::path callerFile = dir / "mine.png";
  kest::test::WriteFile(callerFile, "any bytes");
  kest::PackageItemInfo info;
  info.SetThumbnailPath(U16(callerFile));
  info.picture = SolidPicture(1, 1, kWhite);
  // The first CopyFileW call fails as on a full disk.
  hooks::FailNthCall("CopyFileW", 1, ERROR_DISK_FULL);
  EXPECT_EQ(kest::ProduceThumbnail(info, host::FileSystemPath(U16(dir / "thumbnail.png"))), S_OK);
  EXPECT_FALSE(fs::exists(dir / "thumbnail.png"));
}

TEST(ThumbnailPath, LiesInTheThumbnailFolderOfTheItemFolder) {
  // The stage folder may be given with or without a trailing slash; both forms give the same path,
  // without a doubled slash.
  EXPECT_EQ(kest::ThumbnailPathInStage(host::String(u"/stage/Parcels/")).view(),
            u"/stage/Parcels/kestinfo/thumbnail/thumbnail.png");
  EXPECT_EQ(kest::ThumbnailPathInStage(host::String(u"/stage/Parcels")).view(),
            u"/stage/Parcels/kestinfo/thumbnail/thumbnail.png");
}

}  // namespace
