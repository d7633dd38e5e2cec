// The feature workspace over a SQLite geodatabase: tables from field sets, typed rows, the edit
// transaction, and the workspace opener. Every identifier is checked and quoted, every value
// bound.

#include "host/geodatabase/FeatureWorkspace.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace host {
namespace {

using win::ComPtr;
using win::HRESULT;

// Opens an existing SQLite file as a workspace, creates and opens its tables, and writes rows to
// them within an optional transaction. OpenFeatureWorkspace makes one Connection, which the
// workspace hands on to its tables and they to their rows, so the database stays open until the
// last of them is released. A table's columns are described by a list of FieldDef, read from
// SQLite or from the caller's fields, and shared unchanged by its rows. A row collects converted
// values in memory, and Store sends them as one INSERT or UPDATE. StartEditing must come before
// StopEditing; without them SQLite commits each statement by itself.
struct FieldDef {
  std::u16string name;
  std::u16string alias;
  win::LONG type = kFieldTypeString;
  win::LONG length = 0;
};

// The gate for types coming from outside, used by put_Type and CreateTable. A type added here also
// needs a case in DeclaredType, FieldOfColumn and ConvertValue, or it would be declared as BLOB
// and refuse values.
bool KnownFieldType(win::LONG type) {
  return type == kFieldTypeSmallInteger || type == kFieldTypeInteger || type == kFieldTypeSingle ||
         type == kFieldTypeDouble || type == kFieldTypeString || type == kFieldTypeOID || type == kFieldTypeBlob;
}

// Allows 1 to 128 UTF-16 units without control characters or double quotes. Spaces and letters of
// any script pass, since names are quoted in the SQL.
bool ValidFieldName(std::u16string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'"') return false;
  return true;
}

// Makes an SQL identifier, doubling quotes inside it: a"b becomes "a""b". Looking at single bytes
// is enough, as a quote byte does not occur inside a multi-byte UTF-8 character.
std::string Quote(std::u16string_view identifier) {
  std::string out = "\"";
  for (char c : win::ToUtf8(identifier)) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The declared type is the only place where a field's type and length are kept in the database, so
// the words must be ones FieldOfColumn maps back. A string of length 50 is declared TEXT(50), one
// of length 0 plain TEXT.
std::string DeclaredType(const FieldDef& f) {
  switch (f.type) {
    case kFieldTypeSmallInteger: return "SMALLINT";
    case kFieldTypeInteger: return "INTEGER";
    case kFieldTypeSingle: return "FLOAT";
    case kFieldTypeDouble: return "DOUBLE";
    case kFieldTypeString: return f.length > 0 ? "TEXT(" + std::to_string(f.length) + ")" : "TEXT";
    // With exactly this wording SQLite makes the column an alias of the rowid. It then assigns the
    // numbers itself, and Store can learn a new one from the last insert rowid.
    case kFieldTypeOID: return "INTEGER PRIMARY KEY";
    default: return "BLOB";
  }
}

// The field a declared column type stands for (the reverse of DeclaredType; other declarations
// by SQLite's affinity rules).
FieldDef FieldOfColumn(const std::u16string& name, const std::string& declared, bool primaryKey) {
  // The alias is not stored in the database, so a field read back has its column name as alias.
  FieldDef f;
  f.name = name;
  f.alias = name;
  std::string t;
  // Upper-cased by hand for ASCII letters only, which keeps the comparison independent of the
  // locale.
  for (char c : declared) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  auto has = [&](const char* part) { return t.find(part) != std::string::npos; };
  // The order of the tests matters. The exact INTEGER key and SMALLINT must come before the search
  // for INT, which both contain, and FLOAT and the double fallback come last.
  if (t == "INTEGER" && primaryKey) {
    f.type = kFieldTypeOID;
  } else if (t == "SMALLINT") {
    f.type = kFieldTypeSmallInteger;
  } else if (has("INT")) {
    f.type = kFieldTypeInteger;
  } else if (has("CHAR") || has("CLOB") || has("TEXT")) {
    f.type = kFieldTypeString;
    size_t open = t.find('(');
    // Takes the number after the first bracket: VARCHAR(30) gives 30. Without a bracket or digits
    // the length is 0, which means no limit.
    if (open != std::string::npos) f.length = static_cast<win::LONG>(std::strtol(t.c_str() + open + 1, nullptr, 10));
    if (f.length < 0) f.length = 0;
  } else if (t.empty() || has("BLOB")) {
    f.type = kFieldTypeBlob;
  } else if (t == "FLOAT") {
    // FLOAT alone means single, because DeclaredType writes that word. REAL, DOUBLE, NUMERIC and
    // other leftovers become double.
    f.type = kFieldTypeSingle;
  } else {
    f.type = kFieldTypeDouble;
  }
  return f;
}

// ROW and DONE are normal results of a step, so they count as success along with OK. A full disk
// keeps its own code for the caller; other failures share one.
HRESULT FromSqlite(int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return win::S_OK;
  if (rc == SQLITE_FULL) return win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL);
  return E_GEODATABASE_SQL_FAILED;
}

// One SQLite connection, shared by a workspace and the tables and rows made from it.
struct Connection {
  // Null means closed. Methods that run SQL test this first and answer E_UNEXPECTED.
  sqlite3* db = nullptr;
  std::u16string path;
  // Mirrors the transaction opened by StartEditing. It lives here and not in the workspace so that
  // it goes with the connection the transaction belongs to.
  bool editing = false;
  ~Connection() { Close(); }
  void Close() {
    // The v2 form accepts a connection that still has unfinished statements and frees it when the
    // last one is finalised.
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }
};

// Owns one prepared statement for the length of a scope. Preparation can fail, for example on an
// unknown table, so callers test Ok() before they bind or step. Copying is off because two owners
// would finalise the same handle.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  // Finalising a null handle does nothing, so a statement that failed to prepare needs no special
  // case.
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  void BindText(int i, std::u16string_view text) {
    std::string u = win::ToUtf8(text);
    // The UTF-8 text is a local that ends with this call, so SQLite must take its own copy;
    // SQLITE_TRANSIENT asks for that. Parameter numbers start at 1.
    sqlite3_bind_text(s_, i, u.data(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(s_); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// ---- fields -------------------------------------------------------------------------------------

class Field final : public ComObject<Field, IField, IFieldEdit> {
 public:
  Field() = default;
  explicit Field(FieldDef def) : def_(std::move(def)) {}
  const FieldDef& Def() const { return def_; }

  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(def_.name, name); }
  HRESULT get_AliasName(win::BSTR* alias) override {
    // An empty alias falls back to the name at the time of reading, so a later rename shows up
    // here too.
    return detail::OutBstr(def_.alias.empty() ? def_.name : def_.alias, alias);
  }
  HRESULT get_Type(win::LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = def_.type;
    return win::S_OK;
  }
  HRESULT get_Length(win::LONG* length) override {
    if (!length) return win::E_POINTER;
    *length = def_.length;
    return win::S_OK;
  }
  HRESULT put_Name(win::LPCOLESTR name) override {
    def_.name = detail::Text(name);
    return win::S_OK;
  }
  HRESULT put_AliasName(win::LPCOLESTR alias) override {
    def_.alias = detail::Text(alias);
    return win::S_OK;
  }
  HRESULT put_Type(win::LONG type) override {
    // Refused types leave the former one in place. The setters for name and alias check nothing;
    // names are tested when CreateTable reads them.
    if (!KnownFieldType(type)) return win::E_INVALIDARG;
    def_.type = type;
    return win::S_OK;
  }
  HRESULT put_Length(win::LONG length) override {
    if (length < 0) return win::E_INVALIDARG;
    def_.length = length;
    return win::S_OK;
  }

 private:
  FieldDef def_;
};

// What any IField tells (a field of another library too).
HRESULT ReadField(IField* field, FieldDef* def) {
  if (!field) return win::E_POINTER;
  BString name, alias;
  KEST_TRY(field->get_Name(name.put()));
  // The result is ignored on purpose in effect: a field that has no alias to give is still usable,
  // and the empty alias is replaced by the name in CreateTable.
  field->get_AliasName(alias.put());
  def->name = std::u16string(name.view());
  def->alias = std::u16string(alias.view());
  KEST_TRY(field->get_Type(&def->type));
  KEST_TRY(field->get_Length(&def->length));
  return win::S_OK;
}

// Not finding a name is no error: the result is S_OK with index -1. Case is ignored and the first
// match wins.
HRESULT FindIn(const std::vector<FieldDef>& defs, win::LPCOLESTR name, win::LONG* index) {
  if (!index) return win::E_POINTER;
  *index = -1;
  if (!name) return win::S_OK;
  for (size_t i = 0; i < defs.size(); ++i)
    if (win::EqualsIgnoreCase(defs[i].name, name)) {
      *index = static_cast<win::LONG>(i);
      break;
    }
  return win::S_OK;
}

// An ordered collection that keeps references to the fields, not copies, so a field edited after
// AddField changes here as well. It may also hold fields implemented elsewhere, which is why it
// reads them through IField.
class Fields final : public ComObject<Fields, IFields, IFieldsEdit> {
 public:
  Fields() = default;
  explicit Fields(const std::vector<FieldDef>& defs) {
    for (const FieldDef& d : defs) {
      auto made = MakeObject<Field>(d);
      if (made) fields_.push_back(ComPtr<IField>(static_cast<IField*>(made.get())));
    }
  }

  HRESULT get_FieldCount(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(fields_.size());
    return win::S_OK;
  }
  HRESULT get_Field(win::LONG index, IField** field) override {
    if (!field) return win::E_POINTER;
    *field = nullptr;
    if (index < 0 || index >= static_cast<win::LONG>(fields_.size())) return win::DISP_E_BADINDEX;
    return fields_[index].CopyTo(field);
  }
  HRESULT FindField(win::LPCOLESTR name, win::LONG* index) override {
    // The definitions are read afresh on each search because a field can be renamed after it was
    // added. A field that cannot be read still takes its place in the list, so the index found
    // matches get_Field.
    std::vector<FieldDef> defs;
    for (auto& f : fields_) {
      FieldDef d;
      ReadField(f.get(), &d);
      defs.push_back(std::move(d));
    }
    return FindIn(defs, name, index);
  }
  HRESULT AddField(IField* field) override {
    if (!field) return win::E_POINTER;
    // Duplicate or empty names are accepted at this stage, since the field may still be edited;
    // CreateTable does the checking.
    fields_.push_back(ComPtr<IField>(field));
    return win::S_OK;
  }

 private:
  std::vector<ComPtr<IField>> fields_;
};

// ---- rows ---------------------------------------------------------------------------------------

struct Value {
  // Tells which one of the members below counts; the others keep their defaults. A new Value is
  // Null, so columns never set are stored as NULL.
  enum Kind { Null, Integer, Real, Text, Bytes } kind = Null;
  int64_t integer = 0;
  double real = 0;
  std::u16string text;
  std::vector<uint8_t> bytes;
};

struct TableInfo {
  std::u16string name;
  std::vector<FieldDef> fields;
  // Gives the position of the first OID field, or -1 for a table without one. Row then falls back
  // to SQLite's rowid as its key.
  int OidIndex() const {
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].type == kFieldTypeOID) return static_cast<int>(i);
    return -1;
  }
};

// "42", "-7", " 8 ": a decimal integer; false for anything else.
bool ParseInteger(std::u16string_view text, int64_t* value) {
  std::string s = win::ToUtf8(text);
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  // Text that is empty or only blanks has no first character to find and is no number.
  if (b == std::string::npos) return false;
  s = s.substr(b, e - b + 1);
  size_t digits = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // A sign alone is refused: for "-" one character is skipped and the size is 1 too.
  if (digits == s.size()) return false;
  // Each remaining character must be a digit, because strtoll would stop quietly at the first
  // other one and read "12abc" as 12.
  for (size_t i = digits; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  // strtoll sets errno on overflow but does not reset it on success, so an old value must be
  // cleared first.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *value = v;
  return true;
}

// Turns a caller's VARIANT into the storage form of the field's type. Limits on text length are
// not tested here but in Store. On failure the caller must not use the result, and put_Value keeps
// the old value then.
HRESULT ConvertValue(const FieldDef& field, const win::VARIANT& in, Value* out) {
  win::VARIANT v;
  win::VariantInit(&v);
  // Works on a copy with any by-reference value resolved, so the conversions below can change it
  // without touching the caller's variant.
  HRESULT hr = win::VariantCopyInd(&v, &in);
  if (win::FAILED(hr)) return hr;
  // Frees the copy on each way out, including the early returns and a failed conversion.
  struct Clear {
    win::VARIANT* v;
    ~Clear() { win::VariantClear(v); }
  } clear{&v};
  *out = Value();
  // Empty and null variants are accepted for any type and become NULL. An empty string is
  // different: in a string field it stays a text of length 0.
  if (v.vt == win::VT_EMPTY || v.vt == win::VT_NULL) return win::S_OK;
  switch (field.type) {
    case kFieldTypeSmallInteger:
    case kFieldTypeInteger: {
      int64_t n = 0;
      if (v.vt == win::VT_BSTR) {
        // Text is parsed strictly instead of going through VariantChangeType, so "1.5" or "12abc"
        // is a type mismatch and not a rounded or partial number.
        if (!ParseInteger(v.bstrVal ? v.bstrVal : u"", &n)) return win::DISP_E_TYPEMISMATCH;
      } else {
        win::VARIANT i8;
        win::VariantInit(&i8);
        hr = win::VariantChangeType(&i8, &v, 0, win::VT_I8);
        if (win::FAILED(hr)) return hr;
        n = i8.llVal;
      }
      const int64_t lo = field.type == kFieldTypeSmallInteger ? std::numeric_limits<int16_t>::min()
                                                             : std::numeric_limits<int32_t>::min();
      const int64_t hi = field.type == kFieldTypeSmallInteger ? std::numeric_limits<int16_t>::max()
                                                             : std::numeric_limits<int32_t>::max();
      // Values outside the field's range are refused and not cut off: 40000 overflows a small
      // integer, whose limit is 32767, but fits an integer.
      if (n < lo || n > hi) return win::DISP_E_OVERFLOW;
      out->kind = Value::Integer;
      out->integer = n;
      return win::S_OK;
    }
    // Single and double are handled alike and kept as a double; the field's type makes a
    // difference only in the column's declaration.
    case kFieldTypeSingle:
    case kFieldTypeDouble: {
      win::VARIANT r8;
      win::VariantInit(&r8);
      hr = win::VariantChangeType(&r8, &v, 0, win::VT_R8);
      if (win::FAILED(hr)) return hr;
      out->kind = Value::Real;
      out->real = r8.dblVal;
      return win::S_OK;
    }
    case kFieldTypeString: {
      if (v.vt != win::VT_BSTR) {
        // Converting in place is allowed, and the guard above still frees the result.
        hr = win::VariantChangeType(&v, &v, 0, win::VT_BSTR);
        if (win::FAILED(hr)) return hr;
      }
      out->kind = Value::Text;
      // The length comes from the BSTR and not from a terminator, so zeros inside the text
      // survive. A null BSTR counts as an empty string.
      out->text = v.bstrVal ? std::u16string(v.bstrVal, win::SysStringLen(v.bstrVal)) : std::u16string();
      return win::S_OK;
    }
    case kFieldTypeBlob: {
      // Only a one-byte array is taken for a blob; text is not turned into bytes.
      if (v.vt != (win::VT_ARRAY | win::VT_UI1)) return win::DISP_E_TYPEMISMATCH;
      KEST_TRY(detail::ReadByteArray(v.parray, &out->bytes));
      out->kind = Value::Bytes;
      return win::S_OK;
    }
    // An OID field ends here, as its number is given by SQLite and not by the caller.
    // Row.put_Value has refused it already.
    default: return win::E_INVALIDARG;
  }
}

void Bind(Statement& s, int index, const Value& value) {
  switch (value.kind) {
    case Value::Null: sqlite3_bind_null(s.get(), index); break;
    case Value::Integer: sqlite3_bind_int64(s.get(), index, value.integer); break;
    case Value::Real: sqlite3_bind_double(s.get(), index, value.real); break;
    case Value::Text: s.BindText(index, value.text); break;
    case Value::Bytes:
      // SQLite copies the bytes, so the statement does not depend on how long the value lives.
      sqlite3_bind_blob(s.get(), index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
      break;
  }
}

// The variant passed in must be initialised, because its old content is freed first. Small
// integers and integers both come back as VT_I4, and NULL as VT_NULL rather than VT_EMPTY.
HRESULT OutValue(const Value& value, win::VARIANT* out) {
  win::VariantClear(out);
  switch (value.kind) {
    case Value::Null: out->vt = win::VT_NULL; return win::S_OK;
    case Value::Integer:
      out->vt = win::VT_I4;
      out->lVal = static_cast<win::LONG>(value.integer);
      return win::S_OK;
    case Value::Real:
      out->vt = win::VT_R8;
      out->dblVal = value.real;
      return win::S_OK;
    case Value::Text:
      out->vt = win::VT_BSTR;
      out->bstrVal = win::SysAllocStringLen(value.text.data(), static_cast<win::UINT>(value.text.size()));
      return out->bstrVal ? win::S_OK : win::E_OUTOFMEMORY;
    case Value::Bytes:
      // The type is set only after the array exists, so on failure the variant stays empty and
      // does not claim an array it lacks.
      out->parray = detail::MakeByteArray(value.bytes);
      if (!out->parray) return win::E_OUTOFMEMORY;
      out->vt = win::VT_ARRAY | win::VT_UI1;
      return win::S_OK;
  }
  return win::E_UNEXPECTED;
}

// A row that exists only in memory until Store. The sign of the stored id tells the two states
// apart: -1 means not yet inserted, anything from 0 up names the record to update.
class Row final : public ComObject<Row, IRow> {
 public:
  Row(std::shared_ptr<Connection> connection, std::shared_ptr<const TableInfo> table)
      : connection_(std::move(connection)), table_(std::move(table)), values_(table_->fields.size()) {}

  HRESULT get_OID(win::LONG* oid) override {
    if (!oid) return win::E_POINTER;
    *oid = static_cast<win::LONG>(oid_);
    return win::S_OK;
  }
  HRESULT get_Value(win::LONG index, win::VARIANT* value) override {
    if (!value) return win::E_POINTER;
    if (index < 0 || index >= static_cast<win::LONG>(values_.size())) return win::DISP_E_BADINDEX;
    // The OID is answered from the row's id, because its slot in the value list is not used.
    // Before the first Store the answer is NULL.
    if (index == table_->OidIndex()) {
      Value v;
      if (oid_ >= 0) {
        v.kind = Value::Integer;
        v.integer = oid_;
      }
      return OutValue(v, value);
    }
    return OutValue(values_[index], value);
  }
  HRESULT put_Value(win::LONG index, const win::VARIANT& value) override {
    KEST_HOST_HOOK("Row.put_Value");
    if (index < 0 || index >= static_cast<win::LONG>(values_.size())) return win::DISP_E_BADINDEX;
    const FieldDef& field = table_->fields[index];
    if (field.type == kFieldTypeOID) return win::E_INVALIDARG;
    Value v;
    // Converted into a local first, so a value that does not fit leaves the earlier one untouched.
    KEST_TRY(ConvertValue(field, value, &v));
    values_[index] = std::move(v);
    return win::S_OK;
  }
  // Inserts on the first call and updates on later ones, writing all columns except the OID each
  // time, changed or not. Outside an edit SQLite commits the statement at once; inside one it
  // waits for StopEditing.
  HRESULT Store() override {
    KEST_HOST_HOOK("Row.Store");
    if (!connection_->db) return win::E_UNEXPECTED;
    const int oidIndex = table_->OidIndex();
    // Positions of the columns to write. The SQL text and the binding below both follow this list,
    // so parameter k + 1 belongs to entry k in both.
    std::vector<size_t> columns;
    for (size_t i = 0; i < values_.size(); ++i) {
      if (static_cast<int>(i) == oidIndex) continue;
      const FieldDef& f = table_->fields[i];
      // Checked for all fields before any SQL runs, because SQLite does not enforce the length in
      // TEXT(50). The length counts UTF-16 units, and 0 means no limit.
      if (f.type == kFieldTypeString && f.length > 0 && values_[i].kind == Value::Text &&
          values_[i].text.size() > static_cast<size_t>(f.length))
        return win::E_INVALIDARG;
      columns.push_back(i);
    }
    std::string sql;
    if (oid_ < 0) {
      std::string names, params;
      for (size_t k = 0; k < columns.size(); ++k) {
        names += (k ? ", " : "") + Quote(table_->fields[columns[k]].name);
        // Numbered parameters: two columns give "?1, ?2".
        params += (k ? ", ?" : "?") + std::to_string(k + 1);
      }
      // A table with only an OID has no columns to list, and SQL does not allow an empty list, so
      // such a row is inserted with DEFAULT VALUES.
      sql = columns.empty() ? "INSERT INTO " + Quote(table_->name) + " DEFAULT VALUES"
                            : "INSERT INTO " + Quote(table_->name) + " (" + names + ") VALUES (" + params + ")";
    } else {
      if (columns.empty()) return win::S_OK;
      std::string sets;
      for (size_t k = 0; k < columns.size(); ++k)
        sets += (k ? ", " : "") + Quote(table_->fields[columns[k]].name) + " = ?" + std::to_string(k + 1);
      const std::string key = oidIndex >= 0 ? Quote(table_->fields[oidIndex].name) : std::string("rowid");
      // The key takes the number after the last column. With columns A and B the statement sets
      // "A" = ?1 and "B" = ?2 where the key equals ?3.
      sql = "UPDATE " + Quote(table_->name) + " SET " + sets + " WHERE " + key + " = ?" + std::to_string(columns.size() + 1);
    }
    Statement s(connection_->db, sql);
    if (!s.Ok()) return E_GEODATABASE_SQL_FAILED;
    for (size_t k = 0; k < columns.size(); ++k) Bind(s, static_cast<int>(k + 1), values_[columns[k]]);
    // Bound only for an update; the INSERT has no such parameter.
    if (oid_ >= 0) sqlite3_bind_int64(s.get(), static_cast<int>(columns.size() + 1), oid_);
    KEST_TRY(FromSqlite(s.Step()));
    // Must be read straight after the insert and on the same connection, since the next insert
    // replaces it. From here on the row counts as stored, and the next Store updates it.
    if (oid_ < 0) oid_ = sqlite3_last_insert_rowid(connection_->db);
    return win::S_OK;
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<const TableInfo> table_;
  // Must stay declared after the table, as members are initialised in order of declaration and the
  // constructor sizes this list from the table's fields.
  std::vector<Value> values_;
  int64_t oid_ = -1;
};

// ---- tables -------------------------------------------------------------------------------------

class Table final : public ComObject<Table, ITable> {
 public:
  Table(std::shared_ptr<Connection> connection, std::shared_ptr<const TableInfo> info)
      : connection_(std::move(connection)), info_(std::move(info)) {}

  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(info_->name, name); }
  // Builds new field objects from the definitions on each call, so a caller who edits them does
  // not change the table.
  HRESULT get_Fields(IFields** fields) override { return MakeObjectAs<Fields>(fields, info_->fields); }
  HRESULT FindField(win::LPCOLESTR name, win::LONG* index) override { return FindIn(info_->fields, name, index); }
  HRESULT CreateRow(IRow** row) override {
    KEST_HOST_HOOK("Table.CreateRow");
    if (!row) return win::E_POINTER;
    *row = nullptr;
    if (!connection_->db) return win::E_UNEXPECTED;
    // Nothing is written yet: the record comes into being with the row's Store, and a row released
    // before that leaves no trace.
    return MakeObjectAs<Row>(row, connection_, info_);
  }
  HRESULT get_RowCount(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = 0;
    if (!connection_->db) return win::E_UNEXPECTED;
    // Counted by SQLite on each call, so rows stored inside an open edit on this connection are
    // included.
    Statement s(connection_->db, "SELECT count(*) FROM " + Quote(info_->name));
    if (!s.Ok() || s.Step() != SQLITE_ROW) return E_GEODATABASE_SQL_FAILED;
    *count = sqlite3_column_int(s.get(), 0);
    return win::S_OK;
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<const TableInfo> info_;
};

// ---- workspace ----------------------------------------------------------------------------------

class FeatureWorkspace final : public ComObject<FeatureWorkspace, IFeatureWorkspace, IWorkspaceEdit, IWorkspace> {
 public:
  explicit FeatureWorkspace(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  // Tables and rows may hold the connection open after the workspace is gone. Without this
  // rollback the transaction, and its lock on the file, would last until they are released.
  ~FeatureWorkspace() override {
    // An edit left open is undone, as closing the connection would do.
    if (connection_->db && connection_->editing) sqlite3_exec(connection_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  HRESULT OpenTable(win::LPCOLESTR name, ITable** table) override {
    KEST_HOST_HOOK("FeatureWorkspace.OpenTable");
    if (!table) return win::E_POINTER;
    *table = nullptr;
    if (!name || !*name) return win::E_INVALIDARG;
    if (!connection_->db) return win::E_UNEXPECTED;
    // A name that cannot be a dataset's is reported as not found, since no such table can exist
    // here. CreateTable treats the same case as a bad argument.
    if (!IsValidDatasetName(name)) return E_DATASET_NOT_FOUND;
    auto info = std::make_shared<TableInfo>();
    {
      // Found without regard to case, and only real tables count, not views. The spelling stored
      // in the database replaces the caller's, so get_Name gives the table's true name.
      Statement find(connection_->db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
      if (!find.Ok()) return E_GEODATABASE_SQL_FAILED;
      find.BindText(1, name);
      if (find.Step() != SQLITE_ROW) return E_DATASET_NOT_FOUND;
      info->name = win::FromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(find.get(), 0)));
    }
    Statement columns(connection_->db, "SELECT name, type, pk FROM pragma_table_info(?1) ORDER BY cid");
    if (!columns.Ok()) return E_GEODATABASE_SQL_FAILED;
    columns.BindText(1, info->name);
    while (columns.Step() == SQLITE_ROW) {
      const char* n = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
      // A column declared without a type can give no text here; it is passed on as empty and
      // becomes a blob field.
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1));
      info->fields.push_back(FieldOfColumn(win::FromUtf8(n ? n : ""), t ? t : "", sqlite3_column_int(columns.get(), 2) != 0));
    }
    return MakeObjectAs<Table>(table, connection_, std::shared_ptr<const TableInfo>(info));
  }

  // All fields are checked before the database is touched. The two GUIDs and the last string have
  // no names because they are accepted but not used.
  HRESULT CreateTable(win::LPCOLESTR name, IFields* fields, const win::GUID*, const win::GUID*, win::LPCOLESTR,
                      ITable** table) override {
    KEST_HOST_HOOK("FeatureWorkspace.CreateTable");
    if (!table) return win::E_POINTER;
    *table = nullptr;
    if (!name || !fields) return win::E_INVALIDARG;
    if (!connection_->db) return win::E_UNEXPECTED;
    if (!IsValidDatasetName(name)) return win::E_INVALIDARG;
    std::vector<FieldDef> defs;
    win::LONG count = 0;
    KEST_TRY(fields->get_FieldCount(&count));
    std::set<std::u16string> seen;
    int oids = 0;
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<IField> field;
      KEST_TRY(fields->get_Field(i, field.put()));
      FieldDef d;
      KEST_TRY(ReadField(field.get(), &d));
      if (!ValidFieldName(d.name) || !KnownFieldType(d.type) || d.length < 0) return win::E_INVALIDARG;
      // Names are compared in upper case because SQLite ignores case in column names: "Id" and
      // "ID" in one table would clash.
      if (!seen.insert(win::ToUpper(d.name)).second) return win::E_INVALIDARG;
      // An OID field becomes the primary key, and a table can have only one. None at all is
      // allowed.
      if (d.type == kFieldTypeOID && ++oids > 1) return win::E_INVALIDARG;
      defs.push_back(std::move(d));
    }
    if (defs.empty()) return win::E_INVALIDARG;
    {
      // Unlike OpenTable this looks at entries of any type, since a view or an index of that name
      // also stands in the way of a new table.
      Statement find(connection_->db, "SELECT 1 FROM sqlite_master WHERE name = ?1 COLLATE NOCASE");
      if (!find.Ok()) return E_GEODATABASE_SQL_FAILED;
      find.BindText(1, name);
      if (find.Step() == SQLITE_ROW) return win::HRESULT_FROM_WIN32(win::ERROR_ALREADY_EXISTS);
    }
    std::string sql = "CREATE TABLE " + Quote(name) + " (";
    // Joins the columns, for example "ID" INTEGER PRIMARY KEY, "Name" TEXT(50). Types cannot be
    // bound as parameters, so they come from the fixed words of DeclaredType.
    for (size_t i = 0; i < defs.size(); ++i) sql += (i ? ", " : "") + Quote(defs[i].name) + " " + DeclaredType(defs[i]);
    sql += ")";
    KEST_TRY(FromSqlite(sqlite3_exec(connection_->db, sql.c_str(), nullptr, nullptr, nullptr)));
    auto info = std::make_shared<TableInfo>();
    info->name = name;
    // The table made here keeps the caller's aliases in memory. They are not written to the
    // database, so the same table opened later shows the column names instead.
    info->fields = std::move(defs);
    for (FieldDef& d : info->fields)
      if (d.alias.empty()) d.alias = d.name;
    return MakeObjectAs<Table>(table, connection_, std::shared_ptr<const TableInfo>(info));
  }

  HRESULT StartEditing() override {
    KEST_HOST_HOOK("WorkspaceEdit.StartEditing");
    // Edits do not nest: a second start is refused until the first is stopped.
    if (!connection_->db || connection_->editing) return win::E_UNEXPECTED;
    // IMMEDIATE takes the write lock now and not at the first Store, so another writer is noticed
    // here, after the busy timeout, before any work is done.
    KEST_TRY(FromSqlite(sqlite3_exec(connection_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)));
    connection_->editing = true;
    return win::S_OK;
  }
  HRESULT StopEditing(win::VARIANT_BOOL save) override {
    KEST_HOST_HOOK("WorkspaceEdit.StopEditing");
    if (!connection_->db || !connection_->editing) return win::E_UNEXPECTED;
    // Any non-zero value saves. Rows stored during the edit become permanent or vanish together,
    // but Row objects in memory keep their values and ids either way.
    int rc = sqlite3_exec(connection_->db, save ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      // A commit SQLite refused leaves nothing half done: the edit is undone.
      sqlite3_exec(connection_->db, "ROLLBACK", nullptr, nullptr, nullptr);
      connection_->editing = false;
      // Returns the reason the first statement failed; the result of the clean-up rollback is not
      // reported.
      return FromSqlite(rc);
    }
    connection_->editing = false;
    return win::S_OK;
  }
  HRESULT get_IsBeingEdited(win::VARIANT_BOOL* editing) override {
    if (!editing) return win::E_POINTER;
    *editing = connection_->editing ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }

  HRESULT get_PathName(win::BSTR* path) override { return detail::OutBstr(connection_->path, path); }
  // Runs the text as given and may hold several statements, which SQLite runs in turn until one
  // fails. Rows a query returns are dropped. During an edit the changes belong to the open
  // transaction.
  HRESULT ExecuteSQL(win::LPCOLESTR sql) override {
    if (!sql || !*sql) return win::E_INVALIDARG;
    if (!connection_->db) return win::E_UNEXPECTED;
    return FromSqlite(sqlite3_exec(connection_->db, win::ToUtf8(sql).c_str(), nullptr, nullptr, nullptr));
  }
  HRESULT get_IsConnected(win::VARIANT_BOOL* connected) override {
    if (!connected) return win::E_POINTER;
    *connected = connection_->db ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }

 private:
  std::shared_ptr<Connection> connection_;
};

// ---- opener -------------------------------------------------------------------------------------

class FeatureWorkspaceName final : public ComObject<FeatureWorkspaceName, IName, IWorkspaceName> {
 public:
  explicit FeatureWorkspaceName(std::u16string path) : path_(std::move(path)) {}
  HRESULT Open(win::IUnknown** object) override {
    KEST_HOST_HOOK("FeatureWorkspaceName.Open");
    if (!object) return win::E_POINTER;
    *object = nullptr;
    ComPtr<IFeatureWorkspace> workspace;
    KEST_TRY(OpenFeatureWorkspace(path_.c_str(), workspace.put()));
    *object = workspace.Detach();
    return win::S_OK;
  }
  HRESULT get_PathName(win::BSTR* path) override { return detail::OutBstr(path_, path); }
  HRESULT put_PathName(win::LPCOLESTR path) override {
    path_ = detail::Text(path);
    return win::S_OK;
  }

 private:
  std::u16string path_;
};

class WorkspaceOpener final : public ComObject<WorkspaceOpener, IWorkspaceOpener> {
 public:
  HRESULT GetWorkspaceName(win::LPCOLESTR path, IName** name) override {
    KEST_HOST_HOOK("WorkspaceOpener.GetWorkspaceName");
    if (!name) return win::E_POINTER;
    *name = nullptr;
    if (!path || !*path) return win::E_INVALIDARG;
    // Only an empty path is refused here; whether the file exists and is a database is found out
    // by Open on the name.
    return MakeObjectAs<FeatureWorkspaceName>(name, std::u16string(path));
  }
};

// These can be created by class id, as they need no database. Tables, rows and workspaces need a
// connection and come from the opener or from each other.
KEST_HOST_CLASS(CLSID_Field, Field)
KEST_HOST_CLASS(CLSID_Fields, Fields)
KEST_HOST_CLASS(CLSID_WorkspaceOpener, WorkspaceOpener)

}  // namespace

HRESULT OpenFeatureWorkspace(const char16_t* path, IFeatureWorkspace** workspace) {
  if (!workspace) return win::E_POINTER;
  *workspace = nullptr;
  if (!path || !*path) return win::E_INVALIDARG;
  // Tested first so that a missing file, or a folder, gets its own error and not the general one
  // for unreadable data.
  if (!FileStat(path).IsFile()) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
  sqlite3* db = nullptr;
  // Never SQLITE_OPEN_CREATE: a geodatabase that is not there is not made.
  int rc = sqlite3_open_v2(win::NativePath(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Opening is lazy in SQLite: reading the schema tells a database from any other file.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives out a handle even when opening fails, and it must be closed; a null one
    // is accepted.
    sqlite3_close_v2(db);
    return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  }
  // Waits up to 5000 milliseconds for a lock held by another connection before a statement fails
  // as busy. It is set after the schema test, so that test does not wait.
  sqlite3_busy_timeout(db, 5000);
  auto connection = std::make_shared<Connection>();
  // From here the Connection owns the handle and closes it, also when the workspace object cannot
  // be made.
  connection->db = db;
  connection->path = path;
  return MakeObjectAs<FeatureWorkspace>(workspace, std::move(connection));
}

}  // namespace host
