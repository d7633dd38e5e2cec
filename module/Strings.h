#pragma once

// The library's own message texts by id. The table is registered for the library's module at
// load; a language library carries the same ids with translated texts.

#include <cstddef>

#include "platform/resources.h"
#include "platform/types.h"

namespace kest {

// Progress phases.
inline constexpr win::UINT IDS_PREPARING_TO_PACKAGE = 109;
inline constexpr win::UINT IDS_PREPARING_DATA = 110;
inline constexpr win::UINT IDS_COMPRESSING_PACKAGE = 111;
inline constexpr win::UINT IDS_FINISHING_PACKAGE = 112;
inline constexpr win::UINT IDS_MAKING_PACKAGE_INFO_FILES = 113;
inline constexpr win::UINT IDS_GENERATING_MAP_TILES = 126;
inline constexpr win::UINT IDS_PREPARING_MAP_FOR_TILES = 127;
inline constexpr win::UINT IDS_UPLOADING_PACKAGE = 132;
// Upload progress: done and total sizes, then time left and rate.
inline constexpr win::UINT IDS_UPLOAD_ESTIMATING = 128;
inline constexpr win::UINT IDS_UPLOAD_HOURS = 129;
inline constexpr win::UINT IDS_UPLOAD_MINUTES = 130;
inline constexpr win::UINT IDS_UPLOAD_SECONDS = 131;
// Byte sizes.
inline constexpr win::UINT IDS_SIZE_BYTES = 133;
inline constexpr win::UINT IDS_SIZE_KB = 134;
inline constexpr win::UINT IDS_SIZE_MB = 135;
inline constexpr win::UINT IDS_SIZE_GB = 136;
// Layer type names of schema packages.
inline constexpr win::UINT IDS_LAYER_TYPE_OTHER = 114;
inline constexpr win::UINT IDS_LAYER_TYPE_ANNOTATION = 115;
inline constexpr win::UINT IDS_LAYER_TYPE_DIMENSION = 116;
inline constexpr win::UINT IDS_LAYER_TYPE_RASTER_CATALOG = 117;
inline constexpr win::UINT IDS_LAYER_TYPE_POINT = 118;
inline constexpr win::UINT IDS_LAYER_TYPE_LINE = 119;
inline constexpr win::UINT IDS_LAYER_TYPE_POLYGON = 120;
inline constexpr win::UINT IDS_LAYER_TYPE_MULTIPATCH = 121;

// The library's own table, in id order.
extern const win::StringTableEntry kStringTable[];
extern const size_t kStringTableSize;

// The text of id in the library's own table, or NULL.
const char16_t* BuiltInString(win::UINT id);

}  // namespace kest
