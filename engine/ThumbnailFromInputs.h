#pragma once

// The content layers and the thumbnail a build takes from its input documents
// (Bundlewright::CreateThumbnailFromInputs), and the scope that keeps a drawn thumbnail to the
// call that drew it.

#include "engine/Bundlewright.h"
#include "host/objects/picture/Picture.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace kest {

// Runs CreateThumbnailFromInputs for one call. A picture drawn from this call's inputs shows
// that call's layers only: when the scope goes, it is dropped from the object again (unless
// something replaced it meanwhile), so that the next call on the object draws its own instead
// of reusing it. A picture the caller gave stays.
class ThumbnailFromInputsScope {
 public:
  explicit ThumbnailFromInputsScope(Bundlewright& bundle) : bundle_(bundle) {}
  ~ThumbnailFromInputsScope() {
    if (drawn_ && bundle_.thumbnailPicture.get() == drawn_.get()) bundle_.thumbnailPicture = nullptr;
  }
  ThumbnailFromInputsScope(const ThumbnailFromInputsScope&) = delete;
  ThumbnailFromInputsScope& operator=(const ThumbnailFromInputsScope&) = delete;

  // CreateThumbnailFromInputs' result.
  win::HRESULT Create() {
    const win::ComPtr<host::IHostPicture> before = bundle_.thumbnailPicture;
    win::HRESULT hr = bundle_.CreateThumbnailFromInputs();
    if (bundle_.thumbnailPicture && bundle_.thumbnailPicture.get() != before.get()) drawn_ = bundle_.thumbnailPicture;
    return hr;
  }

 private:
  Bundlewright& bundle_;
  win::ComPtr<host::IHostPicture> drawn_;
};

}  // namespace kest
