/*
 * Exports a drawing by letting the caller paint on a bitmap in memory and then encoding its
 * pixels. The bounds and the file name may be set in either order, but both must come before
 * StartExporting, which selects a new bitmap into a memory device context; FinishExporting reads
 * the pixels back, encodes and writes them. A non-null dc_ marks a running export, and the canvas
 * and the saved object are held only during it. FreeCanvas returns to the idle state and keeps the
 * bounds and name, so the object can export again.
 */
#include "host/imaging/ImageExporter.h"

#include <cmath>
#include <vector>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/imaging/Codecs.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"

namespace host {
namespace {

class ImageExporter final : public ComObject<ImageExporter, IImageExporter> {
 public:
  ~ImageExporter() override { FreeCanvas(); }

  win::HRESULT put_PixelBounds(IEnvelope* bounds) override {
    if (!bounds) return win::E_POINTER;
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    win::HRESULT hr = bounds->QueryCoords(&xmin, &ymin, &xmax, &ymax);
    if (win::FAILED(hr)) return hr;
    // Halves round away from zero: an extent of 99.5 gives 100 pixels, while 0.4 gives 0 and is
    // refused below.
    const double w = std::round(xmax - xmin), h = std::round(ymax - ymin);
    // NaN (an empty envelope) fails both comparisons.
    if (!(w >= 1 && w <= kGdiMaxBitmapSide && h >= 1 && h <= kGdiMaxBitmapSide)) return win::E_INVALIDARG;
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    return win::S_OK;
  }
  win::HRESULT put_ExportFileName(win::LPCOLESTR path) override {
    path_ = detail::Text(path);
    return win::S_OK;
  }
  win::HRESULT StartExporting(HDC* dc) override {
    KEST_HOST_HOOK("ImageExporter.StartExporting");
    if (!dc) return win::E_POINTER;
    *dc = nullptr;
    // The width is 0 until put_PixelBounds succeeds, which stores both sides as at least 1, so
    // this test covers the height too.
    if (dc_ || width_ == 0 || path_.empty()) return win::E_UNEXPECTED;
    // At 32 bits a pixel each row is exactly width * 4 bytes without padding, as the buffer in
    // FinishExporting expects.
    HBITMAP canvas = CreateBitmap(width_, height_, 1, 32, nullptr);
    HDC context = canvas ? CreateCompatibleDC(nullptr) : nullptr;
    if (!context) {
      if (canvas) DeleteObject(reinterpret_cast<HGDIOBJ>(canvas));
      return win::E_OUTOFMEMORY;
    }
    previous_ = SelectObject(context, reinterpret_cast<HGDIOBJ>(canvas));
    RECT all{0, 0, width_, height_};
    FillRect(context, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // The members are set only once everything exists, so a failed start leaves the exporter idle.
    canvas_ = canvas;
    dc_ = context;
    *dc = context;
    return win::S_OK;
  }
  win::HRESULT FinishExporting() override {
    KEST_HOST_HOOK("ImageExporter.FinishExporting");
    if (!dc_) return win::E_UNEXPECTED;
    imaging::RgbaImage image;
    image.width = static_cast<uint32_t>(width_);
    image.height = static_cast<uint32_t>(height_);
    image.rgba.resize(static_cast<size_t>(width_) * height_ * 4);
    // Bitmap bytes are blue, green, red, unused: turn them into RGBA in place.
    GetBitmapBits(canvas_, static_cast<win::LONG>(image.rgba.size()), image.rgba.data());
    // For example, the bytes 10, 20, 30, 0 become 30, 20, 10, 255.
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
      std::swap(image.rgba[i], image.rgba[i + 2]);
      image.rgba[i + 3] = 0xFF;
    }
    // The pixels are copied by now, so a failed encoding or write below also leaves the exporter
    // idle.
    FreeCanvas();
    std::vector<uint8_t> png;
    win::HRESULT hr = imaging::EncodePng(image, false, &png);
    if (win::FAILED(hr)) return hr;
    return detail::WriteWholeFile(path_, png.data(), png.size());
  }

 private:
  // Frees the device context and the canvas.
  void FreeCanvas() {
    if (!dc_) return;
    // GDI does not delete a bitmap that is still selected into a context, so the earlier object
    // goes back first.
    SelectObject(dc_, previous_);
    DeleteDC(dc_);
    DeleteObject(reinterpret_cast<HGDIOBJ>(canvas_));
    dc_ = nullptr;
    canvas_ = nullptr;
    previous_ = nullptr;
  }

  int width_ = 0;
  int height_ = 0;
  std::u16string path_;
  HBITMAP canvas_ = nullptr;
  HDC dc_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

}  // namespace

KEST_HOST_CLASS(CLSID_ImageExporter, ImageExporter)

}  // namespace host
