#pragma once

// The item record: what the item files of one package say about it. A builder fills one for the
// item-file step of its run and hands it to WriteItemPkinfo and WriteItemInfo.
//
// Interface fields hold one reference each (ComPtr: assigning takes a reference and drops the
// one held before). The record owns thumbnailBitmap and frees it when it is destroyed or given
// another bitmap through SetThumbnailBitmap. The record is not copyable (it owns the bitmap).

#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/String.h"
#include "host/gdi/Gdi.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/picture/Picture.h"
#include "iteminfo/ItemDescription.h"
#include "kestGeoprocessing.h"
#include "platform/unknown.h"

namespace kest {

inline constexpr double kItemDefaultMinScale = 591657527.591555;
inline constexpr double kItemDefaultMaxScale = 1128.497176;
inline constexpr kestTerrixVersion kItemDefaultVersion = 370;

struct PackageItemInfo {
  PackageItemInfo() = default;
  ~PackageItemInfo();
  PackageItemInfo(const PackageItemInfo&) = delete;
  PackageItemInfo& operator=(const PackageItemInfo&) = delete;

  // Copies the six texts into description.
  void SetDescription(const ItemDescription& value);
  void SetThumbnailPath(host::String path);
  // Takes ownership of bitmap, freeing the one held before (unless it is the same handle).
  void SetThumbnailBitmap(host::HBITMAP bitmap);

  win::ComPtr<host::IArray> contentItems;         // maps or layers; their extents when none is given
  win::ComPtr<host::IArray> inputDocuments;       // document-name objects of the inputs
  host::FileSystemPath pkinfoPath;                // stage + "kestinfo/item.pkinfo"
  host::FileSystemPath packagePath;               // the package file; its base name is the item name
  host::String itemId;                            // the package id, a GUID text without braces
  win::ComPtr<host::IStringArray> documentTypes;  // "msd", "lyrx", "Lyr"...
  win::ComPtr<host::IPropertySet> locators;       // locator name -> path inside the package (text)
  host::FileSystemPath itemInfoPath;              // stage + "kestinfo/iteminfo.xml"
  win::ComPtr<host::IStringArray> typeKeywords;   // in order
  host::String spatialReferenceText;              // "None" when there is none
  host::String itemType;                          // "Map Package"...
  double minScale = kItemDefaultMinScale;
  double maxScale = kItemDefaultMaxScale;
  host::String modifiedTime;  // decimal seconds
  ItemDescription description;
  host::FileSystemPath thumbnailFile;               // an existing image file to copy
  host::HBITMAP thumbnailBitmap = nullptr;          // owned (DeleteObject); set through SetThumbnailBitmap
  bool servable = false;
  host::String title;                               // empty: description.title, then the package name
  win::ComPtr<host::IHostPicture> picture;          // encoded bytes become the thumbnail
  kestTerrixVersion version = kItemDefaultVersion;  // target release
};

}  // namespace kest
