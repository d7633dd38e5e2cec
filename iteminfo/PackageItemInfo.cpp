/*
 * Implements the parts of the item record that manage its bitmap handle and copy its texts. The
 * destructor and SetThumbnailBitmap both free the held handle, so a bitmap given to the record
 * must not be deleted elsewhere.
 */
#include "iteminfo/PackageItemInfo.h"

#include <utility>

namespace kest {

PackageItemInfo::~PackageItemInfo() {
  if (thumbnailBitmap) host::DeleteObject(reinterpret_cast<host::HGDIOBJ>(thumbnailBitmap));
  thumbnailBitmap = nullptr;
}

void PackageItemInfo::SetDescription(const ItemDescription& value) {
  description.title = value.title;
  description.description = value.description;
  description.summary = value.summary;
  description.tags = value.tags;
  description.accessInformation = value.accessInformation;
  description.licenseInfo = value.licenseInfo;
}

void PackageItemInfo::SetThumbnailPath(host::String path) { thumbnailFile = host::FileSystemPath(std::move(path)); }

void PackageItemInfo::SetThumbnailBitmap(host::HBITMAP bitmap) {
  // Setting the same handle again must do nothing: freeing it first would leave the record holding
  // a deleted bitmap.
  if (bitmap == thumbnailBitmap) return;
  if (thumbnailBitmap) host::DeleteObject(reinterpret_cast<host::HGDIOBJ>(thumbnailBitmap));
  thumbnailBitmap = bitmap;
}

}  // namespace kest
