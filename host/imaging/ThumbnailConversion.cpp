/*
 * Converts one file in a fixed order: read it whole, decode it by its content, flatten it if
 * asked, encode it, write the target, and only then perhaps delete the source. Because the source
 * is fully in memory before the write, the target may be the same file. The optional picture is
 * built last from the same PNG bytes, so a failure there is reported although the new file is
 * already written.
 */
#include "host/imaging/ThumbnailConversion.h"

#include <vector>

#include "host/baldrin/FileSystemPath.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/imaging/Codecs.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/objects/picture/Picture.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace host {
namespace {

// A VT_BOOL option, or the default when it is missing or of another type.
bool BoolOption(IPropertySet* options, const char16_t* name, bool fallback) {
  if (!options) return fallback;
  win::VARIANT v;
  win::VariantInit(&v);
  bool result = fallback;
  // Any nonzero boolVal counts as true, not just VARIANT_TRUE.
  if (win::SUCCEEDED(options->GetProperty(name, &v)) && v.vt == win::VT_BOOL) result = v.boolVal != win::VARIANT_FALSE;
  win::VariantClear(&v);
  return result;
}

// Lays a translucent image over white and makes it opaque.
void FlattenOnWhite(imaging::RgbaImage* image) {
  for (size_t i = 0; i < image->rgba.size(); i += 4) {
    const unsigned a = image->rgba[i + 3];
    // Adding 127 rounds the division to the nearest value. A channel of 100 with alpha 128 gives
    // (12800 + 32385 + 127) / 255 = 177; alpha 0 gives 255 (white) and alpha 255 leaves the
    // channel as it was.
    for (size_t c = 0; c < 3; ++c) image->rgba[i + c] = static_cast<uint8_t>((image->rgba[i + c] * a + 255 * (255 - a) + 127) / 255);
    image->rgba[i + 3] = 0xFF;
  }
}

// Stops at the first alpha byte below 255; an image without pixels counts as opaque.
bool HasTransparency(const imaging::RgbaImage& image) {
  for (size_t i = 3; i < image.rgba.size(); i += 4)
    if (image.rgba[i] != 0xFF) return true;
  return false;
}

class ThumbnailConversion final : public ComObject<ThumbnailConversion, IThumbnailConversion> {
 public:
  win::HRESULT ConvertImageFormat(win::LPCOLESTR sourcePath, win::LPCOLESTR format, IPropertySet* options,
                                  win::IUnknown** result) override {
    KEST_HOST_HOOK("ThumbnailConversion.ConvertImageFormat");
    if (result) *result = nullptr;
    if (!sourcePath || !*sourcePath || !format || !win::EqualsIgnoreCase(format, u"PNG")) return win::E_INVALIDARG;

    std::vector<uint8_t> source;
    win::HRESULT hr = detail::ReadWholeFile(sourcePath, &source);
    if (win::FAILED(hr)) return hr;
    imaging::RgbaImage image;
    if (imaging::IsPngData(source.data(), source.size()))
      hr = imaging::DecodePng(source.data(), source.size(), &image);
    else if (imaging::IsJpegData(source.data(), source.size()))
      hr = imaging::DecodeJpeg(source.data(), source.size(), &image);
    else
      hr = win::E_INVALIDARG;
    if (win::FAILED(hr)) return hr;

    const bool keepAlpha = BoolOption(options, u"PreserveAlphaForPNG", true);
    // This must come before encoding: writing without alpha merely drops that byte, so the colours
    // stored under transparent pixels would show.
    if (!keepAlpha) FlattenOnWhite(&image);
    std::vector<uint8_t> png;
    // A fully opaque image is written as RGB even when alpha is to be kept, since the channel
    // would carry nothing.
    hr = imaging::EncodePng(image, keepAlpha && HasTransparency(image), &png);
    if (win::FAILED(hr)) return hr;

    FileSystemPath target(sourcePath);
    target.SetExtension(u".png");
    hr = detail::WriteWholeFile(target.GetPathString().u16(), png.data(), png.size());
    if (win::FAILED(hr)) return hr;
    // For a source already named ".png" the target is that same file, and the comparison keeps the
    // fresh output from being deleted. The result of the deletion is ignored, so a source that
    // stays behind does not fail the conversion.
    if (BoolOption(options, u"DeleteTempFile", false) && !(target == FileSystemPath(sourcePath)))
      win::DeleteFileW(sourcePath);

    if (result) {
      win::ComPtr<IHostPicture> picture;
      win::SAFEARRAY* bytes = detail::MakeByteArray(png);
      if (!bytes) return win::E_OUTOFMEMORY;
      hr = win::CoCreate(CLSID_HostPicture, &picture);
      if (win::SUCCEEDED(hr)) hr = picture->SetEncodedBytes(bytes);
      // The array is released whether or not the picture took the bytes, and *result stays null on
      // failure.
      win::SafeArrayDestroy(bytes);
      if (win::FAILED(hr)) return hr;
      *result = picture.Detach();
    }
    return win::S_OK;
  }
};

}  // namespace

KEST_HOST_CLASS(CLSID_ThumbnailConversion, ThumbnailConversion)

}  // namespace host
