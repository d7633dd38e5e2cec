#pragma once

// The drawing calls of the host's display (GDI) that thumbnails need: bitmaps, memory device
// contexts, brushes, FillRect, pixels. A device context draws into the pixel buffer of the
// bitmap selected into it; there is no screen, so every device context is a memory one.
//
// Colours are COLORREF values 0x00BBGGRR; a bitmap holds one such value per pixel (32 bits,
// no alpha), rows from the top. Bitmap bytes (CreateBitmap, GetBitmapBits) are 4 bytes per
// pixel in the order blue, green, red, unused, rows from the top, as a 32-bit bitmap has them.
//
// Handles are checked: a handle that is not a live object of the right kind makes the call
// fail (NULL, FALSE, CLR_INVALID) instead of touching memory. A bitmap can be selected into one
// device context at a time, and cannot be deleted while it is selected. Stock objects are never
// deleted. All calls may come from any thread.

#include <cstdint>

#include "host/export.h"
#include "platform/types.h"

namespace host {

struct HGDIOBJ__;
struct HBITMAP__;
struct HBRUSH__;
struct HDC__;
using HGDIOBJ = HGDIOBJ__*;
using HBITMAP = HBITMAP__*;
using HBRUSH = HBRUSH__*;
using HDC = HDC__*;

using COLORREF = win::DWORD;
inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFFu;

constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr uint8_t GetRValue(COLORREF c) { return static_cast<uint8_t>(c & 0xFF); }
constexpr uint8_t GetGValue(COLORREF c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
constexpr uint8_t GetBValue(COLORREF c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }

// Right and bottom edges are exclusive.
struct RECT {
  win::LONG left;
  win::LONG top;
  win::LONG right;
  win::LONG bottom;
};

struct BITMAP {
  win::LONG bmType;        // 0
  win::LONG bmWidth;
  win::LONG bmHeight;
  win::LONG bmWidthBytes;  // bmWidth * 4
  win::WORD bmPlanes;      // 1
  win::WORD bmBitsPixel;   // 32
  void* bmBits;            // NULL: the bits are reached through GetBitmapBits
};

// Stock objects (GetStockObject).
inline constexpr int WHITE_BRUSH = 0;
inline constexpr int LTGRAY_BRUSH = 1;
inline constexpr int GRAY_BRUSH = 2;
inline constexpr int DKGRAY_BRUSH = 3;
inline constexpr int BLACK_BRUSH = 4;
inline constexpr int NULL_BRUSH = 5;  // fills nothing

// Bitmaps larger than this in either direction are refused.
inline constexpr int kGdiMaxBitmapSide = 16384;

// A bitmap of width x height (1 to kGdiMaxBitmapSide each). Only planes 1 and 32 bits per pixel
// are supported; bits (may be NULL: all black) holds width * height * 4 bytes. NULL on failure.
KEST_HOST_API HBITMAP CreateBitmap(int width, int height, win::UINT planes, win::UINT bitsPerPixel,
                                   const void* bits);
// A black bitmap of the size (the device context may be NULL).
KEST_HOST_API HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
KEST_HOST_API HBRUSH CreateSolidBrush(COLORREF colour);
// NULL for an unknown index.
KEST_HOST_API HGDIOBJ GetStockObject(int index);

// A memory device context (the one given may be NULL). It starts with a 1 x 1 black stock
// bitmap selected and the white brush.
KEST_HOST_API HDC CreateCompatibleDC(HDC dc);
// Frees the device context; the bitmap selected into it becomes free to select or delete.
KEST_HOST_API win::BOOL DeleteDC(HDC dc);
// Selects a bitmap or brush and returns the one of that kind selected before; NULL on failure
// (an invalid handle, or a bitmap selected into another device context).
KEST_HOST_API HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Frees a bitmap or brush. FALSE for an invalid handle or a selected bitmap; TRUE and nothing
// done for a stock object.
KEST_HOST_API win::BOOL DeleteObject(HGDIOBJ object);
// Fills BITMAP for a bitmap; returns the bytes written, 0 on failure (also when size is too small).
KEST_HOST_API int GetObjectW(HGDIOBJ object, int size, void* out);

// Fills the rectangle, clipped to the selected bitmap, with the brush's colour. Nonzero on
// success (also when nothing lies inside the bitmap).
KEST_HOST_API int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// The pixel of the selected bitmap; CLR_INVALID outside it.
KEST_HOST_API COLORREF GetPixel(HDC dc, int x, int y);
// Sets the pixel and returns the colour set; CLR_INVALID outside the bitmap.
KEST_HOST_API COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour);
// The bitmap currently selected into the device context (a host extension, no new reference).
KEST_HOST_API HBITMAP GetCurrentBitmap(HDC dc);

// Copies up to bytes bytes of the bitmap's bits into out; returns the bytes copied, 0 on failure.
KEST_HOST_API win::LONG GetBitmapBits(HBITMAP bitmap, win::LONG bytes, void* out);
KEST_HOST_API win::LONG SetBitmapBits(HBITMAP bitmap, win::DWORD bytes, const void* bits);
// One pixel of a bitmap, whether or not it is selected (a host extension); CLR_INVALID outside.
KEST_HOST_API COLORREF GetBitmapPixel(HBITMAP bitmap, int x, int y);

// Live bitmaps, brushes and device contexts, stock objects not counted (tests check ownership
// with it).
KEST_HOST_API int64_t LiveGdiObjectCount();

}  // namespace host
