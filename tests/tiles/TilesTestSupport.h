#pragma once

// Fixtures of the mobile packaging tests: mobile geodatabases made with SQLite, read back with
// python3's sqlite3 module, and small map documents (host/README.md, "Mobile maps").

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/builders/BuildersTestSupport.h"

namespace kest::tiles_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A new SQLite file holding what the statements make.
void MakeGeodatabase(const fs::path& path, const std::string& sql);
// The rows a query gives, as python3's sqlite3 module reads them: an array of arrays (NULL is
// null). An empty array when the query fails; *error gets python's message then.
Json PyQuery(const fs::path& database, const std::string& sql, std::string* error = nullptr);
// The columns of a table as python3 reads them: [name, declared type] in order.
Json PyColumns(const fs::path& database, const std::string& table);
// The same through SQLite itself (quicker, for the many small checks).
Json SqlQuery(const fs::path& database, const std::string& sql);

Json ReadJson(const fs::path& path);
void WriteJson(const fs::path& path, const Json& json);

// No id member in a definition.
inline constexpr int kNoId = -1000000;

// A layer or table definition; kNoId leaves the id member out (-1 is written as it is).
Json LayerDefinition(const std::string& uri, const std::string& name, const std::string& path = "",
                     const std::string& dataset = "", int id = kNoId, const std::string& kind = "feature");
Json TableDefinition(const std::string& uri, const std::string& name, const std::string& path,
                     const std::string& dataset, int id = kNoId);
// A map document of one map with these top-level layer and table URIs.
Json MapDocument(const std::string& mapName, const std::vector<std::string>& layers,
                 const std::vector<std::string>& tables, const Json& definitions,
                 const std::string& viewingMode = "map");

}  // namespace kest::tiles_test
