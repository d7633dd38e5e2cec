#pragma once

// The host's layer and layer enumerator interfaces, as the system sees them: lists of layers
// travel between the layer package builder and the schema packages as an IEnumMELayer.

#include "platform/unknown.h"

namespace host {

struct ICIMDefinition;  // the host's document-model definition of a layer

// A layer of a map or layer file.
struct IMELayer : win::IUnknown {
  // {E8D54E63-36B4-4EBF-B702-9F3F11225876}
  KEST_IID(0xE8D54E63, 0x36B4, 0x4EBF, 0xB7, 0x02, 0x9F, 0x3F, 0x11, 0x22, 0x58, 0x76)
  // The layer's definition (a new reference), or a failure when it has none.
  virtual win::HRESULT GetDefinition(ICIMDefinition** definition) = 0;
};

// Hands out layers one at a time.
struct IEnumMELayer : win::IUnknown {
  // {A86404E8-8747-4CB4-BF21-3AB2735F2F94}
  KEST_IID(0xA86404E8, 0x8747, 0x4CB4, 0xBF, 0x21, 0x3A, 0xB2, 0x73, 0x5F, 0x2F, 0x94)
  // The next layer (a new reference) and S_OK; NULL and S_FALSE past the end; E_POINTER for a
  // NULL out-argument.
  virtual win::HRESULT Next(IMELayer** layer) = 0;
  // Starts again at the first layer.
  virtual win::HRESULT Reset() = 0;
};

inline constexpr const win::IID& IID_IMELayer = IMELayer::kIID;
inline constexpr const win::IID& IID_IEnumMELayer = IEnumMELayer::kIID;

}  // namespace host
