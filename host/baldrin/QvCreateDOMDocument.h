#pragma once

// A new, empty XML DOM document (the host's DOM, created by class id, so the platform's
// class-creation hooks apply). Loading through it always completes before load returns.

#include <cstdint>

#include "host/export.h"
#include "host/objects/xml/XMLDOM.h"

namespace host {

// flags: the DOM flavour the caller asks for; the host has one DOM, so every value gives the
// same document (the callers pass 1). *out is NULL on failure.
KEST_HOST_API win::HRESULT QvCreateDOMDocument(int32_t flags, IXMLDOMDocument** out);

}  // namespace host
