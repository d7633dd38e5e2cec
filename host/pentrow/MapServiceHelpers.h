#pragma once

// Pentrow's map service helpers: completing the root description of a tile cache ("root.json")
// and writing a JSON object into a file of a folder. Formats: host/README.md, "Tile caches".
//
// Hookable operations: "MapServiceHelpers.QueryJSONRoot", "MapServiceHelpers.WriteJSONFile".

#include "host/chartel/CacheInfo.h"
#include "host/export.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"

namespace host {

class KEST_HOST_API MapServiceHelpers {
 public:
  // Completes root from the service description. Members set (replacing those of the same
  // name), in this order: "name" (name), "serviceDescription" and "copyrightText" (texts of
  // serviceContents, "" when it has none), "spatialReference" (tileInfo's, else the service's),
  // "initialExtent" and "fullExtent" (the service's, only when root has none of its own),
  // "minLOD" and "maxLOD" (the levels given), "minScale" and "maxScale" (the scales of the
  // scheme's first and last level in that range; 0 when none lies in it), "layers" (the
  // resource's list, else the service's; an empty list when neither has one). With trimLods,
  // tileInfo's "lods" keeps only the levels from minLevel to maxLevel. storageInfo, when given,
  // also becomes "storageInfo" of root.
  // E_POINTER for a NULL root; serviceContents, resourceContents, storageInfo, tileInfo and
  // cacheInfo may be NULL.
  static win::HRESULT QueryJSONRoot(const char16_t* name, IJSONObject* serviceContents, IJSONObject* resourceContents,
                                    IJSONObject* storageInfo, IJSONObject* root, IJSONObject* tileInfo,
                                    ICacheInfo* cacheInfo, win::LONG maxLevel, win::LONG minLevel, bool trimLods);
  // Writes json, indented, as UTF-8 into folder/fileName (replacing the file). E_POINTER for a
  // NULL object; E_INVALIDARG for an empty folder or file name, or a file name holding a
  // separator or naming "." or ".."; HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when the folder
  // does not exist; the write's failure.
  static win::HRESULT WriteJSONFile(const char16_t* folder, const char16_t* fileName, IJSONObject* json);
};

}  // namespace host
