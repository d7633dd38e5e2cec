#pragma once

// The definition repository: the definitions (and the layer document) that one layer file is
// written from, and the layer objects made from them. MapX::CreateLayersJSONFile writes a
// repository into a layer file; the schema packages also store a layer's definition in one to
// re-point it.
//
// Objects are kept as they are given (not copied): a stored definition changed later, through
// the repository or not, is the definition the layer objects made from it use.
//
// Hookable operations: "DefinitionRepository.StoreObject", "DefinitionRepository.AddObject".

#include "host/geodatabase/SchemaGuids.h"
#include "host/plotvane/CIM.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IDefinitionRepository : win::IUnknown {
  KEST_SCHEMA_IID(0x0050)
  // A binary reference: an object (a definition of this host) the layer file carries as a
  // dependency named name. E_POINTER for NULLs; E_INVALIDARG for an empty name or an object
  // that is no definition.
  virtual win::HRESULT AddObject(win::LPCOLESTR name, win::IUnknown* object) = 0;
  // The URI to store object under: a definition's own URI when it has one, else a new one below
  // baseName ("kest:layer/<baseName>/<n>"); a layer document's "kest:document/<baseName>".
  // E_INVALIDARG for another kind of object.
  virtual win::HRESULT GetURI(win::IUnknown* object, win::LPCOLESTR baseName, win::BSTR* uri) = 0;
  // Keeps object (a definition or a layer document) under uri, which a definition also takes as
  // its own; an object stored under that URI before is replaced.
  virtual win::HRESULT StoreObject(win::LPCOLESTR uri, win::IUnknown* object) = 0;
  // The definition stored under uri (S_FALSE with NULL when none).
  virtual win::HRESULT GetStoredDefinition(win::LPCOLESTR uri, ICIMDefinition** definition) = 0;
  // A layer object of the layer definition stored under uri, its sublayers made from the stored
  // definitions their URIs name. E_INVALIDARG for an unknown URI; E_FAIL when a sublayer is
  // missing or sublayers refer to each other in a circle.
  virtual win::HRESULT CreateStoredLayer(win::LPCOLESTR uri, IMELayer** layer) = 0;
};

// The layer document of a layer file: its name and the few properties written with it.
struct ILayerFileDocument : win::IUnknown {
  KEST_SCHEMA_IID(0x0051)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT put_Name(win::LPCOLESTR name) = 0;
  virtual win::HRESULT get_URI(win::BSTR* uri) = 0;
  virtual win::HRESULT put_URI(win::LPCOLESTR uri) = 0;
};
struct ILayerFileDocumentInfo : win::IUnknown {
  KEST_SCHEMA_IID(0x0052)
  virtual win::HRESULT get_ReadOnly(win::VARIANT_BOOL* value) = 0;
  virtual win::HRESULT put_ReadOnly(win::VARIANT_BOOL value) = 0;
  virtual win::HRESULT get_Title(win::BSTR* title) = 0;
  virtual win::HRESULT put_Title(win::LPCOLESTR title) = 0;
};
struct ILayerFileDocumentOrder : win::IUnknown {
  KEST_SCHEMA_IID(0x0053)
  // Where the file sorts among layer files offered together (0 first).
  virtual win::HRESULT get_Position(win::LONG* position) = 0;
  virtual win::HRESULT put_Position(win::LONG position) = 0;
};

inline constexpr win::CLSID CLSID_DefinitionRepository = detail::SchemaClassId(0x0050);
inline constexpr win::CLSID CLSID_LayerFileDocument = detail::SchemaClassId(0x0051);

}  // namespace host
