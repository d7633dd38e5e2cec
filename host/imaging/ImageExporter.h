#pragma once

// The host's image exporter: hands out a device context over a canvas of the pixel bounds'
// size, and writes the canvas to the export file as a PNG image (8-bit RGB) when exporting
// finishes. The canvas starts white.
//
// Hookable operations: "ImageExporter.StartExporting", "ImageExporter.FinishExporting".

#include "host/gdi/Gdi.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/unknown.h"

namespace host {

struct IImageExporter : win::IUnknown {
  // {DCD07058-6530-46DC-A793-2586A9318EFB}
  KEST_IID(0xDCD07058, 0x6530, 0x46DC, 0xA7, 0x93, 0x25, 0x86, 0xA9, 0x31, 0x8E, 0xFB)
  // The canvas in pixels: width xmax - xmin, height ymax - ymin, each rounded and 1 to
  // kGdiMaxBitmapSide. E_POINTER for null, E_INVALIDARG for an empty or unusable envelope.
  virtual win::HRESULT put_PixelBounds(IEnvelope* bounds) = 0;
  virtual win::HRESULT put_ExportFileName(win::LPCOLESTR path) = 0;
  // Makes the canvas and hands out the device context to draw into (valid until
  // FinishExporting or the exporter's end). E_UNEXPECTED without bounds or file name, or while
  // exporting; E_OUTOFMEMORY when the canvas cannot be made.
  virtual win::HRESULT StartExporting(HDC* dc) = 0;
  // Writes the canvas to the file (replacing it) and frees the device context. E_UNEXPECTED
  // when not exporting; a failed write is returned and leaves no file.
  virtual win::HRESULT FinishExporting() = 0;
};

inline constexpr win::CLSID CLSID_ImageExporter{
    0x005F21AE, 0xB2D2, 0x46F0, {0xBF, 0x5C, 0x13, 0xCB, 0x0A, 0x12, 0xB6, 0xA6}};

}  // namespace host
