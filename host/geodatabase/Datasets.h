#pragma once

// Geodatabase datasets: the workspaces that hold feature datasets, feature classes, tables and
// parcel datasets, their name objects, and the factories that create and open them.
//
// A geodatabase is a SQLite database with a catalog table ("KEST_Items", host/README.md,
// "Geodatabase schemas"): a mobile geodatabase is a ".geodatabase" file, a file geodatabase a
// ".gdb" folder holding "geodatabase.sqlite". Feature classes, tables and parcel layers have a
// SQLite table of their own; feature datasets and parcel datasets are catalog entries only. A
// SQLite table that the catalog does not list counts as a table. Names ignore case.
//
// Every name that becomes a SQLite identifier is checked (IsValidDatasetName) and quoted; values
// are bound. Hookable operations: "GeodatabaseFactory.Create", "GeodatabaseFactory.OpenFromFile",
// "DatasetWorkspace.CreateDataset", "Name.Open".

#include <string_view>

#include "host/export.h"
#include "host/geodatabase/SchemaGuids.h"
#include "host/objects/PropertySet.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// No dataset of that name (HRESULT_FROM_WIN32 of Windows' ERROR_NOT_FOUND, 1168).
inline constexpr win::HRESULT E_DATASET_NOT_FOUND = static_cast<win::HRESULT>(0x80070490);

// Dataset types.
inline constexpr win::LONG kDatasetWorkspace = 1;
inline constexpr win::LONG kDatasetFeatureDataset = 4;
inline constexpr win::LONG kDatasetFeatureClass = 5;
inline constexpr win::LONG kDatasetTable = 10;
// A parcel dataset of a feature dataset whose parts are five feature classes named
// "<name>_Points", "<name>_Lines", "<name>_LinePoints", "<name>_Control" and "<name>_Parcels".
inline constexpr win::LONG kDatasetParcelTables = 22;
// A parcel layer: a feature class of a feature dataset that the dataset lists among its
// sub-datasets rather than among its feature classes.
inline constexpr win::LONG kDatasetParcelLayer = 38;

// Feature types of a feature class.
inline constexpr win::LONG kFeatureSimple = 1;
inline constexpr win::LONG kFeatureAnnotation = 11;
inline constexpr win::LONG kFeatureDimension = 13;
inline constexpr win::LONG kFeatureRasterCatalog = 14;

// Shape types of a feature class.
inline constexpr win::LONG kShapeNone = 0;
inline constexpr win::LONG kShapePoint = 1;
inline constexpr win::LONG kShapeMultipoint = 2;
inline constexpr win::LONG kShapePolyline = 3;
inline constexpr win::LONG kShapePolygon = 4;
inline constexpr win::LONG kShapeMultiPatch = 9;

struct IName;
struct IDatasetName;
struct IWorkspaceName;
struct IEnumDatasetName;

// An opened dataset (also answered by workspaces, with type kDatasetWorkspace).
struct IDataset : win::IUnknown {
  KEST_SCHEMA_IID(0x0001)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT get_Type(win::LONG* type) = 0;
  // The name object that opens it again (a workspace: its workspace name).
  virtual win::HRESULT get_FullName(IName** name) = 0;
};

// Feature classes and parcel layers.
struct IFeatureClass : win::IUnknown {
  KEST_SCHEMA_IID(0x0002)
  virtual win::HRESULT get_FeatureType(win::LONG* type) = 0;
  virtual win::HRESULT get_ShapeType(win::LONG* type) = 0;
  virtual win::HRESULT get_ShapeFieldName(win::BSTR* name) = 0;
  // The feature dataset that holds it, through a parcel dataset or directly ("" for none).
  virtual win::HRESULT get_FeatureDatasetName(win::BSTR* name) = 0;
};

// Whether a dataset is in use. The schema import creates its datasets switched off; a layer
// re-pointed to one switches it on.
struct IDatasetSwitch : win::IUnknown {
  KEST_SCHEMA_IID(0x0003)
  virtual win::HRESULT get_Enabled(win::VARIANT_BOOL* enabled) = 0;
  virtual win::HRESULT put_Enabled(win::VARIANT_BOOL enabled) = 0;
};

// A geodatabase: lists its datasets by type, opens and creates them.
struct IDatasetWorkspace : win::IUnknown {
  KEST_SCHEMA_IID(0x0004)
  virtual win::HRESULT get_PathName(win::BSTR* path) = 0;
  // The names of the datasets of that type at the top level (not within a feature dataset), in
  // catalog order; an empty list for a type it has none of.
  virtual win::HRESULT get_DatasetNames(win::LONG type, IEnumDatasetName** names) = 0;
  // Any dataset by its name (ignoring case); E_DATASET_NOT_FOUND when none.
  virtual win::HRESULT OpenDataset(win::LPCOLESTR name, IDataset** dataset) = 0;
  // A new empty dataset. parent: "" or a feature dataset (feature classes, parcel datasets and
  // parcel layers). Feature classes and parcel layers get the fields "OBJECTID" (INTEGER,
  // primary key) and "Shape" (BLOB); tables "OBJECTID"; a parcel dataset also creates its five
  // parts (shape types 1, 3, 1, 1, 4). E_INVALIDARG for a name IsValidDatasetName refuses, an
  // unknown type or parent; HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) for a name in use.
  virtual win::HRESULT CreateDataset(win::LPCOLESTR name, win::LONG type, win::LPCOLESTR parent, win::LONG featureType,
                                     win::LONG shapeType, win::LONG spatialReference) = 0;
  // Adds a field to a feature class or table. type: "INTEGER", "REAL", "TEXT", "BLOB" or
  // "NUMERIC" (else E_INVALIDARG).
  virtual win::HRESULT AddField(win::LPCOLESTR dataset, win::LPCOLESTR field, win::LPCOLESTR type) = 0;
};

// Qualified names of a database that has owners (the workspaces here have none: names stay).
struct ISQLSyntax : win::IUnknown {
  KEST_SCHEMA_IID(0x0005)
  // "database.owner.table", leaving out empty parts.
  virtual win::HRESULT QualifyTableName(win::LPCOLESTR database, win::LPCOLESTR owner, win::LPCOLESTR table,
                                        win::BSTR* qualified) = 0;
  virtual win::HRESULT QualifyColumnName(win::LPCOLESTR table, win::LPCOLESTR column, win::BSTR* qualified) = 0;
};

// The database and owner of a connection to a server database (not answered by these
// geodatabases).
struct IConnectionInfo : win::IUnknown {
  KEST_SCHEMA_IID(0x0006)
  virtual win::HRESULT get_Database(win::BSTR* database) = 0;
  virtual win::HRESULT get_Owner(win::BSTR* owner) = 0;
};

// ---- names ------------------------------------------------------------------------------------

// Opens what it names: a workspace name a workspace (IDatasetWorkspace), a dataset name the
// dataset (IDataset).
struct IName : win::IUnknown {
  KEST_SCHEMA_IID(0x0010)
  virtual win::HRESULT Open(win::IUnknown** object) = 0;
};

struct IWorkspaceName : win::IUnknown {
  KEST_SCHEMA_IID(0x0011)
  virtual win::HRESULT get_PathName(win::BSTR* path) = 0;
  virtual win::HRESULT put_PathName(win::LPCOLESTR path) = 0;
};

struct IDatasetName : win::IUnknown {
  KEST_SCHEMA_IID(0x0012)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT put_Name(win::LPCOLESTR name) = 0;
  virtual win::HRESULT get_Type(win::LONG* type) = 0;
  // S_FALSE with NULL when it has none (a name of a schema document).
  virtual win::HRESULT get_WorkspaceName(IWorkspaceName** name) = 0;
  virtual win::HRESULT putref_WorkspaceName(IWorkspaceName* name) = 0;
};

// Names of feature classes and parcel layers.
struct IFeatureClassName : win::IUnknown {
  KEST_SCHEMA_IID(0x0013)
  virtual win::HRESULT get_FeatureType(win::LONG* type) = 0;
  virtual win::HRESULT put_FeatureType(win::LONG type) = 0;
  virtual win::HRESULT get_ShapeFieldName(win::BSTR* name) = 0;
  virtual win::HRESULT put_ShapeFieldName(win::LPCOLESTR name) = 0;
  virtual win::HRESULT get_ShapeType(win::LONG* type) = 0;
  virtual win::HRESULT put_ShapeType(win::LONG type) = 0;
  // The feature dataset it was listed from ("" when not known).
  virtual win::HRESULT get_FeatureDatasetName(win::BSTR* name) = 0;
  virtual win::HRESULT put_FeatureDatasetName(win::LPCOLESTR name) = 0;
};

// Names of feature datasets: the names that a schema index's "Dataset" texts use.
struct IFeatureDatasetName : win::IUnknown {
  KEST_SCHEMA_IID(0x0014)
  // Its feature classes (not its parcel datasets or parcel layers).
  virtual win::HRESULT get_FeatureClassNames(IEnumDatasetName** names) = 0;
};

// Names of datasets that hold others (feature datasets and parcel datasets).
struct IDatasetContainerName : win::IUnknown {
  KEST_SCHEMA_IID(0x0015)
  // The datasets of that type directly within it.
  virtual win::HRESULT get_SubsetNames(win::LONG type, IEnumDatasetName** names) = 0;
};

struct IEnumDatasetName : win::IUnknown {
  KEST_SCHEMA_IID(0x0016)
  // S_OK with a new reference; S_FALSE with NULL past the end.
  virtual win::HRESULT Next(IDatasetName** name) = 0;
  virtual win::HRESULT Reset() = 0;
};

// ---- factories ----------------------------------------------------------------------------------

struct IGeodatabaseFactory : win::IUnknown {
  KEST_SCHEMA_IID(0x0020)
  // A new empty geodatabase name (a plain file name: ".gdb" is appended for a file geodatabase,
  // ".geodatabase" for a mobile one, when it ends otherwise) in the existing folder parent.
  // properties and window are accepted and not used. E_INVALIDARG for an empty or unsafe name;
  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) without the folder; ERROR_ALREADY_EXISTS when the
  // name is taken.
  virtual win::HRESULT Create(win::LPCOLESTR parent, win::LPCOLESTR name, IPropertySet* properties, win::HWND window,
                              IWorkspaceName** workspaceName) = 0;
  // Opens a geodatabase of either kind. E_INVALIDARG for an empty path; ERROR_FILE_NOT_FOUND;
  // ERROR_INVALID_DATA for what is no geodatabase.
  virtual win::HRESULT OpenFromFile(win::LPCOLESTR path, win::HWND window, IDatasetWorkspace** workspace) = 0;
};

inline constexpr win::CLSID CLSID_FileGeodatabaseFactory = detail::SchemaClassId(0x0020);
inline constexpr win::CLSID CLSID_MobileGeodatabaseFactory = detail::SchemaClassId(0x0021);
// A feature class name (IName, IDatasetName, IFeatureClassName): type kDatasetFeatureClass,
// feature type 1, shape field "Shape", shape type 0, until set.
inline constexpr win::CLSID CLSID_FeatureClassName = detail::SchemaClassId(0x0022);
inline constexpr win::CLSID CLSID_WorkspaceName = detail::SchemaClassId(0x0023);

// Whether path names a geodatabase by its form: a ".geodatabase" file or a ".gdb" folder (the
// extension, ignoring case; nothing is looked at on disk).
KEST_HOST_API bool IsGeodatabasePath(const char16_t* path);
// A name that can be a dataset's: 1 to 128 characters, no control character, no quote, not
// beginning with "sqlite_" or "KEST_" (ignoring case).
KEST_HOST_API bool IsValidDatasetName(std::u16string_view name);
// Opens the geodatabase at path as either factory does.
KEST_HOST_API win::HRESULT OpenGeodatabase(const char16_t* path, IDatasetWorkspace** workspace);

}  // namespace host
