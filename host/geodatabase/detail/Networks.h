#pragma once

// Internal to the host library: the network table of a geodatabase, read through a workspace's
// own connection.

#include <string>
#include <vector>

struct sqlite3;

namespace host::gdb {

// The names of the networks "KEST_Networks" lists, in table order (none without the table).
std::vector<std::u16string> NetworkNames(sqlite3* db);

}  // namespace host::gdb
