#include <filesystem>
#include <system_error>

#include "platform/system.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"

namespace kestpack {

const std::vector<const Verb*>& Verbs() {
  static const std::vector<const Verb*> verbs = {&ProjectVerb(),  &InfoVerb(),       &UnpackVerb(), &RegisterVerb(),
                                                 &UnregisterVerb(), &RegistryVerb(), &CreateVerb()};
  return verbs;
}

std::u16string SystemLibraryPath() {
  namespace fs = std::filesystem;
  fs::path path;
  std::u16string configured = win::GetEnvironmentText("KEST_GEOPROCESSING_LIBRARY");
  if (!configured.empty()) {
    path = fs::path(win::ToUtf8(configured));
  } else {
    fs::path self(win::ToUtf8(win::ModuleFileName(nullptr)));
    path = self.parent_path().parent_path() / "lib" / "libkestGeoprocessing.so";
  }
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return win::FromUtf8((ec ? path : absolute).string());
}

}  // namespace kestpack
