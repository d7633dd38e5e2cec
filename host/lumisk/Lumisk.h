#pragma once

// Lumisk, the host's display library: a bitmap wrapper that tells its size and pixels, and a
// copy between device contexts that leaves out one colour.

#include "host/export.h"
#include "host/gdi/Gdi.h"

namespace host {

// Flags of QvBitmap's constructor.
inline constexpr int kQvBitmapWrap = 0;  // the caller keeps the bitmap
inline constexpr int kQvBitmapOwn = 1;   // the wrapper deletes the bitmap when it goes

// A view of a GDI bitmap. A handle that is not a live bitmap gives an empty view (0 x 0, every
// pixel CLR_INVALID).
class KEST_HOST_API QvBitmap {
 public:
  QvBitmap(HBITMAP bitmap, int flags);
  ~QvBitmap();
  QvBitmap(const QvBitmap&) = delete;
  QvBitmap& operator=(const QvBitmap&) = delete;

  HBITMAP GetHandle() const { return bitmap_; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  // The pixel at (x, y) from the top-left; CLR_INVALID outside the bitmap.
  COLORREF ReadPixel(int x, int y) const;

 private:
  HBITMAP bitmap_;
  bool owned_;
  int width_ = 0;
  int height_ = 0;
};

// Copies width x height pixels from (sourceX, sourceY) of the source context's bitmap to (x, y)
// of the target context's bitmap, one to one, leaving out every pixel of the transparent colour
// (CLR_INVALID leaves out none). Only pixels inside both bitmaps are read and written. FALSE for
// an invalid context or a negative size.
KEST_HOST_API win::BOOL TransparentBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX,
                                       int sourceY, COLORREF transparent);

}  // namespace host
