#include "builders/RunState.h"

#include <limits>

#include "engine/Bundlewright.h"
#include "host/baldrin/QvCreateInstance.h"

namespace kest {

void ResetRunState(Bundlewright& bundle, bool keepTileLayout) {
  bundle.itemDescription = ItemDescription();
  // New arrays, as the object makes them: one an earlier caller still holds is left to it.
  bundle.contentItems = nullptr;
  bundle.inputDocuments = nullptr;
  host::QvCreateInstance(host::CLSID_Array, &bundle.inputDocuments);
  host::QvCreateInstance(host::CLSID_Array, &bundle.contentItems);
  bundle.thumbnailPicture = nullptr;
  bundle.extent = nullptr;
  bundle.mapViewingMode = 0;
  bundle.spatialReferenceName.Empty();
  bundle.lastModifiedTime.Empty();
  bundle.minScale = 0;
  bundle.maxScale = std::numeric_limits<double>::max();
  if (!keepTileLayout) bundle.createTpk2 = false;
  bundle.outputFolderCreated = false;
  bundle.stageLocation.Empty();
  bundle.trackCancel = nullptr;
}

}  // namespace kest
