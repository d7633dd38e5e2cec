#pragma once

// Version texts of the host's JSON documents by release code (kestTerrixVersion).
//
// Our document versions follow the release families: releases before 100 predate JSON
// documents and get the oldest text; 100 to 104 give "V1.0.0" to "V1.4.0" (102 and 103 both
// "V1.2.0", as they share one release folder); 200 to 209 give "V2.<n>.0"; 300 to 370 give
// "V3.<(code - 300) / 10>.0"; every other code gives the current text "V3.7.0".

#include <cstdint>

#include "host/baldrin/String.h"
#include "host/export.h"

namespace host {

class KEST_HOST_API XmlNamespaceUtil {
 public:
  static String GetJSONDocumentVersion(uint32_t releaseCode);
  static String CurrentJSONDocumentVersion() { return GetJSONDocumentVersion(370); }
};

}  // namespace host
