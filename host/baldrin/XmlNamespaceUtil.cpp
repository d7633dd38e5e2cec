/*
 * Maps a release code to a version text by testing ranges upwards, with V3.7.0 as the fallback.
 */
#include "host/baldrin/XmlNamespaceUtil.h"

namespace host {

String XmlNamespaceUtil::GetJSONDocumentVersion(uint32_t code) {
  auto text = [](uint32_t major, uint32_t minor) {
    return String(u"V") + String::FromInt(major) + u"." + String::FromInt(minor) + u".0";
  };
  if (code < 100) return text(1, 0);
  if (code <= 104) return text(1, code == 103 ? 2 : code - 100);
  if (code >= 200 && code <= 209) return text(2, code - 200);
  // Integer division: 345 gives 45 / 10 = 4, so "V3.4.0".
  if (code >= 300 && code <= 370) return text(3, (code - 300) / 10);
  return text(3, 7);
}

}  // namespace host
