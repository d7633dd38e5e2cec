/*
 * Holds the built-in message texts and finds one by its id with a linear search.
 */
#include "module/Strings.h"

namespace kest {

// The header's extern declaration gives this const array external linkage. Two placeholder styles
// occur and need different formatters: the upload texts use numbered inserts such as %1!s!, which
// a translation may reorder, while the sizes use a printf %d, so 12 with "%dKB" gives "12KB".
const win::StringTableEntry kStringTable[] = {
    {IDS_PREPARING_TO_PACKAGE, u"Preparing to package"},
    {IDS_PREPARING_DATA, u"Preparing data"},
    {IDS_COMPRESSING_PACKAGE, u"Compressing package"},
    {IDS_FINISHING_PACKAGE, u"Finishing package"},
    {IDS_MAKING_PACKAGE_INFO_FILES, u"Making package info files"},
    {IDS_LAYER_TYPE_OTHER, u"Other"},
    {IDS_LAYER_TYPE_ANNOTATION, u"Annotation"},
    {IDS_LAYER_TYPE_DIMENSION, u"Dimension"},
    {IDS_LAYER_TYPE_RASTER_CATALOG, u"Raster Catalog"},
    {IDS_LAYER_TYPE_POINT, u"Point"},
    {IDS_LAYER_TYPE_LINE, u"Line"},
    {IDS_LAYER_TYPE_POLYGON, u"Polygon"},
    {IDS_LAYER_TYPE_MULTIPATCH, u"MultiPatch"},
    {IDS_GENERATING_MAP_TILES, u"Generating map tiles"},
    {IDS_PREPARING_MAP_FOR_TILES, u"Preparing map for tile generation"},
    {IDS_UPLOAD_ESTIMATING, u"%1!s! of %2!s!, estimating time remaining"},
    {IDS_UPLOAD_HOURS, u"%1!s! of %2!s!, %3!d! hours at %4!d! kbps"},
    {IDS_UPLOAD_MINUTES, u"%1!s! of %2!s!, %3!d! minutes at %4!d! kbps"},
    {IDS_UPLOAD_SECONDS, u"%1!s! of %2!s!, %3!d! seconds at %4!d! kbps"},
    {IDS_UPLOADING_PACKAGE, u"Uploading package"},
    {IDS_SIZE_BYTES, u"%dB"},
    {IDS_SIZE_KB, u"%dKB"},
    {IDS_SIZE_MB, u"%dMB"},
    {IDS_SIZE_GB, u"%dGB"},
};
// Counted here because other files see the array without its bound.
const size_t kStringTableSize = sizeof(kStringTable) / sizeof(kStringTable[0]);

// The result points to a string literal, so the caller must not free it. Ids in the gap, such as
// 122, give NULL.
const char16_t* BuiltInString(win::UINT id) {
  for (const win::StringTableEntry& e : kStringTable)
    if (e.id == id) return e.text;
  return nullptr;
}

}  // namespace kest
