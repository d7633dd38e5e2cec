#pragma once

// Layers as a person names them on the command line: the top-level layers of layer files
// (".lyrx"), built by the host's document model, and the enumerator that hands them to the
// component.

#include <string>
#include <vector>

#include "host/com/Object.h"
#include "host/layers/MELayer.h"
#include "platform/unknown.h"

namespace kestpack {

// Appends the top-level layers of the layer file at path (absolute), in the file's order: S_OK,
// or the host's failure (with its description of the file in the thread's error object).
win::HRESULT LayerFileLayers(const std::u16string& path, std::vector<win::ComPtr<host::IMELayer>>* out);

// The layers one at a time, from the start again on Reset.
class LayerList final : public host::ComObject<LayerList, host::IEnumMELayer> {
 public:
  explicit LayerList(std::vector<win::ComPtr<host::IMELayer>> layers) : layers_(std::move(layers)) {}
  win::HRESULT Next(host::IMELayer** layer) override;
  win::HRESULT Reset() override;
  void* QueryOther(win::REFIID) { return nullptr; }

 private:
  std::vector<win::ComPtr<host::IMELayer>> layers_;
  size_t next_ = 0;
};

}  // namespace kestpack
