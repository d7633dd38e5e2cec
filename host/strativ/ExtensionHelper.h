#pragma once

// Strativ's layer extension helper.

#include "host/export.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

class KEST_HOST_API ExtensionHelper {
 public:
  // Gives the layer its copyright text (ILayerCopyright). E_POINTER for a NULL layer,
  // E_NOINTERFACE for a layer that keeps no copyright text.
  static win::HRESULT SetCopyrightText(win::IUnknown* layer, const char16_t* text);
};

}  // namespace host
