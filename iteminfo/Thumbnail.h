#pragma once

// The item's thumbnail image "thumbnail.png": made from the record's image file, its bitmap or
// its picture, in that order of preference.

#include "host/baldrin/BString.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/String.h"
#include "iteminfo/PackageItemInfo.h"
#include "platform/types.h"

namespace kest {

// The canvas a bitmap is composed on.
inline constexpr int kThumbnailWidth = 200;
inline constexpr int kThumbnailHeight = 133;

// <stage>kestinfo/thumbnail/thumbnail.png (no test of existence).
host::BString ThumbnailPathInStage(const host::String& stageLocation);

// Draws the record's bitmap, centred and unscaled (cropped to its top-left 200 x 133 pixels),
// over a white canvas of 200 x 133 with a one-pixel black frame, leaving out the bitmap's
// pixels of the colour at its (2, 2) (none for a bitmap smaller than 3 x 3), and exports the
// canvas to thumbnailPath. S_FALSE and nothing written without a bitmap; E_FAIL when a host
// object cannot be made; the exporter's failure (no file is written then).
win::HRESULT ComposeThumbnail(PackageItemInfo& info, const host::FileSystemPath& thumbnailPath);

// Saves the encoded bytes of the record's picture at thumbnailPath. When the path ends in
// ".png" and the bytes are not PNG data, they are saved beside it as ".jpg" and converted into
// the PNG at thumbnailPath by the thumbnail maker; the ".jpg" is always removed and data that
// is not PNG never stays under the ".png" name. E_FAIL without a picture, when it gives no
// bytes or when the stream lacks its file interface; otherwise the save's or the conversion's
// result.
win::HRESULT SaveThumbnail(PackageItemInfo& info, const host::FileSystemPath& thumbnailPath);

// The first source that applies: an existing thumbnailFile is copied over thumbnailPath (a
// failed copy is ignored); else the bitmap is composed; else the picture is saved, unless a
// file exists at thumbnailPath already; else nothing. The failure of composing or saving.
win::HRESULT ProduceThumbnail(PackageItemInfo& info, const host::FileSystemPath& thumbnailPath);

}  // namespace kest
