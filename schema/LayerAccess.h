#pragma once

// What the schema packages ask of a host layer, and the file names they make from layer names.

#include "host/baldrin/String.h"
#include "host/layers/MELayer.h"
#include "host/objects/TrackCancel.h"
#include "host/plotvane/LayerInterfaces.h"
#include "platform/unknown.h"

namespace kest::schema {

// Layer trees of foreign objects may not end: walks stop this deep.
inline constexpr int kMaxLayerDepth = 64;

// The layer's ICIMLayerDefinition: the layer's own, else its definition's (NULL when neither).
win::ComPtr<host::ICIMLayerDefinition> LayerDefinitionOf(host::IMELayer* layer);
// Name and description as ICIMLayerDefinition reports them ("" without it).
host::String LayerName(host::IMELayer* layer);
host::String LayerDescription(host::IMELayer* layer);
// A group: the composite-layer and the group-layer interface both.
bool IsGroupLayer(host::IMELayer* layer);
// The layer-object interface of a leaf with data (host::IDataLayer).
bool IsLayerObject(host::IMELayer* layer);
// Whether the work may go on: no tracker, or its answer exactly VARIANT_TRUE.
bool Continues(host::ITrackCancel* tracker);

// A path in folder for a file named after text (repaired into one plain name, so that it stays
// in folder, that XML can hold) with extension: folder/name.ext, or name_1.ext, name_2.ext, ... when that is taken,
// also when it is taken in another letter case.
host::String FreeFilePath(const host::String& folder, const host::String& text, const char16_t* extension);
// Whether name is one plain file name (no separator, not "." or "..", nothing a name cannot hold).
bool IsPlainFileName(const host::String& name);

}  // namespace kest::schema
