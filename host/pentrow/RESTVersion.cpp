#include "host/pentrow/RESTVersion.h"

#include <charconv>
#include <string>

#include "host/objects/Hooks.h"
#include "host/remora/ServiceUtilities.h"
#include "platform/text.h"

namespace host {

double RESTCurrentVersion() {
  // The services speak the version of the release they belong to.
  const std::string text = win::ToUtf8(ServiceUtilities::kestTerrixVersion2String(370).u16());
  double version = 0;
  std::from_chars(text.data(), text.data() + text.size(), version);  // the C locale's form, always
  return version;
}

win::HRESULT AddRESTCurrentVersion(IJSONObject* json) {
  KEST_HOST_HOOK("AddRESTCurrentVersion");
  if (!json) return win::E_POINTER;
  return json->AddNumber(u"currentVersion", RESTCurrentVersion());
}

}  // namespace host
