#pragma once

// Objects saved into and loaded from streams. A saved object is its class id (16 bytes, the
// GUID's fields little-endian as on Windows) followed by what its IPersistStream::Save writes;
// loading creates the class by that id (through the COM runtime, so a class that will not
// create makes the load fail) and hands it the rest of the stream.

#include "host/export.h"
#include "platform/unknown.h"

namespace host {

// E_POINTER for a NULL stream or object; E_NOINTERFACE when the object has no IPersistStream;
// else the first failure of GetClassID, the write or Save.
KEST_HOST_API win::HRESULT SaveObject(win::IStream* stream, win::IUnknown* object);
// *out := a new object, asked for iid. E_POINTER for NULL arguments; STG_E_READFAULT when the
// stream ends inside the class id; the creation's failure; E_NOINTERFACE when the class has no
// IPersistStream; else the failure of Load or of the final query. *out stays NULL on failure.
KEST_HOST_API win::HRESULT LoadObject(win::IStream* stream, win::REFIID iid, void** out);

}  // namespace host
