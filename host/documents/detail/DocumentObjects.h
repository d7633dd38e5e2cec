#pragma once

// Internal to the host library: the JSON behind this library's project items.

#include "host/documents/Documents.h"
#include "host/plotvane/detail/DocumentJson.h"

namespace host::docs {

// nullptr for an item of another library.
Json* ProjectItemJson(IProjectItem* item);

}  // namespace host::docs
