/*
 * Keeps a small GDI in memory: a handle is the address of a heap object, and one process-wide
 * table records which addresses are alive. Apart from GetStockObject, each call takes the table's
 * lock, and handles are looked up by address and kind before the object behind them is used.
 * Drawing goes through a context to the pixel vector of its selected bitmap. Selection is linked
 * in both directions, so SelectObject, DeleteDC and DeleteObject have to agree on it. The usual
 * order is to create a context and a bitmap, select, draw, then select the old bitmap back or
 * delete the context before deleting the bitmap.
 */
#include "host/gdi/Gdi.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

namespace host {
namespace {

enum class Kind { Bitmap, Brush, Dc };

// The destructor is virtual because Table::Remove deletes through this base. The kind tag is what
// makes the static downcasts in Table valid, so a derived type must pass its own kind.
struct Object {
  explicit Object(Kind k, bool s = false) : kind(k), stock(s) {}
  virtual ~Object() = default;
  Kind kind;
  bool stock;
};

struct Dc;

struct Bitmap : Object {
  Bitmap(int w, int h, bool s = false) : Object(Kind::Bitmap, s), width(w), height(h) {
    pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  }
  int width;
  int height;
  std::vector<COLORREF> pixels;
  Dc* selectedInto = nullptr;  // unused for the stock bitmap, which many contexts share

  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  // Does no range check: callers test Inside or clip first. Rows are stored one after another, so
  // (1, 2) in a bitmap 4 wide is element 2 * 4 + 1 = 9.
  COLORREF& At(int x, int y) { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + x]; }
};

struct Brush : Object {
  // Clearing the top byte keeps a stored colour from ever equalling CLR_INVALID, which GetPixel
  // returns for failure: 0xFF0000FF becomes 0x000000FF.
  Brush(COLORREF c, bool hollow, bool s = false) : Object(Kind::Brush, s), colour(c & 0x00FFFFFFu), null(hollow) {}
  COLORREF colour;
  bool null;
};

// Both pointers are borrowed. Deleting a context frees neither its bitmap nor its brush.
struct Dc : Object {
  Dc() : Object(Kind::Dc) {}
  Bitmap* bitmap = nullptr;
  Brush* brush = nullptr;
};

// The state behind every handle, under one lock.
struct Table {
  std::mutex mutex;
  std::unordered_set<Object*> live;
  int64_t count = 0;  // live objects that are not stock
  Brush white{RGB(255, 255, 255), false, true};
  Brush ltgray{RGB(192, 192, 192), false, true};
  Brush gray{RGB(128, 128, 128), false, true};
  Brush dkgray{RGB(64, 64, 64), false, true};
  Brush black{RGB(0, 0, 0), false, true};
  Brush hollow{0, true, true};
  Bitmap defaultBitmap{1, 1, true};

  // Stock objects go straight into the set, not through Add, so they pass handle checks like
  // others but leave count at 0.
  Table() {
    for (Object* o : {static_cast<Object*>(&white), static_cast<Object*>(&ltgray), static_cast<Object*>(&gray),
                      static_cast<Object*>(&dkgray), static_cast<Object*>(&black), static_cast<Object*>(&hollow),
                      static_cast<Object*>(&defaultBitmap)})
      live.insert(o);
  }

  // The membership test must come before the read of kind, since an address not in the set may not
  // point to an object at all. The caller holds the mutex.
  Object* Find(const void* handle, Kind kind) {
    auto* o = static_cast<Object*>(const_cast<void*>(handle));
    if (!o || live.count(o) == 0 || o->kind != kind) return nullptr;
    return o;
  }
  Bitmap* FindBitmap(const void* h) { return static_cast<Bitmap*>(Find(h, Kind::Bitmap)); }
  Brush* FindBrush(const void* h) { return static_cast<Brush*>(Find(h, Kind::Brush)); }
  Dc* FindDc(const void* h) { return static_cast<Dc*>(Find(h, Kind::Dc)); }
  Object* FindAny(const void* h) {
    auto* o = static_cast<Object*>(const_cast<void*>(h));
    return o && live.count(o) ? o : nullptr;
  }

  // Takes ownership of the object. A null from a failed allocation passes through, and if the set
  // cannot grow the object is deleted, so the caller sees nullptr in both cases. Call with the
  // mutex held.
  template <class T>
  T* Add(T* o) {
    if (!o) return nullptr;
    try {
      live.insert(o);
    } catch (...) {
      delete o;
      return nullptr;
    }
    ++count;
    return o;
  }
  // For objects that came through Add only: stock objects are members of the table and must not
  // reach the delete.
  void Remove(Object* o) {
    live.erase(o);
    --count;
    delete o;
  }
};

// Never destroyed: handles may be released from static destructors of other libraries.
Table& GetTable() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // first call needs no lock of its own.
  static Table* table = new Table();
  return *table;
}

// Taking Object* makes a derived pointer convert to its base before the cast, which yields the
// same address that Find looks up.
template <class H>
H ToHandle(Object* o) {
  return reinterpret_cast<H>(o);
}

// The upper limit also keeps byte counts within a 32-bit LONG: 16384 * 16384 * 4 is 1,073,741,824.
bool ValidSize(int width, int height) {
  return width >= 1 && height >= 1 && width <= kGdiMaxBitmapSide && height <= kGdiMaxBitmapSide;
}

// 32-bit bitmap bytes (blue, green, red, unused) <-> COLORREF.
COLORREF FromBgrx(const uint8_t* p) { return RGB(p[2], p[1], p[0]); }
// Inverse of FromBgrx: bytes 10 20 30 00 (hex) read as 0x00102030 and are written back as the same
// four bytes.
void ToBgrx(COLORREF c, uint8_t* p) {
  p[0] = GetBValue(c);
  p[1] = GetGValue(c);
  p[2] = GetRValue(c);
  p[3] = 0;
}

}  // namespace

HBITMAP CreateBitmap(int width, int height, win::UINT planes, win::UINT bitsPerPixel, const void* bits) {
  if (!ValidSize(width, height) || planes != 1 || bitsPerPixel != 32) return nullptr;
  Bitmap* b = new (std::nothrow) Bitmap(width, height);
  if (!b) return nullptr;
  if (bits) {
    const auto* p = static_cast<const uint8_t*>(bits);
    for (size_t i = 0; i < b->pixels.size(); ++i) b->pixels[i] = FromBgrx(p + 4 * i);
  }
  // The lock is taken only now because no other thread can know the new bitmap before it is in the
  // table.
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return ToHandle<HBITMAP>(t.Add(b));
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) { return CreateBitmap(width, height, 1, 32, nullptr); }

HBRUSH CreateSolidBrush(COLORREF colour) {
  Brush* b = new (std::nothrow) Brush(colour, false);
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return ToHandle<HBRUSH>(t.Add(b));
}

// Needs no lock: it only takes addresses of table members, which never move or go away.
HGDIOBJ GetStockObject(int index) {
  Table& t = GetTable();
  switch (index) {
    case WHITE_BRUSH: return ToHandle<HGDIOBJ>(&t.white);
    case LTGRAY_BRUSH: return ToHandle<HGDIOBJ>(&t.ltgray);
    case GRAY_BRUSH: return ToHandle<HGDIOBJ>(&t.gray);
    case DKGRAY_BRUSH: return ToHandle<HGDIOBJ>(&t.dkgray);
    case BLACK_BRUSH: return ToHandle<HGDIOBJ>(&t.black);
    case NULL_BRUSH: return ToHandle<HGDIOBJ>(&t.hollow);
    default: return nullptr;
  }
}

HDC CreateCompatibleDC(HDC dc) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (dc && !t.FindDc(dc)) return nullptr;
  Dc* d = new (std::nothrow) Dc();
  if (!d) return nullptr;
  d->bitmap = &t.defaultBitmap;
  d->brush = &t.white;
  return ToHandle<HDC>(t.Add(d));
}

win::BOOL DeleteDC(HDC dc) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Dc* d = t.FindDc(dc);
  if (!d) return win::FALSE;
  // Without this the bitmap would keep pointing at a freed context and could be neither selected
  // elsewhere nor deleted.
  if (d->bitmap && !d->bitmap->stock) d->bitmap->selectedInto = nullptr;
  t.Remove(d);
  return win::TRUE;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Dc* d = t.FindDc(dc);
  if (!d) return nullptr;
  if (Bitmap* b = t.FindBitmap(object)) {
    // Must precede the next test, which would refuse the bitmap because it is already selected
    // into this same context.
    if (b == d->bitmap) return ToHandle<HGDIOBJ>(b);
    if (!b->stock && b->selectedInto) return nullptr;
    Bitmap* previous = d->bitmap;
    if (previous && !previous->stock) previous->selectedInto = nullptr;
    d->bitmap = b;
    if (!b->stock) b->selectedInto = d;
    return ToHandle<HGDIOBJ>(previous);
  }
  // Brushes carry no back link, so one brush may be selected into several contexts at once.
  if (Brush* br = t.FindBrush(object)) {
    Brush* previous = d->brush;
    d->brush = br;
    return ToHandle<HGDIOBJ>(previous);
  }
  return nullptr;
}

win::BOOL DeleteObject(HGDIOBJ object) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Object* o = t.FindAny(object);
  // Contexts are refused here; they go through DeleteDC, which releases the selected bitmap.
  if (!o || o->kind == Kind::Dc) return win::FALSE;
  if (o->stock) return win::TRUE;
  if (o->kind == Kind::Bitmap && static_cast<Bitmap*>(o)->selectedInto) return win::FALSE;
  if (o->kind == Kind::Brush) {
    // A brush still selected somewhere falls back to the white stock brush there.
    for (Object* other : t.live)
      if (other->kind == Kind::Dc && static_cast<Dc*>(other)->brush == o) static_cast<Dc*>(other)->brush = &t.white;
  }
  t.Remove(o);
  return win::TRUE;
}

int GetObjectW(HGDIOBJ object, int size, void* out) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Bitmap* b = t.FindBitmap(object);
  if (!b || !out || size < static_cast<int>(sizeof(BITMAP))) return 0;
  BITMAP bm{};
  bm.bmType = 0;
  bm.bmWidth = b->width;
  bm.bmHeight = b->height;
  bm.bmWidthBytes = b->width * 4;
  bm.bmPlanes = 1;
  bm.bmBitsPixel = 32;
  bm.bmBits = nullptr;
  std::memcpy(out, &bm, sizeof bm);
  return static_cast<int>(sizeof bm);
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Dc* d = t.FindDc(dc);
  Brush* br = t.FindBrush(brush);
  if (!d || !br || !rect) return 0;
  Bitmap* b = d->bitmap;
  if (!b || br->null) return 1;
  // Clipping keeps At within range: a rectangle from -5 to 20 on a bitmap 10 wide fills columns 0
  // to 9. An empty or inverted rectangle runs no iterations and still returns 1.
  const win::LONG left = std::max<win::LONG>(rect->left, 0);
  const win::LONG top = std::max<win::LONG>(rect->top, 0);
  const win::LONG right = std::min<win::LONG>(rect->right, b->width);
  const win::LONG bottom = std::min<win::LONG>(rect->bottom, b->height);
  for (win::LONG y = top; y < bottom; ++y)
    for (win::LONG x = left; x < right; ++x) b->At(x, y) = br->colour;
  return 1;
}

COLORREF GetPixel(HDC dc, int x, int y) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Dc* d = t.FindDc(dc);
  if (!d || !d->bitmap || !d->bitmap->Inside(x, y)) return CLR_INVALID;
  return d->bitmap->At(x, y);
}

COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Dc* d = t.FindDc(dc);
  if (!d || !d->bitmap || !d->bitmap->Inside(x, y)) return CLR_INVALID;
  // The stock bitmap stays black, as a monochrome default would.
  if (d->bitmap->stock) return RGB(0, 0, 0);
  d->bitmap->At(x, y) = colour & 0x00FFFFFFu;
  return d->bitmap->At(x, y);
}

HBITMAP GetCurrentBitmap(HDC dc) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Dc* d = t.FindDc(dc);
  return d ? ToHandle<HBITMAP>(d->bitmap) : nullptr;
}

win::LONG GetBitmapBits(HBITMAP bitmap, win::LONG bytes, void* out) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Bitmap* b = t.FindBitmap(bitmap);
  // A negative count has to be rejected before the cast to size_t, where it would turn into a huge
  // one.
  if (!b || !out || bytes <= 0) return 0;
  // Only whole pixels are copied: with bytes = 10, two pixels are written and 8 is returned.
  const size_t pixels = std::min(b->pixels.size(), static_cast<size_t>(bytes) / 4);
  auto* p = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < pixels; ++i) ToBgrx(b->pixels[i], p + 4 * i);
  return static_cast<win::LONG>(pixels * 4);
}

win::LONG SetBitmapBits(HBITMAP bitmap, win::DWORD bytes, const void* bits) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Bitmap* b = t.FindBitmap(bitmap);
  if (!b || b->stock || !bits) return 0;
  const size_t pixels = std::min(b->pixels.size(), static_cast<size_t>(bytes) / 4);
  const auto* p = static_cast<const uint8_t*>(bits);
  for (size_t i = 0; i < pixels; ++i) b->pixels[i] = FromBgrx(p + 4 * i);
  return static_cast<win::LONG>(pixels * 4);
}

COLORREF GetBitmapPixel(HBITMAP bitmap, int x, int y) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Bitmap* b = t.FindBitmap(bitmap);
  if (!b || !b->Inside(x, y)) return CLR_INVALID;
  return b->At(x, y);
}

int64_t LiveGdiObjectCount() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.count;
}

}  // namespace host
