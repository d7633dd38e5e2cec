#pragma once

// Internal to the host library: the data of a mobile or basemap consolidation, loaded into one
// mobile geodatabase (a ".geodatabase" SQLite file with its catalog) at the stage root.
//
// What loads: a GeoJSON feature collection (a feature class: one field per property, the
// geometry as GeoJSON text in "Shape"), a CSV table with a header row (a table), and a table or
// feature class of a mobile or file geodatabase named by the data source's dataset (copied with
// its fields, values as they are). Anything else is no table, and is copied as it is by the
// caller. Names from the data become SQLite identifiers only after they are repaired and
// quoted; every value is a bound parameter.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/geodatabase/detail/Catalog.h"
#include "platform/hresult.h"

struct sqlite3;

namespace host::opwick {

// Whether the configuration keyword asks for the mobile layout: one of its ":"-separated parts
// is "READONLY" (ignoring case), as it is for mobile and basemap packages.
bool IsMobileKeyword(std::u16string_view keyword);

using Value = std::variant<std::monostate, int64_t, double, std::string>;

// A data source read as one dataset.
struct SourceTable {
  gdb::Item item;                        // the wanted name and the fields of the new dataset
  std::vector<std::vector<Value>> rows;  // file sources: the rows, in field order
  std::u16string database;               // geodatabase sources: the SQLite file the rows are in,
  std::u16string table;                  //   the table,
  std::vector<std::u16string> columns;   //   and its columns, in field order
};

// Reads the data source at source (dataset: the name the definition gives, may be empty) as a
// dataset. S_OK; S_FALSE when it holds no table this layout loads; E_CONSOLIDATE_DATA_NOT_FOUND
// when a geodatabase lacks the dataset.
win::HRESULT ReadSourceTable(const std::u16string& source, const std::u16string& dataset,
                             const nlohmann::ordered_json& definition, SourceTable* table);

// A new mobile geodatabase that datasets are added to; its connections close with the object.
class MobileGeodatabase {
 public:
  // ERROR_ALREADY_EXISTS when the path is taken.
  static win::HRESULT Create(const std::u16string& path, std::unique_ptr<MobileGeodatabase>* out);
  ~MobileGeodatabase();
  MobileGeodatabase(const MobileGeodatabase&) = delete;
  MobileGeodatabase& operator=(const MobileGeodatabase&) = delete;

  const std::u16string& Path() const { return path_; }
  // Adds the dataset under a free form of its name (handed out), with its rows unless
  // schemaOnly; the rows go in one transaction, all or none.
  win::HRESULT Add(SourceTable& table, bool schemaOnly, std::u16string* name);

 private:
  MobileGeodatabase(std::u16string path, std::shared_ptr<gdb::Database> catalog, sqlite3* db)
      : path_(std::move(path)), catalog_(std::move(catalog)), db_(db) {}
  win::HRESULT InsertRows(const SourceTable& table, const std::u16string& name);

  std::u16string path_;
  std::shared_ptr<gdb::Database> catalog_;
  sqlite3* db_;
  std::set<std::u16string> names_;  // lower case
};

}  // namespace host::opwick
