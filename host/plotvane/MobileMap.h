#pragma once

// The map document object that mobile definitions are made from, its document translator, the
// mobile exporter that writes a map's mobile definition (".mmap" or ".mscene"), and the member
// interfaces of the map's layers and standalone tables with their service layer and table ids.
// Formats: host/README.md, "Mobile maps".
//
// The map document object holds one map document (".mapx" JSON). Its layer collection is every
// layer of the map at any depth, depth first, each group before its sublayers; its table
// collection the map's standalone tables. Members are live: an id put on one is in the document
// the object saves next. The service item workspace text of a member is kept by the object and
// given to the exporter, never saved into the document.
//
// Hookable operations: "CIMMapDocument.LoadFromJSON", "CIMMapDocument.SaveToJSON",
// "DocumentTranslator.Initialize", "MobileExporter.ExportMobileMap",
// "MobileExporter.ExportMobileScene".

#include <cstdint>

#include "host/export.h"
#include "host/geodatabase/MobileGuids.h"
#include "host/objects/PropertySet.h"
#include "host/objects/json/JSON.h"
#include "host/plotvane/CIM.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// A layer or table without a service id.
inline constexpr win::LONG kNoServiceId = -1;

// The build number documents of a release carry in "build": the release code times 100.
KEST_HOST_API win::LONG DocumentBuildOfRelease(uint32_t release);

// Layers of a map document object.
struct IServiceLayerMember : win::IUnknown {
  KEST_MOBILE_IID(0x0020)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT get_ServiceLayerID(win::LONG* id) = 0;  // kNoServiceId when it has none
  virtual win::HRESULT put_ServiceLayerID(win::LONG id) = 0;   // kNoServiceId removes it
};

// Standalone tables of a map document object.
struct IStandaloneTableMember : win::IUnknown {
  KEST_MOBILE_IID(0x0021)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT get_ServiceTableID(win::LONG* id) = 0;
  virtual win::HRESULT put_ServiceTableID(win::LONG id) = 0;
};

// Layers with members of their own ("members" of the definition): each member answers
// IServiceLayerMember with an id of its own.
struct ILayerMembers : win::IUnknown {
  KEST_MOBILE_IID(0x0022)
  virtual win::HRESULT get_MemberCount(win::LONG* count) = 0;
  virtual win::HRESULT get_Member(win::LONG index, win::IUnknown** member) = 0;  // DISP_E_BADINDEX outside
};

// Where a layer's or table's service items are: the geodatabase reference text the mobile
// definition carries (answered by layers and tables of a map document object).
struct IServiceItemWorkspaceMember : win::IUnknown {
  KEST_MOBILE_IID(0x0023)
  virtual win::HRESULT get_ServiceItemWorkspace(win::BSTR* reference) = 0;  // "" when none
  virtual win::HRESULT put_ServiceItemWorkspace(win::LPCOLESTR reference) = 0;
};

// A list of members (layers, or standalone tables) as IUnknown.
struct IMapMemberCollection : win::IUnknown {
  KEST_MOBILE_IID(0x0024)
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
  virtual win::HRESULT get_Member(win::LONG index, win::IUnknown** member) = 0;  // DISP_E_BADINDEX outside
};

// The map's own settings.
struct ICIMMapDefinitionSettings : win::IUnknown {
  KEST_MOBILE_IID(0x0025)
  // Whether clients address the map's layers by their service layer ids ("useServiceLayerIds").
  virtual win::HRESULT get_UseServiceLayerIDs(win::VARIANT_BOOL* use) = 0;
  virtual win::HRESULT put_UseServiceLayerIDs(win::VARIANT_BOOL use) = 0;
};

// CLSID_CIMMapDocument.
struct ICIMMapDocument : win::IUnknown {
  KEST_MOBILE_IID(0x0026)
  // The document version it reads and writes (the current one, "V3.7.0").
  virtual win::HRESULT get_Version(win::BSTR* version) = 0;
  // Loads a map document ("type" "KestMap" with a map) from JSON. properties: "Translator"
  // (VT_UNKNOWN, a document translator of this library; an initialised one brings the document
  // to its target version first and refuses one it cannot), "RelativePath" (VT_BSTR, the
  // document's folder: relative data sources resolve against it), "BaseName" (VT_BSTR, the
  // document's name). E_POINTER for a NULL json; HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for JSON
  // that is no map document; the translator's failure.
  virtual win::HRESULT LoadFromJSON(IJSONObject* json, IPropertySet* properties) = 0;
  // Replaces every member of json with the document: "version" the translator's target when it
  // is initialised, else the object's version; "build" and "release" of that version.
  // E_UNEXPECTED before a load.
  virtual win::HRESULT SaveToJSON(IJSONObject* json, IPropertySet* properties) = 0;
  virtual win::HRESULT get_Layers(IMapMemberCollection** layers) = 0;            // E_UNEXPECTED before a load
  virtual win::HRESULT get_StandaloneTables(IMapMemberCollection** tables) = 0;  // E_UNEXPECTED before a load
  virtual win::HRESULT get_MapDefinition(ICIMMapDefinitionSettings** settings) = 0;
};

// CLSID_DocumentTranslator: brings a document from its version to a target version.
struct IDocumentTranslator : win::IUnknown {
  KEST_MOBILE_IID(0x0027)
  // version and build are the document's ("V3.5.0" and 35000; an empty or unreadable version
  // counts as older than every release); target is the version to translate to. json is the
  // document (accepted; the map document object gives it the document it loads). E_INVALIDARG
  // for a target that is no version text ("V<major>.<minor>.<patch>").
  virtual win::HRESULT Initialize(win::LPCOLESTR version, win::LONG build, win::LPCOLESTR target,
                                  IJSONObject* json) = 0;
  virtual win::HRESULT get_IsInitialized(win::VARIANT_BOOL* initialized) = 0;
};

// CLSID_MobileExporter: a map document object's map as a mobile definition (host/README.md).
struct IMobileExporter : win::IUnknown {
  KEST_MOBILE_IID(0x0028)
  // "BaseName" (VT_BSTR) names the definition (else the map's name); other entries accepted.
  virtual win::HRESULT put_Options(IPropertySet* options) = 0;
  // *json := a new JSON object, *warnings := the warnings, one line each ending with "\n"
  // (possibly ""). E_POINTER for NULLs; E_INVALIDARG for a document that is no map document
  // object of this library; E_UNEXPECTED for one not loaded. On failure nothing is handed out.
  // The repository is accepted.
  virtual win::HRESULT ExportMobileMap(win::IUnknown* mapDocument, ICIMRepository2* repository, win::BSTR* warnings,
                                       IJSONObject** json) = 0;
  virtual win::HRESULT ExportMobileScene(win::IUnknown* mapDocument, ICIMRepository2* repository,
                                         win::BSTR* warnings, IJSONObject** json) = 0;
};

inline constexpr win::CLSID CLSID_CIMMapDocument = detail::MobileClassId(0x0026);
inline constexpr win::CLSID CLSID_DocumentTranslator = detail::MobileClassId(0x0027);
inline constexpr win::CLSID CLSID_MobileExporter = detail::MobileClassId(0x0028);

}  // namespace host
