#pragma once

// The feature workspace of a mobile geodatabase: its tables opened or created from a field set,
// rows with typed values, and the edit calls, over one SQLite connection per workspace. Also
// the workspace opener that turns a geodatabase path into a name which opens such a workspace.
// Format: host/README.md, "Feature workspaces".
//
// A geodatabase is always opened as it is, never created: a path that names no file gives
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) and leaves nothing behind. Table and field names
// are checked (IsValidDatasetName, no quote or control character) and quoted; values are bound.
// The workspace also answers IWorkspace (host/geodatabase/Geodatabase.h): its path, SQL and
// connection state.
//
// Hookable operations: "WorkspaceOpener.GetWorkspaceName", "FeatureWorkspaceName.Open",
// "FeatureWorkspace.OpenTable", "FeatureWorkspace.CreateTable", "WorkspaceEdit.StartEditing",
// "WorkspaceEdit.StopEditing", "Table.CreateRow", "Row.put_Value", "Row.Store".

#include "host/export.h"
#include "host/geodatabase/Datasets.h"
#include "host/geodatabase/Geodatabase.h"
#include "host/geodatabase/MobileGuids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// Field types (host field type codes).
inline constexpr win::LONG kFieldTypeSmallInteger = 0;  // SQLite INTEGER
inline constexpr win::LONG kFieldTypeInteger = 1;       // INTEGER (32-bit)
inline constexpr win::LONG kFieldTypeSingle = 2;        // REAL
inline constexpr win::LONG kFieldTypeDouble = 3;        // REAL
inline constexpr win::LONG kFieldTypeString = 4;        // TEXT, TEXT(<length>) with a length
inline constexpr win::LONG kFieldTypeOID = 6;           // INTEGER PRIMARY KEY, assigned on store
inline constexpr win::LONG kFieldTypeBlob = 8;          // BLOB

struct IField : win::IUnknown {
  KEST_MOBILE_IID(0x0001)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT get_AliasName(win::BSTR* alias) = 0;  // the name when none was set
  virtual win::HRESULT get_Type(win::LONG* type) = 0;
  virtual win::HRESULT get_Length(win::LONG* length) = 0;   // 0: no limit
};

// A field being made (CLSID_Field): a string field of no length until set.
struct IFieldEdit : win::IUnknown {
  KEST_MOBILE_IID(0x0002)
  virtual win::HRESULT put_Name(win::LPCOLESTR name) = 0;
  virtual win::HRESULT put_AliasName(win::LPCOLESTR alias) = 0;
  virtual win::HRESULT put_Type(win::LONG type) = 0;      // E_INVALIDARG for a code not listed above
  virtual win::HRESULT put_Length(win::LONG length) = 0;  // E_INVALIDARG below 0
};

struct IFields : win::IUnknown {
  KEST_MOBILE_IID(0x0003)
  virtual win::HRESULT get_FieldCount(win::LONG* count) = 0;
  virtual win::HRESULT get_Field(win::LONG index, IField** field) = 0;  // DISP_E_BADINDEX outside
  // The index of the field of that name (ignoring case), -1 when there is none.
  virtual win::HRESULT FindField(win::LPCOLESTR name, win::LONG* index) = 0;
};

// A field set being made (CLSID_Fields).
struct IFieldsEdit : win::IUnknown {
  KEST_MOBILE_IID(0x0004)
  virtual win::HRESULT AddField(IField* field) = 0;  // one reference held; E_POINTER for NULL
};

// One row of a table: a new row holds NULL everywhere until values are put.
struct IRow : win::IUnknown {
  KEST_MOBILE_IID(0x0005)
  // The row's object id; -1 before its first store.
  virtual win::HRESULT get_OID(win::LONG* oid) = 0;
  virtual win::HRESULT get_Value(win::LONG index, win::VARIANT* value) = 0;
  // VT_EMPTY and VT_NULL put NULL. Integer fields take integers, booleans and decimal texts
  // ("42", converted as the geodatabase converts); real fields numbers and number texts; string
  // fields texts and numbers (as their text); blob fields VT_ARRAY | VT_UI1. DISP_E_TYPEMISMATCH
  // for a value that does not convert, DISP_E_OVERFLOW for an integer outside the field's range,
  // E_INVALIDARG for the object id field, DISP_E_BADINDEX for an index outside the fields.
  virtual win::HRESULT put_Value(win::LONG index, const win::VARIANT& value) = 0;
  // Inserts the row (first store) or updates it. E_INVALIDARG when a text is longer than its
  // field's length; E_GEODATABASE_SQL_FAILED when SQLite refuses; E_UNEXPECTED once the
  // workspace's connection is closed.
  virtual win::HRESULT Store() = 0;
};

struct ITable : win::IUnknown {
  KEST_MOBILE_IID(0x0006)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT get_Fields(IFields** fields) = 0;
  virtual win::HRESULT FindField(win::LPCOLESTR name, win::LONG* index) = 0;  // as IFields
  virtual win::HRESULT CreateRow(IRow** row) = 0;
  virtual win::HRESULT get_RowCount(win::LONG* count) = 0;
};

struct IFeatureWorkspace : win::IUnknown {
  KEST_MOBILE_IID(0x0007)
  // E_DATASET_NOT_FOUND when the geodatabase has no table of that name (ignoring case).
  virtual win::HRESULT OpenTable(win::LPCOLESTR name, ITable** table) = 0;
  // A new table with the fields in order. classId and extensionClassId may be NULL (they are
  // accepted and not kept); the configuration keyword is accepted ("" is the default). A field
  // set needs unique, valid names and at most one object id field. E_INVALIDARG for a name
  // IsValidDatasetName refuses or an unfit field set; HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)
  // for a name in use.
  virtual win::HRESULT CreateTable(win::LPCOLESTR name, IFields* fields, const win::GUID* classId,
                                   const win::GUID* extensionClassId, win::LPCOLESTR configKeyword,
                                   ITable** table) = 0;
};

// The edit calls: one transaction of the connection. What is stored between the two calls is
// kept (save true) or undone (save false) as a whole.
struct IWorkspaceEdit : win::IUnknown {
  KEST_MOBILE_IID(0x0008)
  virtual win::HRESULT StartEditing() = 0;  // E_UNEXPECTED while an edit is open
  virtual win::HRESULT StopEditing(win::VARIANT_BOOL save) = 0;  // E_UNEXPECTED without one
  virtual win::HRESULT get_IsBeingEdited(win::VARIANT_BOOL* editing) = 0;
};

// Turns a geodatabase path into a workspace name (IName, IWorkspaceName) whose Open gives a
// feature workspace. Nothing is opened until then.
struct IWorkspaceOpener : win::IUnknown {
  KEST_MOBILE_IID(0x0009)
  // E_INVALIDARG for an empty path.
  virtual win::HRESULT GetWorkspaceName(win::LPCOLESTR path, IName** name) = 0;
};

inline constexpr win::CLSID CLSID_Field = detail::MobileClassId(0x0001);
inline constexpr win::CLSID CLSID_Fields = detail::MobileClassId(0x0003);
inline constexpr win::CLSID CLSID_WorkspaceOpener = detail::MobileClassId(0x0009);

// Opens the geodatabase file at path as a feature workspace (what the opener's names do).
KEST_HOST_API win::HRESULT OpenFeatureWorkspace(const char16_t* path, IFeatureWorkspace** workspace);

}  // namespace host
