/*
 * Makes and reads the data of the tile tests: SQLite files built from SQL text, and map documents
 * built as JSON values. Queries have two routes with the same row format, one through a python3
 * process and one through the SQLite library in this process, so their results can be compared
 * with the same expected arrays. The definition builders only return values; WriteJson puts them
 * on disk.
 */
#include "tests/tiles/TilesTestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "tests/support/TestEnv.h"

namespace kest::tiles_test {

namespace {

// Reads argv[1] with argv[2] and prints the rows as JSON.
constexpr const char* kQueryScript =
    "import json, sqlite3, sys\n"
    "c = sqlite3.connect(sys.argv[1])\n"
    "print(json.dumps([list(r) for r in c.execute(sys.argv[2])]))\n";

// Takes any string, since SQL text is passed as an argument too and often holds single quotes
// around its literals.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void MakeGeodatabase(const fs::path& path, const std::string& sql) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this function only; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // Runs the statements in order and stops at the first that fails, with the effects of the
  // earlier ones kept unless the SQL opened a transaction.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

Json PyQuery(const fs::path& database, const std::string& sql, std::string* error) {
  // Written on first use and shared by later calls, so the scratch root must exist by then.
  const fs::path script = test::ScratchRoot() / "query.py";
  if (!fs::exists(script)) test::WriteFile(script, kQueryScript);
  std::string out;
  const int rc = test::Run(std::string(KEST_PYTHON3) + " " + ShellQuote(script.string()) + " " +
                               ShellQuote(database.string()) + " " + ShellQuote(sql),
                           &out);
  if (rc != 0) {
    // Run merges stderr into the output, so this holds python's traceback. A BLOB in a result also
    // ends here, as json.dumps cannot write bytes.
    if (error) *error = out;
    return Json::array();
  }
  return Json::parse(out);
}

Json PyColumns(const fs::path& database, const std::string& table) {
  return PyQuery(database, "SELECT name, type FROM pragma_table_info('" + table + "') ORDER BY cid");
}

Json SqlQuery(const fs::path& database, const std::string& sql) {
  Json rows = Json::array();
  sqlite3* db = nullptr;
  // Read-only, so a missing file is not created by asking about it. A failed open or prepare gives
  // an empty array, which looks the same as a query without rows.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      Json row = Json::array();
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_NULL: row.push_back(nullptr); break;
          case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(s, i)); break;
          case SQLITE_FLOAT: row.push_back(sqlite3_column_double(s, i)); break;
          default: row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i))));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  // The statement goes before the connection, because sqlite3_close refuses to close while one is
  // open.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// Throws on text that is not JSON, and on a missing file too, since that reads as an empty string.
Json ReadJson(const fs::path& path) { return Json::parse(test::ReadFile(path)); }

void WriteJson(const fs::path& path, const Json& json) {
  fs::create_directories(path.parent_path());
  test::WriteFile(path, json.dump(2));
}

Json LayerDefinition(const std::string& uri, const std::string& name, const std::string& path,
                     const std::string& dataset, int id, const std::string& kind) {
  Json d{{"uri", uri}, {"type", "layer"}, {"kind", kind}, {"name", name}};
  // Without a path the whole dataSource member is left out and dataset is ignored.
  if (!path.empty()) {
    d["dataSource"] = Json{{"path", path}};
    if (!dataset.empty()) d["dataSource"]["dataset"] = dataset;
  }
  if (id != kNoId) d["serviceLayerId"] = id;
  return d;
}

Json TableDefinition(const std::string& uri, const std::string& name, const std::string& path,
                     const std::string& dataset, int id) {
  Json d{{"uri", uri}, {"type", "table"}, {"name", name}, {"dataSource", Json{{"path", path}, {"dataset", dataset}}}};
  if (id != kNoId) d["serviceTableId"] = id;
  return d;
}

// The map names its layers and tables by URI only; their definitions stand in a flat list beside
// it, so each URI passed here needs a definition with the same uri.
Json MapDocument(const std::string& mapName, const std::vector<std::string>& layers,
                 const std::vector<std::string>& tables, const Json& definitions, const std::string& viewingMode) {
  Json map{{"uri", "kest:map/" + mapName}, {"name", mapName}, {"viewingMode", viewingMode}, {"spatialReference", 4326},
           {"layers", layers}, {"tables", tables}};
  return Json{{"type", "KestMap"}, {"version", "V3.7.0"}, {"release", 370}, {"build", 37000},
              {"maps", Json::array({map})}, {"definitions", definitions}};
}

}  // namespace kest::tiles_test
