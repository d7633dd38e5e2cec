/*
 * Writes the thumbnail image from whichever source the record offers. ProduceThumbnail makes the
 * choice: an image file is copied as it stands, a bitmap goes to ComposeThumbnail, which draws it
 * on an image exporter's device context, and a picture goes to SaveThumbnail, which writes its
 * encoded bytes and calls ConvertToPng when they are in another format. Failures travel back as
 * HRESULTs, and the record's own fields are left unchanged.
 */
#include "iteminfo/Thumbnail.h"

#include <algorithm>

#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/gdi/Gdi.h"
#include "host/imaging/ImageExporter.h"
#include "host/imaging/ThumbnailConversion.h"
#include "host/lumisk/Lumisk.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/streams/Streams.h"
#include "host/remora/ServiceUtilities.h"
#include "platform/fileapi.h"

namespace kest {
namespace {

host::HGDIOBJ AsObject(host::HBITMAP bitmap) { return reinterpret_cast<host::HGDIOBJ>(bitmap); }
host::HBRUSH StockBrush(int index) { return reinterpret_cast<host::HBRUSH>(host::GetStockObject(index)); }

bool FileExists(const host::FileSystemPath& path) {
  // A folder of that name does not count, and neither does a path whose attributes cannot be read.
  win::DWORD attributes = win::GetFileAttributesW(path.c_str());
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

win::HRESULT SetBoolOption(host::IPropertySet* options, const char16_t* name, bool value) {
  host::Variant v(value);
  return options->SetProperty(name, *v.get());
}

// The saved file is no PNG: keep the bytes as a ".jpg" beside it and have the thumbnail maker
// turn that into the PNG at path. The ".jpg" goes in every case.
win::HRESULT ConvertToPng(host::IMemoryBlobStreamFile* file, const host::FileSystemPath& path) {
  // Removed before the conversion starts, so that a failure further down cannot leave the wrong
  // format under the PNG name.
  win::DeleteFileW(path.c_str());
  host::FileSystemPath jpg(path);
  jpg.SetExtension(u".jpg");
  file->SaveToFile(jpg.c_str());

  win::ComPtr<host::IPropertySet> options;
  win::ComPtr<host::IThumbnailConversion> maker;
  // Each step runs only while hr is a success, so hr keeps the first failure and control still
  // reaches the removal of the ".jpg" below.
  win::HRESULT hr = host::QvCreateInstance(host::CLSID_PropertySet, &options);
  if (win::SUCCEEDED(hr)) hr = SetBoolOption(options.get(), u"DeleteTempFile", false);
  if (win::SUCCEEDED(hr)) hr = SetBoolOption(options.get(), u"PreserveAlphaForPNG", true);
  if (win::SUCCEEDED(hr)) hr = SetBoolOption(options.get(), u"PersistSourceImageDimensions", true);
  if (win::SUCCEEDED(hr)) hr = host::QvCreateInstance(host::CLSID_ThumbnailConversion, &maker);
  if (win::SUCCEEDED(hr)) {
    win::ComPtr<win::IUnknown> converted;
    hr = maker->ConvertImageFormat(jpg.c_str(), u"PNG", options.get(), converted.put());
  }
  win::DeleteFileW(jpg.c_str());
  return hr;
}

}  // namespace

// Builds the path text only; no folder is created here.
host::BString ThumbnailPathInStage(const host::String& stageLocation) {
  host::FileSystemPath path(stageLocation);
  path.Append(u"kestinfo").Append(u"thumbnail").Append(u"thumbnail.png");
  return host::BString(path.GetPathString());
}

win::HRESULT ComposeThumbnail(PackageItemInfo& info, const host::FileSystemPath& thumbnailPath) {
  // S_FALSE is a success code, so a caller that must know whether a file was written has to
  // compare with it and not use FAILED.
  if (!info.thumbnailBitmap) return win::S_FALSE;
  host::QvBitmap bitmap(info.thumbnailBitmap, host::kQvBitmapWrap);
  // The drawn size is the smaller of bitmap and canvas on each axis: a 300 x 100 bitmap gives w =
  // 200 and h = 100, losing its right-hand 100 columns.
  const int w = std::min(bitmap.GetWidth(), kThumbnailWidth);
  const int h = std::min(bitmap.GetHeight(), kThumbnailHeight);

  win::ComPtr<host::IImageExporter> exporter;
  win::ComPtr<host::IEnvelope> bounds;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_ImageExporter, &exporter)) || !exporter) return win::E_FAIL;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_Envelope, &bounds)) || !bounds) return win::E_FAIL;
  win::HRESULT hr = bounds->PutCoords(0, 0, kThumbnailWidth, kThumbnailHeight);
  if (win::SUCCEEDED(hr)) hr = exporter->put_PixelBounds(bounds.get());
  if (win::SUCCEEDED(hr)) hr = exporter->put_ExportFileName(thumbnailPath.c_str());
  host::HDC target = nullptr;
  // The exporter supplies the device context to draw on, so bounds and file name are set before
  // this call and all drawing has to happen before FinishExporting.
  if (win::SUCCEEDED(hr)) hr = exporter->StartExporting(&target);
  if (win::FAILED(hr)) return hr;

  // Without a memory context holding the bitmap nothing can be drawn: the exporter is let go
  // unfinished, so that no file is written.
  host::HDC memory = host::CreateCompatibleDC(target);
  if (!memory) return win::E_FAIL;
  // The object selected before is kept because it must go back into the context before that is
  // deleted; the record's bitmap must not stay selected.
  host::HGDIOBJ previous = host::SelectObject(memory, AsObject(info.thumbnailBitmap));
  if (!previous) {
    host::DeleteDC(memory);
    return win::E_FAIL;
  }

  host::RECT canvas{0, 0, kThumbnailWidth, kThumbnailHeight};
  // FillRect leaves out the right and bottom edges, so {1, 1, 199, 132} spares one pixel on every
  // side and the black fill shows through there as the frame.
  host::RECT inside{1, 1, kThumbnailWidth - 1, kThumbnailHeight - 1};
  host::FillRect(target, &canvas, StockBrush(host::BLACK_BRUSH));
  host::FillRect(target, &inside, StockBrush(host::WHITE_BRUSH));
  // A bitmap smaller than 3 x 3 has no pixel at (2, 2): CLR_INVALID then leaves out nothing.
  const host::COLORREF transparent = bitmap.ReadPixel(2, 2);
  // (100, 66) is the middle of the 200 x 133 canvas in whole pixels, so these numbers must change
  // along with the canvas constants. A 50 x 40 bitmap lands at (75, 46), a full-sized one at (0,
  // 0). Source and target share w and h, which is why nothing is scaled.
  host::TransparentBlt(target, 100 - w / 2, 66 - h / 2, w, h, memory, 0, 0, transparent);

  // A canvas that cannot be written is a failure: the item would name a thumbnail it lacks.
  hr = exporter->FinishExporting();
  // The clean-up runs whether or not the export succeeded; hr already holds the outcome.
  host::SelectObject(memory, previous);
  host::DeleteDC(memory);
  return win::FAILED(hr) ? hr : win::S_OK;
}

win::HRESULT SaveThumbnail(PackageItemInfo& info, const host::FileSystemPath& thumbnailPath) {
  if (!info.picture) return win::E_FAIL;
  win::SAFEARRAY* bytes = nullptr;
  win::HRESULT hr = info.picture->GetEncodedBytes(&bytes);
  if (win::FAILED(hr)) return hr;
  if (!bytes) return win::E_FAIL;
  host::Variant data;
  // The type tag has to match the array of bytes, since the variant goes by it both when the
  // stream reads the data and when the array is freed on any return below.
  data.get()->vt = win::VT_ARRAY | win::VT_UI1;
  data.get()->parray = bytes;  // the variant owns the array from here

  win::ComPtr<host::IMemoryBlobStream> stream;
  hr = host::QvCreateInstance(host::CLSID_MemoryBlobStream, &stream);
  if (win::FAILED(hr)) return hr;
  if (!stream) return win::E_FAIL;
  hr = stream->ImportFromVariant(*data.get());
  if (win::FAILED(hr)) return hr;
  // The file interface is asked of the same stream object, so it saves the bytes imported just
  // above.
  win::ComPtr<host::IMemoryBlobStreamFile> file = stream.As<host::IMemoryBlobStreamFile>();
  if (!file) return win::E_FAIL;

  hr = file->SaveToFile(thumbnailPath.c_str());
  // Only a file that was saved can be found not to be PNG data.
  if (win::SUCCEEDED(hr) && thumbnailPath.GetExtension().EqualsNoCase(u".png") &&
      !host::ServiceUtilities::IsPNGFormat(thumbnailPath.c_str()))
    hr = ConvertToPng(file.get(), thumbnailPath);
  return hr;
}

win::HRESULT ProduceThumbnail(PackageItemInfo& info, const host::FileSystemPath& thumbnailPath) {
  // A path that names no existing file is no error: the choice moves on to the bitmap and then the
  // picture.
  if (!info.thumbnailFile.IsEmpty() && FileExists(info.thumbnailFile)) {
    // FALSE lets the copy replace a file that is already there.
    win::CopyFileW(info.thumbnailFile.c_str(), thumbnailPath.c_str(), win::FALSE);
    return win::S_OK;
  }
  if (info.thumbnailBitmap) {
    win::HRESULT hr = ComposeThumbnail(info, thumbnailPath);
    return win::FAILED(hr) ? hr : win::S_OK;
  }
  // Unlike the copy above, the picture never replaces an existing thumbnail.
  if (info.picture && !win::PathFileExistsW(thumbnailPath.c_str())) return SaveThumbnail(info, thumbnailPath);
  return win::S_OK;
}

}  // namespace kest
