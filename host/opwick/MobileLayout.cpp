// The mobile layout's geodatabase: data sources read as datasets and loaded into one new mobile
// geodatabase. Identifiers from the data are repaired and quoted, values always bound.

#include "host/opwick/detail/MobileLayout.h"

#include <charconv>
#include <cmath>
#include <map>

#include <sqlite3.h>

#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/geodatabase/Datasets.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace host::opwick {

namespace {

using Json = nlohmann::ordered_json;
using win::HRESULT;

// Counted in UTF-16 units, not in characters or UTF-8 bytes.
constexpr size_t kMaxNameLength = 128;
constexpr char16_t kObjectIdField[] = u"OBJECTID";
constexpr char16_t kShapeField[] = u"Shape";
constexpr win::LONG kGeoJsonSpatialReference = 4326;  // GeoJSON coordinates are WGS 1984

// Cuts to at most length units. If the cut splits a surrogate pair, the leading half is dropped as
// well, so a cap of 128 can give 127 units; a lone half would not convert to valid UTF-8.
std::u16string Capped(std::u16string text, size_t length) {
  if (text.size() > length) {
    text.resize(length);
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();  // half a pair
  }
  return text;
}

// A name the catalog takes: refused characters become "_", the length is capped, a dataset name
// with a reserved prefix ("sqlite_", "KEST_") is moved aside; then the first of name, name_1,
// name_2, ... that taken (lower case) does not hold.
std::u16string FreeName(std::u16string wanted, const std::set<std::u16string>& taken, bool dataset) {
  // Nothing is added to taken here. The caller inserts the lower-case form of the result before
  // asking for the next name, or two columns could get the same one.
  for (char16_t& c : wanted)
    if (c < 0x20 || c == 0x7F || c == u'"') c = u'_';
  if (wanted.empty()) wanted = dataset ? u"dataset" : u"field";
  wanted = Capped(std::move(wanted), kMaxNameLength);
  // For example "sqlite_log" becomes "_sqlite_log". The added character can push a name of full
  // length over the cap, hence the second cut.
  if (dataset && !IsValidDatasetName(wanted)) wanted = Capped(u"_" + wanted, kMaxNameLength);
  // With "roads" and "roads_1" taken, a wanted "Roads" is tried as "Roads", then "Roads_1", and
  // comes back as "Roads_2". The loop ends because taken is finite and each number gives a new
  // suffix.
  for (int n = 0;; ++n) {
    std::u16string suffix = n == 0 ? std::u16string() : u"_" + win::FromUtf8(std::to_string(n));
    // The base is shortened to make room for the suffix: a base of 128 units is cut to 126 before
    // "_1" is added, so the result stays within the cap.
    std::u16string candidate = Capped(wanted, kMaxNameLength - suffix.size()) + suffix;
    if (!taken.count(win::ToLower(candidate))) return candidate;
  }
}

// Doubles each quote inside the name, as SQL requires, so a"b becomes "a""b". Going through UTF-8
// byte by byte works because a quote's byte value does not occur inside a multi-byte sequence.
std::string Quoted(std::u16string_view identifier) {
  std::string out = "\"";
  for (char c : win::ToUtf8(identifier)) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A prepared statement, finalised when it goes.
class Statement {
 public:
  // A failed prepare is not reported here. Callers check Ok() before they bind or step.
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  // Finalising a null statement does nothing, so a failed prepare needs no special case.
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }
  void BindText(int index, std::u16string_view text) {
    std::string utf8 = win::ToUtf8(text);
    // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because utf8 is gone when
    // this method returns.
    sqlite3_bind_text(statement_, index, utf8.c_str(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
  }
  // Parameter indexes start at 1, whereas the column indexes in Text start at 0. A value that
  // holds none of the three types is bound as NULL.
  void Bind(int index, const Value& value) {
    if (const auto* i = std::get_if<int64_t>(&value))
      sqlite3_bind_int64(statement_, index, *i);
    else if (const auto* d = std::get_if<double>(&value))
      sqlite3_bind_double(statement_, index, *d);
    else if (const auto* s = std::get_if<std::string>(&value))
      sqlite3_bind_text(statement_, index, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(statement_, index);
  }
  int Step() { return sqlite3_step(statement_); }
  std::u16string Text(int column) const {
    const unsigned char* t = sqlite3_column_text(statement_, column);
    // SQL NULL and empty text both come back as an empty string, so a caller cannot tell them
    // apart.
    return t ? win::FromUtf8(reinterpret_cast<const char*>(t)) : std::u16string();
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Opens a SQLite file for reading only; nullptr when it is no database.
sqlite3* OpenForReading(const std::u16string& file) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOFOLLOW makes the open fail when the path contains a symbolic link.
  int rc = sqlite3_open_v2(win::NativePath(file.c_str()).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  // Opening is lazy: reading the schema tells a database from any other file.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand out a connection even when opening fails, so it has to be closed here too;
    // closing a null one does nothing.
    sqlite3_close_v2(db);
    return nullptr;
  }
  // From here on a lock held by another connection is waited for, up to 5000 milliseconds, before
  // a call fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// The fallback is used when the member is missing and also when it is not a whole number, such as
// text or an object.
win::LONG SpatialReferenceOf(const Json& definition, win::LONG fallback) {
  auto it = definition.find("spatialReference");
  return it != definition.end() && it->is_number_integer() ? it->get<win::LONG>() : fallback;
}

std::u16string BaseNameOf(const std::u16string& path) { return FileSystemPath(path).GetBaseName().u16(); }

// The kinds a column's values have so far: none yet, whole numbers, numbers, any text.
enum class Kind { None, Integer, Real, Text };

// Applied value by value. A column with 3, null and 2.5 goes from None to Integer, stays Integer
// and ends as Real; one text value then makes it Text, and nothing changes it back.
Kind Widened(Kind column, Kind value) {
  if (value == Kind::None) return column;
  if (column == Kind::None || column == value) return value;
  if ((column == Kind::Integer && value == Kind::Real) || (column == Kind::Real && value == Kind::Integer))
    return Kind::Real;
  return Kind::Text;
}

const char16_t* FieldType(Kind kind) {
  switch (kind) {
    case Kind::Integer: return u"INTEGER";
    case Kind::Real: return u"REAL";
    // A column without a single value still has the kind None and becomes a text field.
    default: return u"TEXT";
  }
}

// The fields of a loaded file: OBJECTID, then one per column (names made unique), then the shape
// field when there is one.
std::vector<gdb::Field> FileFields(const std::vector<std::u16string>& names, const std::vector<Kind>& kinds, bool shape) {
  // Reserving these names first means that a source column called "objectid" is loaded as
  // "objectid_1" and does not clash with the added key.
  std::set<std::u16string> taken = {win::ToLower(kObjectIdField)};
  if (shape) taken.insert(win::ToLower(kShapeField));
  // The order of the fields is a contract with the readers: each row holds the id, one value per
  // column and then the shape, because InsertRows binds by position.
  std::vector<gdb::Field> fields = {gdb::Field{kObjectIdField, u"INTEGER", true}};
  for (size_t i = 0; i < names.size(); ++i) {
    std::u16string name = FreeName(names[i], taken, false);
    taken.insert(win::ToLower(name));
    fields.push_back(gdb::Field{name, FieldType(kinds[i]), false});
  }
  if (shape) fields.push_back(gdb::Field{kShapeField, u"TEXT", false});
  return fields;
}

// ---- GeoJSON ----------------------------------------------------------------------------------

Kind KindOf(const Json& v) {
  // A null says nothing about the column, so it leaves the kind found so far as it is.
  if (v.is_null()) return Kind::None;
  if (v.is_boolean() || v.is_number_integer()) return Kind::Integer;
  if (v.is_number_unsigned()) return v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? Kind::Real : Kind::Integer;
  if (v.is_number()) return Kind::Real;
  // Strings, arrays and objects all end up here.
  return Kind::Text;
}

// kind is the column's final kind, not the kind of this one value. In a Real column true becomes
// 1.0, and in a Text column 7 becomes "7".
Value ValueAs(const Json& v, Kind kind) {
  if (v.is_null()) return std::monostate{};
  if (kind == Kind::Integer) return v.is_boolean() ? int64_t{v.get<bool>() ? 1 : 0} : v.get<int64_t>();
  if (kind == Kind::Real) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : v.get<double>();
  }
  // Strings are stored without JSON quotes; any other value in a text column is stored as its JSON
  // text.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

win::LONG ShapeTypeOf(const std::string& geometryType) {
  if (geometryType == "Point") return kShapePoint;
  if (geometryType == "MultiPoint") return kShapeMultipoint;
  if (geometryType == "LineString" || geometryType == "MultiLineString") return kShapePolyline;
  if (geometryType == "Polygon" || geometryType == "MultiPolygon") return kShapePolygon;
  // Other types, such as GeometryCollection, have no single shape type here.
  return kShapeNone;
}

HRESULT ReadGeoJson(const std::u16string& source, const Json& definition, SourceTable* table) {
  std::string bytes;
  if (!File::ReadAll(source.c_str(), &bytes)) return E_CONSOLIDATE_COPY_FAILED;
  // With exceptions switched off, malformed input gives a discarded value. That is no object, so
  // the next line returns S_FALSE.
  Json doc = Json::parse(bytes, nullptr, false);
  if (!doc.is_object()) return win::S_FALSE;
  auto type = doc.find("type");
  auto features = doc.find("features");
  if (type == doc.end() || *type != "FeatureCollection" || features == doc.end() || !features->is_array())
    return win::S_FALSE;

  std::vector<std::string> keys;
  std::map<std::string, size_t> column;
  std::vector<Kind> kinds;
  bool anyGeometry = false;
  win::LONG shapeType = kShapeNone;
  // The first of two passes collects the property names and widens their kinds. Rows are built
  // only afterwards, because the last feature can still add a column or change a kind.
  for (const Json& f : *features) {
    // A single entry that is no object makes the whole file unsuitable; table has not been touched
    // yet at this point.
    if (!f.is_object()) return win::S_FALSE;
    auto props = f.find("properties");
    if (props != f.end() && props->is_object()) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        // emplace keeps an existing entry, so at leads to the column's index whether or not the
        // key is new. The first new key gets 0, the next 1, which keeps keys and kinds in step.
        auto [at, added] = column.emplace(it.key(), keys.size());
        if (added) {
          keys.push_back(it.key());
          kinds.push_back(Kind::None);
        }
        kinds[at->second] = Widened(kinds[at->second], KindOf(it.value()));
      }
    }
    auto geometry = f.find("geometry");
    if (geometry != f.end() && geometry->is_object()) {
      // The first feature with a geometry object sets the shape type for the whole dataset; later
      // ones do not change it. A null geometry is not counted.
      if (!anyGeometry) {
        auto g = geometry->find("type");
        if (g != geometry->end() && g->is_string()) shapeType = ShapeTypeOf(g->get<std::string>());
      }
      anyGeometry = true;
    }
  }

  std::vector<std::u16string> names;
  for (const std::string& k : keys) names.push_back(win::FromUtf8(k));
  table->item.name = BaseNameOf(source);
  table->item.type = anyGeometry ? kDatasetFeatureClass : kDatasetTable;
  table->item.shapeType = shapeType;
  table->item.shapeField = anyGeometry ? kShapeField : u"";
  // The layer definition's reference wins over the GeoJSON default. Without any geometry the
  // dataset is a table and gets 0.
  table->item.spatialReference = anyGeometry ? SpatialReferenceOf(definition, kGeoJsonSpatialReference) : 0;
  table->item.fields = FileFields(names, kinds, anyGeometry);
  int64_t id = 0;
  for (const Json& f : *features) {
    // Row ids count from 1 in feature order.
    std::vector<Value> row = {++id};
    auto props = f.find("properties");
    // Going through keys, not through the feature's own properties, gives each row the same
    // columns in the same order. A property that a feature lacks becomes NULL.
    for (size_t i = 0; i < keys.size(); ++i) {
      const Json* v = nullptr;
      if (props != f.end() && props->is_object()) {
        auto it = props->find(keys[i]);
        if (it != props->end()) v = &*it;
      }
      if (v)
        row.push_back(ValueAs(*v, kinds[i]));
      else
        row.emplace_back();
    }
    // The shape is stored as the geometry's JSON text. A feature without one still needs a NULL
    // here, so that the row has as many values as there are fields.
    if (anyGeometry) {
      auto geometry = f.find("geometry");
      if (geometry != f.end() && geometry->is_object())
        row.emplace_back(geometry->dump());
      else
        row.emplace_back();
    }
    table->rows.push_back(std::move(row));
  }
  return win::S_OK;
}

// ---- CSV --------------------------------------------------------------------------------------

struct Cell {
  std::optional<std::string> text;  // nullopt: an empty cell without quotes
  bool quoted = false;
};

// Records of comma-separated cells (RFC 4180: a quoted cell may hold commas, line breaks and
// doubled quotes; records end with LF or CRLF). False for an unclosed quote.
bool ParseCsv(std::string_view text, std::vector<std::vector<Cell>>* records) {
  // Drops a UTF-8 byte order mark, which would otherwise become part of the first column's name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Cell> record;
  Cell cell;
  bool inQuotes = false, cellStarted = false;
  // Keeps a missing value apart from an empty text: in a,,b the middle cell has no text, while in
  // a,"",b it holds an empty string.
  auto endCell = [&] {
    if (!cellStarted && !cell.quoted) cell.text.reset();
    record.push_back(std::move(cell));
    cell = Cell();
    cellStarted = false;
  };
  auto endRecord = [&] {
    endCell();
    // A line with nothing on it is no record.
    if (!(record.size() == 1 && !record[0].text && !record[0].quoted)) records->push_back(std::move(record));
    // The record may have been moved from, which leaves its content unspecified, or kept because
    // it was blank. Clearing makes it empty in both cases.
    record.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inQuotes) {
      // Inside quotes two quotes stand for one, so "a""b" reads as a"b. Any other quote closes the
      // quoted part.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell.text->push_back('"');
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      } else {
        cell.text->push_back(c);
      }
      continue;
    }
    // A quote opens a quoted cell only as the cell's first character. In ab"c it is ordinary text.
    if (c == '"' && !cellStarted && !cell.quoted) {
      inQuotes = cell.quoted = true;
      cell.text = std::string();
    } else if (c == ',') {
      // A carriage return without a line feed after it does not end a record; it becomes part of
      // the cell.
      endCell();
    } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      endRecord();
    } else {
      if (!cell.text) cell.text = std::string();
      cell.text->push_back(c);
      cellStarted = true;
    }
  }
  if (inQuotes) return false;
  // Ends a last record that has no line break after it. Input ending in "a," still has the first
  // cell in record, so an empty second cell is added; input ending in a line break adds nothing.
  if (cellStarted || cell.quoted || !record.empty()) endRecord();
  return true;
}

// A cell's kind: a whole number (without leading zeros, which would be lost), a number, or text.
Kind CellKind(const Cell& cell) {
  if (!cell.text) return Kind::None;
  // Quotes mark a cell as text even when it looks like a number, so "12" in quotes makes its
  // column a text column. This check also ensures that t[0] exists below.
  if (cell.quoted || cell.text->empty()) return Kind::Text;
  const std::string& t = *cell.text;
  const char* begin = t.data();
  const char* end = begin + t.size();
  // The position of the first digit, which lies one further on after a minus sign.
  size_t digits = t[0] == '-' ? 1 : 0;
  int64_t whole = 0;
  auto r = std::from_chars(begin, end, whole);
  // "0" and "-5" are whole numbers; "007" and "-05" are not, since more characters follow the
  // leading zero. A number beyond 64 bits fails to parse here and is tried as a real one below.
  if (r.ec == std::errc() && r.ptr == end && !(t.size() > digits + 1 && t[digits] == '0')) return Kind::Integer;
  double real = 0;
  auto d = std::from_chars(begin, end, real);
  // "0.5" passes because a point follows its zero, while "007" is refused again and stays text.
  // The finite and digit checks keep words such as "inf" and "nan" out of number columns.
  if (d.ec == std::errc() && d.ptr == end && std::isfinite(real) && t.find_first_of("0123456789") != std::string::npos &&
      !(t.size() > digits + 1 && t[digits] == '0' && t[digits + 1] != '.'))
    return Kind::Real;
  return Kind::Text;
}

HRESULT ReadCsv(const std::u16string& source, SourceTable* table) {
  std::string bytes;
  if (!File::ReadAll(source.c_str(), &bytes)) return E_CONSOLIDATE_COPY_FAILED;
  std::vector<std::vector<Cell>> records;
  if (!ParseCsv(bytes, &records) || records.empty()) return win::S_FALSE;
  const std::vector<Cell>& header = records[0];
  std::vector<Kind> kinds(header.size(), Kind::None);
  for (size_t r = 1; r < records.size(); ++r) {
    // A record longer than the header has cells no field could hold: the file goes as it is.
    if (records[r].size() > header.size()) return win::S_FALSE;
    for (size_t i = 0; i < records[r].size(); ++i) kinds[i] = Widened(kinds[i], CellKind(records[r][i]));
  }
  std::vector<std::u16string> names;
  // A header cell without text gives an empty name, which FreeName later turns into "field", then
  // "field_1" for the next one.
  for (const Cell& c : header) names.push_back(win::FromUtf8(c.text.value_or(std::string())));
  table->item.name = BaseNameOf(source);
  table->item.type = kDatasetTable;
  table->item.fields = FileFields(names, kinds, false);
  for (size_t r = 1; r < records.size(); ++r) {
    // Record 0 is the header, so the first data record gets row id 1.
    std::vector<Value> row = {static_cast<int64_t>(r)};
    for (size_t i = 0; i < header.size(); ++i) {
      // A record shorter than the header is filled up with NULLs, and an unquoted empty cell is
      // NULL as well.
      if (i >= records[r].size() || !records[r][i].text) {
        row.emplace_back();
        continue;
      }
      const std::string& t = *records[r][i].text;
      if (kinds[i] == Kind::Integer) {
        int64_t v = 0;
        // The result needs no check: a column is Integer only if each cell with text parsed fully
        // as a whole number.
        std::from_chars(t.data(), t.data() + t.size(), v);
        row.push_back(v);
      } else if (kinds[i] == Kind::Real) {
        double v = 0;
        std::from_chars(t.data(), t.data() + t.size(), v);
        row.push_back(v);
      } else {
        // The original characters are kept, so a number in a text column is stored just as it was
        // written.
        row.push_back(t);
      }
    }
    table->rows.push_back(std::move(row));
  }
  return win::S_OK;
}

// ---- geodatabase tables -----------------------------------------------------------------------

bool KnownShapeType(win::LONG t) {
  // The codes come from the source's own catalog and could be any number. A dataset whose shape or
  // feature type is not listed is loaded as a plain table.
  return t == kShapeNone || t == kShapePoint || t == kShapeMultipoint || t == kShapePolyline || t == kShapePolygon ||
         t == kShapeMultiPatch;
}

bool KnownFeatureType(win::LONG t) {
  return t == kFeatureSimple || t == kFeatureAnnotation || t == kFeatureDimension || t == kFeatureRasterCatalog;
}

HRESULT ReadGeodatabaseTable(const std::u16string& source, const std::u16string& dataset, const Json& definition,
                             SourceTable* table) {
  // A file geodatabase is a folder with its database file inside, while for the other kind the
  // source itself is the database. Both forms are read through file from here on.
  const bool folder = gdb::IsFileGeodatabasePath(source);
  const std::u16string file =
      folder ? FileSystemPath(source).Joined(gdb::kFileGeodatabaseData).GetPathString().u16() : source;
  FileStat stat(file.c_str());
  // Links are refused, never followed, as for any data source.
  if (stat.IsLink() || (folder && FileStat(source.c_str()).IsLink())) return E_CONSOLIDATE_COPY_FAILED;
  // S_FALSE, here and when the file is no database, means that there is no table to load, which
  // differs from the failure codes for a refused link or an unknown dataset.
  if (!stat.IsFile()) return win::S_FALSE;
  Connection db(OpenForReading(file));
  if (!db) return win::S_FALSE;

  // The table as SQLite spells it; the catalog's own tables are no dataset.
  Statement find(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
  if (!find.Ok()) return E_CONSOLIDATE_COPY_FAILED;
  find.BindText(1, dataset);
  if (find.Step() != SQLITE_ROW) return E_CONSOLIDATE_DATA_NOT_FOUND;
  // The match ignores case, so the stored spelling is taken over for the lookups and the SELECT
  // that follow.
  const std::u16string name = find.Text(0);
  if (!IsValidDatasetName(name)) return E_CONSOLIDATE_DATA_NOT_FOUND;

  gdb::Item& item = table->item;
  item.name = name;
  // These are the values for a table without a usable catalog entry. A matching entry below
  // replaces the type and the spatial reference.
  item.type = kDatasetTable;
  item.spatialReference = SpatialReferenceOf(definition, 0);
  std::u16string shapeColumn;
  // The catalog table may be absent in an ordinary SQLite file, whose tables are then read without
  // shape information.
  Statement hasCatalog(db.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'KEST_Items'");
  if (hasCatalog.Ok() && hasCatalog.Step() == SQLITE_ROW) {
    Statement entry(db.get(),
                    "SELECT \"type\", \"featureType\", \"shapeType\", \"shapeField\", \"spatialReference\" "
                    "FROM \"KEST_Items\" WHERE \"name\" = ?1 COLLATE NOCASE");
    if (entry.Ok()) {
      entry.BindText(1, name);
      if (entry.Step() == SQLITE_ROW) {
        win::LONG type = sqlite3_column_int(entry.get(), 0);
        win::LONG featureType = sqlite3_column_int(entry.get(), 1), shapeType = sqlite3_column_int(entry.get(), 2);
        // A parcel layer stands alone here, outside the dataset it belonged to.
        if ((type == kDatasetFeatureClass || type == kDatasetParcelLayer) && KnownFeatureType(featureType) &&
            KnownShapeType(shapeType)) {
          item.type = kDatasetFeatureClass;
          item.featureType = featureType;
          item.shapeType = shapeType;
          // Only remembered for now. item.shapeField is set when the column turns up in the table,
          // because its field name may have been repaired by then.
          shapeColumn = entry.Text(3);
          item.spatialReference = sqlite3_column_int(entry.get(), 4);
        }
      }
    }
  }

  Statement columns(db.get(), "SELECT name, type, pk FROM pragma_table_info(?1)");
  if (!columns.Ok()) return E_CONSOLIDATE_COPY_FAILED;
  columns.BindText(1, name);
  std::set<std::u16string> taken;
  while (columns.Step() == SQLITE_ROW) {
    const std::u16string column = columns.Text(0);
    // columns[i] keeps the source's spelling for the SELECT and fields[i] has the repaired name
    // for the INSERT. The two lists must stay the same length and in the same order.
    const std::u16string field = FreeName(column, taken, false);
    taken.insert(win::ToLower(field));
    // SQLite reports pk as 0 for a column outside the key and otherwise as its position in the
    // key, starting at 1.
    item.fields.push_back(gdb::Field{field, gdb::NormalFieldType(columns.Text(1)), sqlite3_column_int(columns.get(), 2) != 0});
    table->columns.push_back(column);
    if (!shapeColumn.empty() && win::EqualsIgnoreCase(column, shapeColumn)) item.shapeField = field;
  }
  if (table->columns.empty()) return E_CONSOLIDATE_COPY_FAILED;
  // A key of several columns is no row key: none of them becomes one.
  size_t keys = 0;
  // With pk values 1 and 2 the count is 2 and both flags are cleared; a single key column keeps
  // its flag.
  for (const gdb::Field& f : item.fields) keys += f.primaryKey ? 1 : 0;
  if (keys > 1)
    for (gdb::Field& f : item.fields) f.primaryKey = false;
  // The rows are not read here. A non-empty database tells InsertRows to fetch them from the
  // source, whereas the file readers leave it empty and fill rows.
  table->database = file;
  table->table = name;
  return win::S_OK;
}

}  // namespace

// Checks the parts between colons one by one, ignoring case: "A:readonly" fails on "A" and matches
// on the second part. An empty keyword gives false.
bool IsMobileKeyword(std::u16string_view keyword) {
  while (!keyword.empty()) {
    size_t colon = keyword.find(u':');
    if (win::EqualsIgnoreCase(keyword.substr(0, colon), u"READONLY")) return true;
    if (colon == std::u16string_view::npos) break;
    keyword.remove_prefix(colon + 1);
  }
  return false;
}

HRESULT ReadSourceTable(const std::u16string& source, const std::u16string& dataset, const Json& definition,
                        SourceTable* table) {
  *table = SourceTable();
  const FileSystemPath path(source);
  const String extension = path.GetExtension();
  const bool geodatabase = extension.EqualsNoCase(u".geodatabase") || gdb::IsFileGeodatabasePath(source);
  // Without a dataset name there is no single table to pick, so a geodatabase is left to the
  // caller with S_FALSE. That is a success code: callers have to compare with S_OK before they use
  // table.
  if (geodatabase) return dataset.empty() ? win::S_FALSE : ReadGeodatabaseTable(source, dataset, definition, table);
  if (!FileStat(source.c_str()).IsFile()) return win::S_FALSE;  // a folder or a link: copied, or refused, as it is
  if (extension.EqualsNoCase(u".geojson") || extension.EqualsNoCase(u".json")) return ReadGeoJson(source, definition, table);
  if (extension.EqualsNoCase(u".csv")) return ReadCsv(source, table);
  return win::S_FALSE;
}

HRESULT MobileGeodatabase::Create(const std::u16string& path, std::unique_ptr<MobileGeodatabase>* out) {
  out->reset();
  std::shared_ptr<gdb::Database> catalog;
  // Has to come first, because the connection opened below does not include the create flag and
  // needs an existing file. The catalog handles the items, and the second connection inserts the
  // rows.
  HRESULT hr = gdb::Database::Create(path, &catalog);
  if (win::FAILED(hr)) return hr;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(win::NativePath(path.c_str()).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return E_CONSOLIDATE_COPY_FAILED;
  }
  sqlite3_busy_timeout(db, 5000);
  out->reset(new MobileGeodatabase(path, std::move(catalog), db));
  return win::S_OK;
}

MobileGeodatabase::~MobileGeodatabase() {
  sqlite3_close_v2(db_);
  catalog_.reset();
}

HRESULT MobileGeodatabase::Add(SourceTable& table, bool schemaOnly, std::u16string* name) {
  // Changes the caller's table: its name becomes one that is free in this geodatabase, and that
  // name is returned through name on success.
  table.item.name = FreeName(table.item.name, names_, true);
  // The dataset is added without the parent it may have had in its source.
  table.item.parent.clear();
  if (win::FAILED(catalog_->AddItems({table.item}))) return E_CONSOLIDATE_COPY_FAILED;
  // Recorded as soon as the item exists. If the rows then fail, the item stays in the catalog and
  // its name stays taken, as the rollback in InsertRows covers only the rows.
  names_.insert(win::ToLower(table.item.name));
  if (!schemaOnly) {
    HRESULT hr = InsertRows(table, table.item.name);
    if (win::FAILED(hr)) return hr;
  }
  *name = table.item.name;
  return win::S_OK;
}

HRESULT MobileGeodatabase::InsertRows(const SourceTable& table, const std::u16string& name) {
  std::string columns, parameters;
  // The fields OBJECTID and Name give the column list "OBJECTID", "Name" and the parameters ?1,
  // ?2. Names have to be quoted into the text because SQL cannot bind identifiers.
  for (size_t i = 0; i < table.item.fields.size(); ++i) {
    columns += (i ? ", " : "") + Quoted(table.item.fields[i].name);
    parameters += (i ? ", ?" : "?") + std::to_string(i + 1);
  }
  // IMMEDIATE takes the write lock at the start and not at the first insert. A single transaction
  // makes the load all or nothing and spares a commit for each row.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return E_CONSOLIDATE_COPY_FAILED;
  // The work sits in a lambda so that its statements and the source connection are gone before
  // COMMIT or ROLLBACK runs, whichever return is taken.
  bool ok = [&] {
    Statement insert(db_, "INSERT INTO " + Quoted(name) + " (" + columns + ") VALUES (" + parameters + ")");
    if (!insert.Ok()) return false;
    // The statement is reused for each row. The step's result is taken before the reset, and
    // clearing the bindings keeps a value of one row from carrying over into the next.
    auto done = [&] {
      bool inserted = insert.Step() == SQLITE_DONE;
      sqlite3_reset(insert.get());
      sqlite3_clear_bindings(insert.get());
      return inserted;
    };
    if (table.database.empty()) {
      for (const std::vector<Value>& row : table.rows) {
        for (size_t i = 0; i < row.size(); ++i) insert.Bind(static_cast<int>(i + 1), row[i]);
        if (!done()) return false;
      }
      return true;
    }
    // Rows go straight from the source connection to the insert one at a time, so a large table is
    // not held in memory.
    Connection source(OpenForReading(table.database));
    if (!source) return false;
    std::string select;
    // The columns are named explicitly, in the order of table.columns, so that result column i
    // belongs to field i.
    for (size_t i = 0; i < table.columns.size(); ++i) select += (i ? ", " : "") + Quoted(table.columns[i]);
    Statement rows(source.get(), "SELECT " + select + " FROM " + Quoted(table.table));
    if (!rows.Ok()) return false;
    int rc;
    while ((rc = rows.Step()) == SQLITE_ROW) {
      // Passes the SQLite value on as it is, so integers, text, blobs and NULL keep their storage
      // class. Columns count from 0 and parameters from 1.
      for (int i = 0; i < static_cast<int>(table.columns.size()); ++i)
        sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(rows.get(), i));
      if (!done()) return false;
    }
    // The loop also ends on a read error. Only SQLITE_DONE means that the source was read to its
    // end; anything else rolls back what was inserted.
    return rc == SQLITE_DONE;
  }();
  // A COMMIT that fails takes the same way out as a failed insert, so the transaction does not
  // stay open on db_.
  if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return win::S_OK;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return E_CONSOLIDATE_COPY_FAILED;
}

}  // namespace host::opwick
