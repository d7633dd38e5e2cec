/*
 * Wraps a GDI bitmap to expose its size and pixels, and copies pixels between device contexts
 * while skipping one colour. The wrapper reads the size once, when built, and deletes the handle
 * only if the owning flag was given. The copy clips its range first and then goes pixel by pixel.
 */
#include "host/lumisk/Lumisk.h"

#include <algorithm>

namespace host {

QvBitmap::QvBitmap(HBITMAP bitmap, int flags) : bitmap_(bitmap), owned_((flags & kQvBitmapOwn) != 0) {
  BITMAP bm{};
  // GetObjectW returns the number of bytes it filled; on any other result the size stays 0 x 0.
  if (GetObjectW(reinterpret_cast<HGDIOBJ>(bitmap_), static_cast<int>(sizeof bm), &bm) == sizeof bm) {
    width_ = bm.bmWidth;
    height_ = bm.bmHeight;
  }
}

QvBitmap::~QvBitmap() {
  if (owned_ && bitmap_) DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap_));
}

COLORREF QvBitmap::ReadPixel(int x, int y) const { return GetBitmapPixel(bitmap_, x, y); }

win::BOOL TransparentBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
                         COLORREF transparent) {
  if (width < 0 || height < 0) return win::FALSE;
  HBITMAP targetBitmap = GetCurrentBitmap(target);
  HBITMAP sourceBitmap = GetCurrentBitmap(source);
  if (!targetBitmap || !sourceBitmap) return win::FALSE;
  BITMAP tb{}, sb{};
  GetObjectW(reinterpret_cast<HGDIOBJ>(targetBitmap), static_cast<int>(sizeof tb), &tb);
  GetObjectW(reinterpret_cast<HGDIOBJ>(sourceBitmap), static_cast<int>(sizeof sb), &sb);

  // Offsets (dx, dy) inside the copied block for which both the source and the target pixel
  // exist; 64-bit so that no coordinate can overflow.
  const int64_t dxFrom = std::max<int64_t>({0, -static_cast<int64_t>(x), -static_cast<int64_t>(sourceX)});
  const int64_t dyFrom = std::max<int64_t>({0, -static_cast<int64_t>(y), -static_cast<int64_t>(sourceY)});
  // With x = -3, width = 10 and a target 5 wide, dx runs from 3 up to min(10, 5 + 3) = 8, which
  // fills target columns 0 to 4. Without overlap the end is not above the start and nothing is
  // copied.
  const int64_t dxTo = std::min<int64_t>({width, static_cast<int64_t>(tb.bmWidth) - x,
                                          static_cast<int64_t>(sb.bmWidth) - sourceX});
  const int64_t dyTo = std::min<int64_t>({height, static_cast<int64_t>(tb.bmHeight) - y,
                                          static_cast<int64_t>(sb.bmHeight) - sourceY});
  for (int64_t dy = dyFrom; dy < dyTo; ++dy) {
    for (int64_t dx = dxFrom; dx < dxTo; ++dx) {
      COLORREF c = GetPixel(source, static_cast<int>(sourceX + dx), static_cast<int>(sourceY + dy));
      if (c == CLR_INVALID || c == transparent) continue;
      SetPixel(target, static_cast<int>(x + dx), static_cast<int>(y + dy), c);
    }
  }
  return win::TRUE;
}

}  // namespace host
