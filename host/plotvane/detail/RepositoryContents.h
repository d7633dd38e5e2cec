#pragma once

// Internal to the host library: what a definition repository holds, for the layer-file writer
// and the data-connection updater.

#include <string>
#include <utility>
#include <vector>

#include "host/plotvane/CIM.h"
#include "host/plotvane/DefinitionRepository.h"

namespace host::docs {

struct RepositoryContents {
  // Stored definitions in the order first stored, with their URIs.
  std::vector<std::pair<std::u16string, win::ComPtr<ICIMDefinition>>> definitions;
  // Objects added as dependencies, by name.
  std::vector<std::pair<std::u16string, win::ComPtr<ICIMDefinition>>> extras;
  win::ComPtr<ILayerFileDocument> document;
};

// The contents of a definition repository of this library; false for a foreign object.
bool ContentsOf(win::IUnknown* repository, RepositoryContents* contents);

}  // namespace host::docs
