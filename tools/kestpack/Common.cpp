#include <filesystem>
#include <system_error>

#include "platform/system.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"

namespace kestpack {

// The verbs, in the order kestpack --help lists them: a new verb is its entry here and its
// function in Commands.h.
const std::vector<const Verb*>& Verbs() {
  static const std::vector<const Verb*> verbs = {
      // Packages and what a package builder makes.
      &ProjectVerb(),
      &MapVerb(),
      &LocatorVerb(),
      &TaskVerb(),
      &ModelVerb(),
      &TilesVerb(),
      &OfflineVerb(),
      &AddLocatorsVerb(),
      &SdInfoVerb(),
      &SchemaVerb(),
      &RebuildVerb(),
      // Reading packages.
      &InfoVerb(),
      &UnpackVerb(),
      // The component and its settings.
      &RegisterVerb(),
      &UnregisterVerb(),
      &RegistryVerb(),
      &CreateVerb(),
  };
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
