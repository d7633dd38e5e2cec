#pragma once

// Internal to the host library: what every reader and writer of a SQLite geodatabase shares, a
// prepared statement that finalises itself and the quoting of an identifier. Values are always
// bound, never written into the statement's text.

#include <cstdint>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "platform/text.h"

namespace host::gdb {

// An identifier as SQL text: in double quotes, each double quote doubled, so that no name can
// change the statement.
inline std::string QuoteIdentifier(std::u16string_view identifier) {
  std::string out = "\"";
  for (char c : win::ToUtf8(identifier)) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A column of the current row as text (empty for NULL).
inline std::u16string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? win::FromUtf8(reinterpret_cast<const char*>(text)) : std::u16string();
}

// A prepared statement, finalised when it goes. One that did not prepare (or had no connection)
// is not Ok and steps to SQLITE_MISUSE.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }
  void Bind(int index, std::u16string_view text) {
    std::string utf8 = win::ToUtf8(text);
    sqlite3_bind_text(statement_, index, utf8.c_str(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
  }
  void Bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  int Step() { return statement_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }
  std::u16string Text(int column) const { return ColumnText(statement_, column); }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace host::gdb
