#pragma once

// Internal to the host library: the catalog of a geodatabase over one SQLite connection, shared
// by the dataset objects, the schema exporter and importer and the data connections.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/geodatabase/Datasets.h"
#include "platform/hresult.h"

struct sqlite3;

namespace host::gdb {

struct Field {
  std::u16string name;
  std::u16string type;  // INTEGER, REAL, TEXT, BLOB or NUMERIC
  bool primaryKey = false;
};

struct Item {
  std::u16string name;
  win::LONG type = kDatasetTable;
  std::u16string parent;  // "" at the top level
  win::LONG featureType = kFeatureSimple;
  win::LONG shapeType = kShapeNone;
  std::u16string shapeField;
  win::LONG spatialReference = 0;
  bool enabled = true;
  std::vector<Field> fields;  // for the datasets that have a table

  bool HasTable() const { return type == kDatasetFeatureClass || type == kDatasetTable || type == kDatasetParcelLayer; }
  bool IsFeatureClass() const { return type == kDatasetFeatureClass || type == kDatasetParcelLayer; }
};

// The suffixes of a parcel dataset's parts and their shape types, in order.
inline constexpr const char16_t* kParcelParts[5] = {u"Points", u"Lines", u"LinePoints", u"Control", u"Parcels"};
inline constexpr win::LONG kParcelShapes[5] = {kShapePoint, kShapePolyline, kShapePoint, kShapePoint, kShapePolygon};

// The file geodatabase's SQLite file inside its folder.
inline constexpr const char16_t* kFileGeodatabaseData = u"geodatabase.sqlite";

bool IsFileGeodatabasePath(std::u16string_view path);
bool IsValidFieldName(std::u16string_view name);
// The field type among the five kept, from a declared SQLite type (by SQLite's affinity rules).
std::u16string NormalFieldType(std::u16string_view declared);
bool IsKnownFieldType(std::u16string_view type);
bool EqualNames(std::u16string_view a, std::u16string_view b);

// The five parts of a parcel dataset named name, as items within it.
std::vector<Item> ParcelParts(const std::u16string& name, win::LONG spatialReference);

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens an existing geodatabase (a ".gdb" folder, or any SQLite file). E_INVALIDARG for an
  // empty path; ERROR_FILE_NOT_FOUND; ERROR_INVALID_DATA for what is no SQLite database.
  static win::HRESULT Open(std::u16string_view workspacePath, std::shared_ptr<Database>* out);
  // Makes a new empty geodatabase at workspacePath (a ".gdb" folder or a file) with its
  // catalog. ERROR_ALREADY_EXISTS when the path is taken; nothing is left on failure.
  static win::HRESULT Create(std::u16string_view workspacePath, std::shared_ptr<Database>* out);

  const std::u16string& Path() const { return path_; }

  // Every dataset: the catalog's in its order, then the tables it does not list.
  win::HRESULT Items(std::vector<Item>* items);
  // S_OK with the dataset, S_FALSE when there is none of that name (ignoring case).
  win::HRESULT Find(std::u16string_view name, Item* item);
  // The feature dataset holding name through its parents ("" for none).
  std::u16string FeatureDatasetOf(std::u16string_view name);
  // Creates the datasets in list order, in one transaction (all or none). Parents must exist
  // or come earlier in the list. E_INVALIDARG for what cannot be a dataset;
  // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) for a name in use.
  win::HRESULT AddItems(const std::vector<Item>& items);
  win::HRESULT SetEnabled(std::u16string_view name, bool enabled);
  win::HRESULT AddField(std::u16string_view dataset, const Field& field);

 private:
  Database(sqlite3* db, std::u16string path) : db_(db), path_(std::move(path)) {}
  win::HRESULT Exec(const char* sql);
  win::HRESULT EnsureCatalog();
  win::HRESULT ValidateNew(const std::vector<Item>& items);

  sqlite3* db_;
  std::u16string path_;
};

}  // namespace host::gdb
