#include "builders/Upload.h"

#include "engine/Bundlewright.h"

namespace kest {

win::HRESULT UploadPackage(Bundlewright& bundle, host::IPropertySet*, const UploadRequest&) {
  return bundle.CleanupOnError(win::E_NOTIMPL);
}

}  // namespace kest
