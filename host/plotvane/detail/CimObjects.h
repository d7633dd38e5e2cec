#pragma once

// Internal to the host library: making definition, repository and layer objects from a
// document's JSON, reaching the JSON behind a definition, and the text getters' BSTR.

#include <string>

#include "host/plotvane/CIM.h"
#include "host/plotvane/detail/DocumentJson.h"

namespace host::docs {

// A definition object over a copy of json. type is "map", "layer" or "table"; for "layer" and
// "table" a "type" member of json decides when present. documentPath: the document it was read
// from, when it was (ICIMDefinitionOrigin).
win::ComPtr<ICIMDefinition> MakeDefinition(const Json& json, std::u16string_view baseFolder, const char* type,
                                           std::u16string_view documentPath = {});
// The JSON of one of this library's definitions (nullptr for a foreign object). Changes show
// in the definition.
Json* DefinitionJson(ICIMDefinition* definition);
std::u16string DefinitionBaseFolder(ICIMDefinition* definition);

// A repository holding the maps and definitions of a document (maps first, then definitions,
// in document order).
win::ComPtr<ICIMRepository> MakeRepository(const Document& doc);

// The definition behind one of this library's layer objects.
win::ComPtr<ICIMDefinition> LayerDefinition(IMELayer* layer);

// The envelope and spatial reference of a definition, or null when it has none.
win::ComPtr<ISpatialReference> SpatialReferenceOf(win::LONG code);
win::ComPtr<IEnvelope> ExtentOf(const Json& json);

// *out := a new BSTR of text, up to its first NUL as SysAllocString takes it; E_POINTER for a
// null out, E_OUTOFMEMORY when it cannot be made. The document classes' text getters.
win::HRESULT OutText(const std::u16string& text, win::BSTR* out);

}  // namespace host::docs
