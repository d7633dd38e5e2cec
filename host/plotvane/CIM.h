#pragma once

// The host's document model as the system sees it: definitions of maps, layers and tables, the
// repository that holds them, the layer document a layer file reads into, and the interfaces of
// the layer and map objects made from definitions.
//
// A definition is identified by its URI. A group layer holds its sublayers by reference: its
// definition lists the URIs of definitions stored elsewhere in the same document. Data sources
// are paths, relative to the folder of the document the definition came from (its base folder)
// or absolute.
//
// Hookable operations: "CIMRepository.Register", "CIMRepository.Store", "CIMRepository.CreateLayer",
// "MapX.ReadLayerFile".

#include "host/layers/MELayer.h"
#include "host/objects/Arrays.h"
#include "host/objects/geometry/Geometry.h"
#include "host/plotvane/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// Definition types, as the repository sorts them.
inline constexpr win::LONG kCIMMapDefinition = 26;
inline constexpr win::LONG kCIMLayerDefinition = 27;
inline constexpr win::LONG kCIMTableDefinition = 28;

// Layer kinds of a layer definition.
inline constexpr win::LONG kLayerKindFeature = 1;
inline constexpr win::LONG kLayerKindRaster = 2;
inline constexpr win::LONG kLayerKindGroup = 3;

struct IGeoDataset;

// Definitions also answer IGeoDataset with their own extent and spatial reference.
struct ICIMDefinition : win::IUnknown {
  KEST_DOCUMENT_IID(0x0001)
  virtual win::HRESULT get_URI(win::BSTR* uri) = 0;  // "" before the repository registers it
  virtual win::HRESULT put_URI(win::LPCOLESTR uri) = 0;
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT put_Name(win::LPCOLESTR name) = 0;
  virtual win::HRESULT get_DefinitionType(win::LONG* type) = 0;  // kCIM...Definition
  virtual win::HRESULT get_LayerKind(win::LONG* kind) = 0;       // kLayerKind..., 0 for maps and tables
  // The data source as written and its dataset name; S_FALSE with "" for both when there is none.
  virtual win::HRESULT GetDataSource(win::BSTR* path, win::BSTR* dataset) = 0;
  // The data source resolved against the base folder (native form); S_FALSE with "" when none.
  virtual win::HRESULT GetDataSourceFullPath(win::BSTR* path) = 0;
  virtual win::HRESULT get_BaseFolder(win::BSTR* folder) = 0;
  virtual win::HRESULT put_BaseFolder(win::LPCOLESTR folder) = 0;
  // A group layer's sublayer URIs, or a map's layer URIs, in order (a new array).
  // E_NOINTERFACE for a definition that holds no sublayers (a feature layer, a table).
  virtual win::HRESULT get_Sublayers(IStringArray** uris) = 0;
  virtual win::HRESULT put_Sublayers(IStringArray* uris) = 0;
  // How the layer's display cache is kept: 3 keeps it, every other value is reset to 0 when the
  // layer is built from a layer file.
  virtual win::HRESULT get_DisplayCacheMode(win::LONG* mode) = 0;
  virtual win::HRESULT put_DisplayCacheMode(win::LONG mode) = 0;
  // The spatial reference's factory code (0 for none) and the extent (S_FALSE, NaN, when none).
  virtual win::HRESULT get_SpatialReferenceCode(win::LONG* code) = 0;
  virtual win::HRESULT GetExtent(double* xmin, double* ymin, double* xmax, double* ymax) = 0;
  // The definition as JSON text (one object, as the documents hold it).
  virtual win::HRESULT ToJSON(win::BSTR* json) = 0;
};

// Where a definition was read from: answered by the definitions a document was read into (a
// layer file, a map, a project), so that a caller can tell which file its layers came from.
struct ICIMDefinitionOrigin : win::IUnknown {
  KEST_DOCUMENT_IID(0x0006)
  // The document's full path; S_FALSE with "" for a definition made otherwise.
  virtual win::HRESULT get_DocumentPath(win::BSTR* path) = 0;
};

// Hands out definitions one at a time.
struct IEnumCIMDefinition : win::IUnknown {
  KEST_DOCUMENT_IID(0x0002)
  // S_OK with a new reference; S_FALSE with NULL past the end.
  virtual win::HRESULT Next(ICIMDefinition** definition) = 0;
  virtual win::HRESULT Reset() = 0;
};

// Holds the definitions of one document and makes objects from them.
struct ICIMRepository : win::IUnknown {
  KEST_DOCUMENT_IID(0x0003)
  // Gives the definition a URI when it has none ("kest:map/1", "kest:layer/2", ...) and adds it;
  // a definition whose URI is registered already takes its place.
  virtual win::HRESULT Register(ICIMDefinition* definition) = 0;
  // Stores the definition's current content under its URI (E_INVALIDARG for one without a URI).
  virtual win::HRESULT Store(ICIMDefinition* definition) = 0;
  // S_OK with the definition; S_FALSE with NULL when no definition has that URI.
  virtual win::HRESULT GetDefinition(win::LPCOLESTR uri, ICIMDefinition** definition) = 0;
  // A layer object of the stored definition, with its sublayers made from their stored
  // definitions. E_INVALIDARG for an unknown URI; E_FAIL when sublayers refer to each other in a
  // circle or a sublayer is missing.
  virtual win::HRESULT CreateLayer(win::LPCOLESTR uri, IMELayer** layer) = 0;
  // Appends the layer's URI to the map definition's layer list (once).
  virtual win::HRESULT BindLayer(IMELayer* layer, ICIMDefinition* map) = 0;
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
};

struct ICIMRepository2 : win::IUnknown {
  KEST_DOCUMENT_IID(0x0004)
  // The definitions of one type, in the order they were registered (a new array).
  virtual win::HRESULT GetDefinitions(win::LONG type, IArray** definitions) = 0;
  // The object a definition stands for: a map object (IMapFrame) or a layer object (IMELayer).
  // S_FALSE with NULL for a definition of another repository or of a table.
  virtual win::HRESULT ResolveObject(ICIMDefinition* definition, win::IUnknown** object) = 0;
};

// What a layer file reads into (MapX::ReadLayerFile).
struct ILayerDocument : win::IUnknown {
  KEST_DOCUMENT_IID(0x0005)
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;
  virtual win::HRESULT GetLayerURIs(IStringArray** uris) = 0;         // the top-level layers, in order
  virtual win::HRESULT GetDefinitions(IArray** definitions) = 0;      // every definition of the file
  virtual win::HRESULT GetDependencies(IStringArray** names) = 0;     // URIs the layers depend on
};

// ---- layer and map objects ------------------------------------------------------------------

// Answered by group layers only.
struct ICompositeLayer : win::IUnknown {
  KEST_DOCUMENT_IID(0x0010)
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
  virtual win::HRESULT get_Layer(win::LONG index, IMELayer** layer) = 0;  // DISP_E_BADINDEX outside
};

// The geographic dataset view: where the data lies.
struct IGeoDataset : win::IUnknown {
  KEST_DOCUMENT_IID(0x0011)
  // A new envelope in the dataset's spatial reference; S_FALSE with NULL when it has no extent.
  virtual win::HRESULT get_Extent(IEnvelope** extent) = 0;
  // S_FALSE with NULL when it has none.
  virtual win::HRESULT get_SpatialReference(ISpatialReference** reference) = 0;
};

struct ILayerProperties : win::IUnknown {
  KEST_DOCUMENT_IID(0x0012)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT get_Description(win::BSTR* text) = 0;
  virtual win::HRESULT get_Credits(win::BSTR* text) = 0;
};

// Layers with a data source.
struct IDataLayer : win::IUnknown {
  KEST_DOCUMENT_IID(0x0013)
  virtual win::HRESULT get_DataSourcePath(win::BSTR* path) = 0;  // resolved (native form)
  virtual win::HRESULT get_DatasetName(win::BSTR* name) = 0;
  // The folder the data is to be found in from now on (a staging folder, say); recorded and
  // handed out again, the definition is not changed.
  virtual win::HRESULT put_DataFolder(win::LPCOLESTR folder) = 0;
  virtual win::HRESULT get_DataFolder(win::BSTR* folder) = 0;
};

// A map made from a map definition.
struct IMapFrame : win::IUnknown {
  KEST_DOCUMENT_IID(0x0014)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT get_LayerCount(win::LONG* count) = 0;
  virtual win::HRESULT get_Layer(win::LONG index, IMELayer** layer) = 0;  // top-level layers
  virtual win::HRESULT get_Definition(ICIMDefinition** definition) = 0;
};

inline constexpr win::CLSID CLSID_CIMRepository = detail::DocumentClassId(0x0003);
inline constexpr win::CLSID CLSID_CIMMapDefinition = detail::DocumentClassId(0x0001);
inline constexpr win::CLSID CLSID_CIMLayerDefinition = detail::DocumentClassId(0x0002);

}  // namespace host
