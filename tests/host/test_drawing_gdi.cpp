// The drawing calls: device contexts draw into the bitmap selected into them, within its
// bounds; handles are checked, so a stale or foreign handle fails instead of touching memory;
// and the transparent copy leaves out exactly the pixels of its colour.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/gdi/Gdi.h"
#include "host/lumisk/Lumisk.h"

namespace {

using namespace host;

// The handle kinds are distinct pointer types, while SelectObject and DeleteObject take the
// general HGDIOBJ, hence these casts.
HGDIOBJ Obj(HBITMAP b) { return reinterpret_cast<HGDIOBJ>(b); }
HGDIOBJ Obj(HBRUSH b) { return reinterpret_cast<HGDIOBJ>(b); }
HBRUSH Stock(int index) { return reinterpret_cast<HBRUSH>(GetStockObject(index)); }

// A bitmap whose pixel (x, y) is colour(x, y).
template <class F>
HBITMAP MakeBitmap(int width, int height, F colour) {
  // Four bytes a pixel, rows packed without padding. The cast comes first so that the product is
  // worked out in size_t, not int.
  std::vector<uint8_t> bits(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      COLORREF c = colour(x, y);
      // Rows run from the top: in a bitmap 4 wide, pixel (1, 2) starts at byte (2 * 4 + 1) * 4 =
      // 36.
      uint8_t* p = &bits[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = GetBValue(c);
      p[1] = GetGValue(c);
      p[2] = GetRValue(c);
      p[3] = 0;
    }
  // The vector dies on return, so this relies on the bitmap keeping its own copy of the bits.
  return CreateBitmap(width, height, 1, 32, bits.data());
}

// A memory context with the bitmap selected; frees both when it goes.
struct Canvas {
  Canvas(int width, int height, COLORREF fill) {
    bitmap = MakeBitmap(width, height, [&](int, int) { return fill; });
    dc = CreateCompatibleDC(nullptr);
    // The context's default bitmap is kept, since the destructor needs it to push ours out again.
    previous = SelectObject(dc, Obj(bitmap));
  }
  ~Canvas() {
    // The order matters: a bitmap cannot be deleted while a context holds it, so it is deselected
    // first and deleted last.
    SelectObject(dc, previous);
    DeleteDC(dc);
    DeleteObject(Obj(bitmap));
  }
  HBITMAP bitmap;
  HDC dc;
  HGDIOBJ previous;
};

TEST(Gdi, BitmapBitsAreBlueGreenRedUnusedAndReadBackAsColourValues) {
  // The fourth byte of both pixels is 0xEE rather than zero, so that the zero read back below
  // shows it was dropped, not merely copied.
  const uint8_t bits[8] = {0x10, 0x20, 0x30, 0xEE, 0x01, 0x02, 0x03, 0xEE};
  HBITMAP b = CreateBitmap(2, 1, 1, 32, bits);
  ASSERT_NE(b, nullptr);
  // The bytes 10 20 30 are blue, green, red, so red is 0x30 and the colour value lists them the
  // other way round.
  EXPECT_EQ(GetBitmapPixel(b, 0, 0), RGB(0x30, 0x20, 0x10));
  EXPECT_EQ(GetBitmapPixel(b, 1, 0), RGB(0x03, 0x02, 0x01));
  uint8_t back[8] = {};
  // The return value is the number of bytes copied: 2 x 1 pixels of 4 bytes.
  EXPECT_EQ(GetBitmapBits(b, sizeof back, back), 8);
  EXPECT_EQ(back[0], 0x10);
  EXPECT_EQ(back[2], 0x30);
  EXPECT_EQ(back[3], 0x00);  // no alpha is kept
  BITMAP bm{};
  EXPECT_EQ(GetObjectW(Obj(b), sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 2);
  EXPECT_EQ(bm.bmHeight, 1);
  EXPECT_EQ(bm.bmBitsPixel, 32);
  EXPECT_TRUE(DeleteObject(Obj(b)));
}

TEST(Gdi, RefusesBitmapsItCannotHold) {
  struct Case {
    int width, height;
    // Each case breaks one rule and keeps the others: zero width, negative height, one past the
    // longest side, 24 bits, two planes.
    win::UINT planes, bits;
  } cases[] = {{0, 5, 1, 32}, {5, -1, 1, 32}, {kGdiMaxBitmapSide + 1, 1, 1, 32}, {4, 4, 1, 24}, {4, 4, 2, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " planes " << c.planes << " bits " << c.bits);
    EXPECT_EQ(CreateBitmap(c.width, c.height, c.planes, c.bits, nullptr), nullptr);
  }
}

TEST(Gdi, FillRectIsClippedToTheBitmapWithRightAndBottomEdgesExclusive) {
  Canvas canvas(10, 6, RGB(9, 9, 9));
  // Covers columns 2 to 4 and rows 1 to 2, as column 5 and row 3 are the exclusive edges.
  RECT inside{2, 1, 5, 3};
  EXPECT_TRUE(FillRect(canvas.dc, &inside, Stock(WHITE_BRUSH)));
  RECT beyond{-100, 4, 100, 100};  // rows 4 and 5, every column
  EXPECT_TRUE(FillRect(canvas.dc, &beyond, Stock(BLACK_BRUSH)));
  // Spans the whole bitmap, so if the null brush painted anything, the pixel loop below would find
  // it.
  RECT hollow{0, 0, 10, 6};
  EXPECT_TRUE(FillRect(canvas.dc, &hollow, Stock(NULL_BRUSH)));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) {
      SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
      COLORREF expected = RGB(9, 9, 9);
      // The white and black areas share no row, so the order of these two checks does not matter.
      if (x >= 2 && x < 5 && y >= 1 && y < 3) expected = RGB(255, 255, 255);
      if (y >= 4) expected = RGB(0, 0, 0);
      EXPECT_EQ(GetPixel(canvas.dc, x, y), expected);
    }
  // Valid columns are 0 to 9, so 10 is the first one outside. Row 6 is likewise the first below
  // the bitmap.
  EXPECT_EQ(GetPixel(canvas.dc, 10, 0), CLR_INVALID);
  EXPECT_EQ(GetPixel(canvas.dc, -1, 0), CLR_INVALID);
  EXPECT_EQ(SetPixel(canvas.dc, 0, 6, RGB(1, 2, 3)), CLR_INVALID);
}

TEST(Gdi, ABitmapLivesInOneContextAtATimeAndCannotBeDeletedThere) {
  // Taken before anything is created, so the comparison at the end also catches default bitmaps
  // left behind by the contexts.
  const int64_t before = LiveGdiObjectCount();
  HBITMAP b = CreateCompatibleBitmap(nullptr, 3, 3);
  HDC first = CreateCompatibleDC(nullptr);
  HDC second = CreateCompatibleDC(first);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  HGDIOBJ stock = SelectObject(first, Obj(b));
  ASSERT_NE(stock, nullptr);  // the context's default bitmap comes back
  // The first context still holds the bitmap. The refusal is a null return, and the next line
  // shows that deletion is refused for the same reason.
  EXPECT_EQ(SelectObject(second, Obj(b)), nullptr);
  EXPECT_FALSE(DeleteObject(Obj(b)));
  // Putting the default bitmap back returns ours and releases it, after which the second context
  // may take it.
  EXPECT_EQ(SelectObject(first, stock), Obj(b));
  EXPECT_NE(SelectObject(second, Obj(b)), nullptr);
  // Deleting the context frees the bitmap for deletion.
  EXPECT_TRUE(DeleteDC(second));
  EXPECT_TRUE(DeleteDC(first));
  EXPECT_TRUE(DeleteObject(Obj(b)));
  EXPECT_EQ(LiveGdiObjectCount(), before);
}

TEST(Gdi, StaleAndForeignHandlesFailWithoutEffect) {
  HBITMAP b = CreateCompatibleBitmap(nullptr, 2, 2);
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_TRUE(DeleteObject(Obj(b)));
  // From here on b is a stale handle: a second delete, a selection and a pixel read must each
  // report failure in their own way.
  EXPECT_FALSE(DeleteObject(Obj(b)));
  EXPECT_EQ(SelectObject(dc, Obj(b)), nullptr);
  EXPECT_EQ(GetBitmapPixel(b, 0, 0), CLR_INVALID);
  // The address of a local is a non-null pointer that no GDI call handed out, so a null check
  // alone would not turn it away.
  int local = 0;
  EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(&local)));
  RECT r{0, 0, 1, 1};
  EXPECT_FALSE(FillRect(reinterpret_cast<HDC>(&local), &r, Stock(BLACK_BRUSH)));
  // A context is no GDI object to DeleteObject, and a bitmap no context.
  EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(dc)));
  EXPECT_FALSE(DeleteDC(reinterpret_cast<HDC>(b)));
  EXPECT_TRUE(DeleteDC(dc));
  // The context was deleted one line above, so its handle is now stale as well.
  EXPECT_FALSE(DeleteDC(dc));
  // Stock objects survive DeleteObject.
  EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_BRUSH)));
  // An index that names no stock object gives null rather than some default.
  EXPECT_EQ(GetStockObject(99), nullptr);
}

TEST(Gdi, ABrushDeletedWhileSelectedLeavesTheContextWithTheWhiteBrush) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  HGDIOBJ before = SelectObject(dc, Obj(red));
  // A new context starts with the white stock brush, which is why that is the one handed back.
  EXPECT_EQ(before, GetStockObject(WHITE_BRUSH));
  // Unlike a selected bitmap, a selected brush can be deleted. The context falls back to white, so
  // the next selection returns the white brush and not the dead red handle.
  EXPECT_TRUE(DeleteObject(Obj(red)));
  EXPECT_EQ(SelectObject(dc, GetStockObject(BLACK_BRUSH)), GetStockObject(WHITE_BRUSH));
  DeleteDC(dc);
}

TEST(QvBitmap, TellsSizeAndPixelsAndReadsNothingOutside) {
  // The colour holds the coordinates, so swapped axes would show: pixel (3, 2) has red 3 and green
  // 2.
  HBITMAP b = MakeBitmap(4, 3, [](int x, int y) { return RGB(static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7); });
  {
    // The inner block ends the view before the bitmap is used again, which shows that a wrapping
    // view does not free it.
    QvBitmap view(b, kQvBitmapWrap);
    EXPECT_EQ(view.GetWidth(), 4);
    EXPECT_EQ(view.GetHeight(), 3);
    EXPECT_EQ(view.ReadPixel(3, 2), RGB(3, 2, 7));
    EXPECT_EQ(view.ReadPixel(4, 0), CLR_INVALID);
    EXPECT_EQ(view.ReadPixel(0, 3), CLR_INVALID);
    EXPECT_EQ(view.ReadPixel(-1, -1), CLR_INVALID);
  }
  // Flag 0 leaves the bitmap to its owner; the own flag frees it.
  EXPECT_EQ(GetBitmapPixel(b, 0, 0), RGB(0, 0, 7));
  const int64_t live = LiveGdiObjectCount();
  { QvBitmap owner(b, kQvBitmapOwn); }
  // The owner was destroyed at its closing brace and took one object with it, so the test must not
  // delete b again.
  EXPECT_EQ(LiveGdiObjectCount(), live - 1);

  // A view of no bitmap is allowed: it has width 0, and pixel (0, 0) already lies outside.
  QvBitmap none(nullptr, kQvBitmapWrap);
  EXPECT_EQ(none.GetWidth(), 0);
  EXPECT_EQ(none.ReadPixel(0, 0), CLR_INVALID);
}

TEST(TransparentBlt, CopiesEveryPixelButThoseOfTheTransparentColour) {
  const COLORREF key = RGB(0, 255, 0);
  // 3 x 2 source: a key pixel at (1, 0), others distinct.
  HBITMAP source = MakeBitmap(3, 2, [&](int x, int y) {
    // Red is at least 1 in these pixels and 0 in the key, so none of them can match it by
    // accident. Pixel (2, 1), for example, is RGB(21, 2, 0).
    return (x == 1 && y == 0) ? key : RGB(static_cast<uint8_t>(10 * x + 1), static_cast<uint8_t>(y + 1), 0);
  });
  HDC sourceDc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(sourceDc, Obj(source));
  Canvas target(6, 4, RGB(255, 255, 255));

  ASSERT_TRUE(TransparentBlt(target.dc, 2, 1, 3, 2, sourceDc, 0, 0, key));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
      COLORREF expected = RGB(255, 255, 255);
      // Maps a target pixel back to its source pixel. The key pixel (1, 0) would land on (3, 1),
      // which must therefore stay white.
      int sx = x - 2, sy = y - 1;
      if (sx >= 0 && sx < 3 && sy >= 0 && sy < 2 && !(sx == 1 && sy == 0))
        expected = RGB(static_cast<uint8_t>(10 * sx + 1), static_cast<uint8_t>(sy + 1), 0);
      EXPECT_EQ(GetPixel(target.dc, x, y), expected);
    }

  // CLR_INVALID leaves out nothing.
  ASSERT_TRUE(TransparentBlt(target.dc, 0, 0, 3, 2, sourceDc, 0, 0, CLR_INVALID));
  // This copy starts at (0, 0), so the key pixel keeps its place and is now painted like the rest.
  EXPECT_EQ(GetPixel(target.dc, 1, 0), key);

  SelectObject(sourceDc, old);
  DeleteDC(sourceDc);
  DeleteObject(Obj(source));
}

TEST(TransparentBlt, ReadsAndWritesOnlyInsideBothBitmaps) {
  HBITMAP source = MakeBitmap(4, 4, [](int, int) { return RGB(200, 0, 0); });
  HDC sourceDc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(sourceDc, Obj(source));
  struct Case {
    int x, y, w, h, sx, sy;
    // How many pixels of the 6 x 6 target turn red. In the fourth case target column 0 maps to
    // source column -1, so columns 1 and 2 are painted, and rows likewise: 2 x 2 = 4.
    int expectedPainted;
  } cases[] = {
      {-2, -2, 4, 4, 0, 0, 4},     // target corner: 2 x 2 land
      {4, 4, 10, 10, 0, 0, 4},     // past the target's right and bottom: 2 x 2 land
      {0, 0, 10, 10, 2, 2, 4},     // past the source's end: 2 x 2 read
      {0, 0, 3, 3, -1, -1, 4},     // before the source's start: 2 x 2 read
      {0, 0, 6, 6, 0, 0, 16},      // larger than the source: its 4 x 4
      {7, 7, 3, 3, 0, 0, 0},       // wholly outside the target
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at (" << c.x << ", " << c.y << ") " << c.w << "x" << c.h << " from ("
                                    << c.sx << ", " << c.sy << ")");
    // A new white target for each case, so that pixels painted by an earlier one are not counted.
    Canvas target(6, 6, RGB(255, 255, 255));
    // The copy succeeds even when nothing lands on the target: clipping to zero pixels is not an
    // error.
    ASSERT_TRUE(TransparentBlt(target.dc, c.x, c.y, c.w, c.h, sourceDc, c.sx, c.sy, CLR_INVALID));
    int painted = 0;
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) painted += GetPixel(target.dc, x, y) == RGB(200, 0, 0);
    EXPECT_EQ(painted, c.expectedPainted);
  }
  Canvas target(2, 2, RGB(255, 255, 255));
  // A negative width and a null context are failures, not areas to be clipped.
  EXPECT_FALSE(TransparentBlt(target.dc, 0, 0, -1, 1, sourceDc, 0, 0, CLR_INVALID));
  EXPECT_FALSE(TransparentBlt(nullptr, 0, 0, 1, 1, sourceDc, 0, 0, CLR_INVALID));
  SelectObject(sourceDc, old);
  DeleteDC(sourceDc);
  DeleteObject(Obj(source));
}

}  // namespace
