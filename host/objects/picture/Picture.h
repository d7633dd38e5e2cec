#pragma once

// The host's picture (thumbnails): an image of 32-bit ARGB pixels (0xAARRGGBB) that can be
// drawn into simply, and handed out as encoded image bytes (PNG). A picture may instead hold
// encoded bytes of another format as they were given; it then hands them out unchanged and has
// no pixels.
//
// Hookable operations: "Picture.GetEncodedBytes", "Picture.SaveToFile", "Picture.LoadFromFile".

#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// Images larger than this in either direction are refused (E_INVALIDARG), also when decoding.
inline constexpr win::LONG kPictureMaxSide = 16384;

struct IHostPicture : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0090)
  // A new image of the size, every pixel the colour. E_INVALIDARG for a side below 1 or too large.
  virtual win::HRESULT Create(win::LONG width, win::LONG height, win::DWORD argb) = 0;
  virtual win::HRESULT get_Width(win::LONG* width) = 0;    // 0 without pixels
  virtual win::HRESULT get_Height(win::LONG* height) = 0;  // 0 without pixels
  // Fills [left, right) x [top, bottom), clipped to the image. E_UNEXPECTED without pixels.
  virtual win::HRESULT FillRect(win::LONG left, win::LONG top, win::LONG right, win::LONG bottom, win::DWORD argb) = 0;
  virtual win::HRESULT SetPixel(win::LONG x, win::LONG y, win::DWORD argb) = 0;  // E_INVALIDARG outside
  virtual win::HRESULT GetPixel(win::LONG x, win::LONG y, win::DWORD* argb) = 0;
  // A new VT_UI1 SAFEARRAY: the PNG encoding of the pixels, or the bytes that were set. S_FALSE
  // with NULL when the picture holds neither.
  virtual win::HRESULT GetEncodedBytes(win::SAFEARRAY** bytes) = 0;
  // Takes encoded bytes: PNG data is decoded into pixels (E_INVALIDARG when it does not
  // decode); other data is kept as it is. A null array empties the picture.
  virtual win::HRESULT SetEncodedBytes(win::SAFEARRAY* bytes) = 0;
  // Writes the encoded bytes to the file (replacing it); E_UNEXPECTED for an empty picture.
  virtual win::HRESULT SaveToFile(win::LPCOLESTR path) = 0;
  // Reads a file as SetEncodedBytes takes bytes.
  virtual win::HRESULT LoadFromFile(win::LPCOLESTR path) = 0;
};

inline constexpr win::CLSID CLSID_HostPicture = detail::HostObjectClassId(0x0090);

}  // namespace host
