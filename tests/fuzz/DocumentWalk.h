#pragma once

// Reads everything the host's document model gives about what a reader made of an input:
// every getter of a definition, and a layer with its sublayers.

#include "host/layers/MELayer.h"
#include "host/objects/Arrays.h"
#include "host/plotvane/CIM.h"

namespace kest::fuzz {

void TouchDefinition(host::ICIMDefinition* definition);
void TouchLayer(host::IMELayer* layer);
// Every element of an array that is a definition or a layer.
void TouchArray(host::IArray* array);

}  // namespace kest::fuzz
