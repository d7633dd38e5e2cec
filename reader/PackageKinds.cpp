/*
 * Sorts paths into package kinds purely by the text of their extension, against fixed tables and
 * without touching the disk. PackageKindOf cuts the extension out with ExtensionOf, tries the
 * item-file list first and then the kind table. The two list tests take an extension that is
 * already cut out, point included.
 */
#include "reader/PackageKinds.h"

#include "kestGeoprocessing.h"
#include "platform/text.h"

namespace kest {
namespace {

constexpr const char16_t* kPkinfoExtensions[] = {
    u".pkinfo",        u".pkinfoq2",         u".pkinfodv",         u".pkinfosp",        u".pkinfope",
    u".pkinfoBasemap", u".pkinfoBasemapdv", u".pkinfoBasemapsp", u".pkinfoBasemappe",
};

constexpr const char16_t* kPackageExtensions[] = {
    u".lpk", u".lpkx", u".mpk", u".mpkx", u".mmpk", u".mspk", u".ppkx", u".tptx",
    u".tpk", u".tpkx", u".gpk", u".gpkx", u".gcpk", u".slpk", u".vtpk",
};

struct KindRow {
  const char16_t* extension;
  win::LONG kind;
};

// The rows do not mirror kPackageExtensions: .mspk, .ppkx, .tptx, .slpk and .vtpk have none and so
// end as kPackageKindOther, while .gcpkx has a kind here only.
constexpr KindRow kKinds[] = {
    {u".lpk", kPackageKindLayer},          {u".lpkx", kPackageKindLayer},
    {u".mpk", kPackageKindMap},            {u".mpkx", kPackageKindMap},
    {u".mmpk", kPackageKindMap},           {u".gpk", kPackageKindGeoprocessing},
    {u".gpkx", kPackageKindGeoprocessing}, {u".gcpk", kPackageKindLocator},
    {u".gcpkx", kPackageKindLocator},      {u".tpk", kPackageKindTile},
    {u".tpkx", kPackageKindTile},
};

template <size_t N>
bool InList(std::u16string_view extension, const char16_t* const (&list)[N]) {
  if (extension.empty()) return false;
  for (const char16_t* known : list)
    if (win::EqualsIgnoreCase(extension, known)) return true;
  return false;
}

}  // namespace

std::u16string ExtensionOf(std::u16string_view path) {
  size_t nameStart = path.find_last_of(u"\\/");
  nameStart = nameStart == std::u16string_view::npos ? 0 : nameStart + 1;
  size_t dot = path.rfind(u'.');
  // A point before nameStart belongs to a folder: in "a.b\file" the point is at 1 and the name
  // starts at 4, so the result is empty.
  if (dot == std::u16string_view::npos || dot < nameStart) return std::u16string();
  return std::u16string(path.substr(dot));
}

bool IsPkinfoExtension(std::u16string_view extension) { return InList(extension, kPkinfoExtensions); }

bool IsPackageExtension(std::u16string_view extension) { return InList(extension, kPackageExtensions); }

win::LONG PackageKindOf(std::u16string_view path) {
  const std::u16string extension = ExtensionOf(path);
  if (extension.empty()) return kPackageKindOther;
  if (IsPkinfoExtension(extension)) return kPackageKindItemFile;
  for (const KindRow& row : kKinds)
    if (win::EqualsIgnoreCase(extension, row.extension)) return row.kind;
  return kPackageKindOther;
}

}  // namespace kest
