#pragma once

// The thumbnail maker's image format conversion: reads an image file (PNG or JPEG data,
// whatever its name) and writes it in another format under the same base name with that
// format's extension, in the same folder.
//
// Hookable operation: "ThumbnailConversion.ConvertImageFormat".

#include "host/objects/PropertySet.h"
#include "platform/unknown.h"

namespace host {

struct IThumbnailConversion : win::IUnknown {
  // {4B42B8C4-5853-437E-955F-A93BD3266493}
  KEST_IID(0x4B42B8C4, 0x5853, 0x437E, 0x95, 0x5F, 0xA9, 0x3B, 0xD3, 0x26, 0x64, 0x93)
  // format: "PNG" (any case) writes <folder>/<base name>.png. Options (each VT_BOOL, any may be
  // missing; options may be null):
  //   "DeleteTempFile"               delete the source file afterwards (default false)
  //   "PreserveAlphaForPNG"          keep the source's transparency (default true); otherwise
  //                                  the image is laid over white and written without alpha
  //   "PersistSourceImageDimensions" accepted; this host always keeps the source's size
  // result (may be null): a new host picture (IHostPicture) of the written image.
  // E_INVALIDARG for an empty path, another format or source data that is neither PNG nor
  // JPEG; the platform's failure for a file that cannot be read or written. A source that is
  // already the target file is rewritten in place.
  virtual win::HRESULT ConvertImageFormat(win::LPCOLESTR sourcePath, win::LPCOLESTR format, IPropertySet* options,
                                          win::IUnknown** result) = 0;
};

inline constexpr win::CLSID CLSID_ThumbnailConversion{
    0xB099D620, 0x74FD, 0x458E, {0x92, 0x2E, 0x0E, 0x1B, 0xA5, 0xE6, 0x87, 0x17}};

}  // namespace host
