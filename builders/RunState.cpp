#include "builders/RunState.h"

#include <limits>

#include "engine/Bundlewright.h"
#include "host/baldrin/QvCreateInstance.h"

namespace kest {

namespace {

void ResetItemDescription(Bundlewright& bundle) {
  bundle.itemDescription = ItemDescription();
  bundle.thumbnailPicture = nullptr;
  bundle.extent = nullptr;
  bundle.lastModifiedTime.Empty();
  bundle.minScale = 0;
  bundle.maxScale = std::numeric_limits<double>::max();
}

void ResetTheRest(Bundlewright& bundle, bool keepTileLayout) {
  // New arrays, as the object makes them: one an earlier caller still holds is left to it.
  bundle.contentItems = nullptr;
  bundle.inputDocuments = nullptr;
  host::QvCreateInstance(host::CLSID_Array, &bundle.inputDocuments);
  host::QvCreateInstance(host::CLSID_Array, &bundle.contentItems);
  bundle.mapViewingMode = 0;
  bundle.spatialReferenceName.Empty();
  if (!keepTileLayout) bundle.createTpk2 = false;
  bundle.outputFolderCreated = false;
  bundle.stageLocation.Empty();
  bundle.trackCancel = nullptr;
}

}  // namespace

void ResetRunState(Bundlewright& bundle, bool keepTileLayout) {
  ResetItemDescription(bundle);
  ResetTheRest(bundle, keepTileLayout);
}

void ResetRunStateKeepingItemDescription(Bundlewright& bundle) { ResetTheRest(bundle, false); }

}  // namespace kest
