#pragma once

// Schema documents of geodatabases: the XML workspace exporter writes every dataset of a
// geodatabase (types, feature and shape types, spatial references, fields) without any row into
// an XML file; the importer creates those datasets, empty, in another geodatabase, renaming what
// clashes with names the target already has through a name mapping. Format: host/README.md,
// "Geodatabase schemas".
//
// A schema document comes from anywhere (a package): it is read with the host's safe DOM, and
// every name and field type is checked before anything is created; an import creates all of its
// datasets or none.
//
// Hookable operations: "XMLWorkspaceExporter.ExportWorkspace", "XMLWorkspaceImporter.GenerateNameMapping",
// "XMLWorkspaceImporter.ImportWorkspace".

#include "host/export.h"
#include "host/geodatabase/Datasets.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// A schema document that cannot be used (unknown root, a name or field type that is refused, a
// dataset whose parent is missing).
inline constexpr win::HRESULT E_SCHEMA_DOCUMENT_INVALID = static_cast<win::HRESULT>(0x8004A211);

struct IXMLWorkspaceExport : win::IUnknown {
  KEST_SCHEMA_IID(0x0030)
  // Writes the schema of workspace (an IDatasetWorkspace of this host) to path, replacing a file
  // there. reserved and binary are accepted and not used.
  virtual win::HRESULT ExportWorkspace(win::IUnknown* workspace, win::LPCOLESTR path, win::IUnknown* reserved,
                                       win::VARIANT_BOOL binary) = 0;
};

struct IEnumNameMapping;

// One dataset of a schema document and the name it will get in the target.
struct INameMapping : win::IUnknown {
  KEST_SCHEMA_IID(0x0031)
  // Whether the target name is taken in the target (for a parcel dataset: also a part's name).
  virtual win::HRESULT get_NameConflict(win::VARIANT_BOOL* conflict) = 0;
  // A free name for the workspace targetName names: "<target name>_<n>", the first n from 1 that
  // neither the target nor another entry of the mapping holds.
  virtual win::HRESULT GetSuggestedName(win::IUnknown* targetName, win::BSTR* name) = 0;
  virtual win::HRESULT get_TargetName(win::BSTR* name) = 0;
  virtual win::HRESULT put_TargetName(win::LPCOLESTR name) = 0;
  // The dataset's name in the schema document (IDatasetName; IFeatureDatasetName for a feature
  // dataset).
  virtual win::HRESULT get_SourceName(win::IUnknown** name) = 0;
  // The datasets within a feature dataset; S_FALSE with NULL for others.
  virtual win::HRESULT get_Children(IEnumNameMapping** children) = 0;
};

struct IEnumNameMapping : win::IUnknown {
  KEST_SCHEMA_IID(0x0032)
  virtual win::HRESULT Next(INameMapping** mapping) = 0;  // S_FALSE with NULL past the end
  virtual win::HRESULT Reset() = 0;
};

struct IXMLWorkspaceImport : win::IUnknown {
  KEST_SCHEMA_IID(0x0033)
  // The mapping of the document's top-level datasets (with their children) against target (an
  // IDatasetWorkspace): every target name starts as the source name; *conflicts tells whether
  // any is taken. E_POINTER for NULL outs; the failure of reading the document or the target.
  virtual win::HRESULT GenerateNameMapping(win::LPCOLESTR schemaPath, win::IUnknown* target,
                                           IEnumNameMapping** mapping, win::VARIANT_BOOL* conflicts) = 0;
  // Creates the document's datasets in target under the mapping's target names (mapping NULL:
  // their own names), empty and switched off; a parcel dataset's parts follow its name.
  // spatialReference (may be NULL) goes to the datasets the document gives none. schemaOnly is
  // accepted (a schema document holds no rows). HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when a
  // name is taken, E_SCHEMA_DOCUMENT_INVALID, or the failure of reading the document; nothing is
  // created then.
  virtual win::HRESULT ImportWorkspace(win::LPCOLESTR schemaPath, IEnumNameMapping* mapping, win::IUnknown* target,
                                       win::VARIANT_BOOL schemaOnly, ISpatialReference* spatialReference) = 0;
};

inline constexpr win::CLSID CLSID_XMLWorkspaceExporter = detail::SchemaClassId(0x0030);
inline constexpr win::CLSID CLSID_XMLWorkspaceImporter = detail::SchemaClassId(0x0033);

// A new geodatabase at target (of the kind IsGeodatabasePath tells from target's form) with the
// datasets of the geodatabase at source, empty. S_OK; E_INVALIDARG when either is no
// geodatabase path; ERROR_ALREADY_EXISTS when target exists; the failure of reading the source
// or writing the target (no target is left then).
KEST_HOST_API win::HRESULT CopyGeodatabaseSchema(const char16_t* source, const char16_t* target);

}  // namespace host
