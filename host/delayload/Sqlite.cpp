// SQLite (mobile geodatabases), loaded at its first call. A function the host starts to call
// needs its line here; the host library is linked with --no-undefined, so one that is missing
// does not build.

#include <sqlite3.h>

#include "host/delayload/DelayLoad.h"

namespace {
// One Library object stands behind every forwarder below, so a connection, statement or value made
// by one of them is always handed back to the same loaded copy of SQLite. That matters for memory
// too: the error text sqlite3_exec allocates has to be released by the sqlite3_free of that copy.
// Being constant-initialised, the object can be used from static constructors in other files.
host::delayload::Library g_sqlite("libsqlite3.so.0");
}  // namespace

// For example, the first sqlite3_open_v2 call makes the static real ask g_sqlite for
// "sqlite3_open_v2", which loads the library and looks the name up; later calls go straight
// through the stored pointer. A following sqlite3_close finds the library loaded and only looks up
// its own name. The parameters and the arguments each stand in parentheses so that the macro takes
// them as one argument despite their commas. Arguments pass unchanged, so special destructor
// values such as SQLITE_TRANSIENT keep their meaning. A variadic SQLite function cannot be
// forwarded this way.
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_open_v2, (const char* file, sqlite3** db, int flags, const char* vfs),
                  (file, db, flags, vfs))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_close, (sqlite3 * db), (db))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_close_v2, (sqlite3 * db), (db))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_busy_timeout, (sqlite3 * db, int ms), (db, ms))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_exec,
                  (sqlite3 * db, const char* sql, int (*callback)(void*, int, char**, char**), void* context,
                   char** error),
                  (db, sql, callback, context, error))
KEST_DELAY_LOADED(g_sqlite, void, sqlite3_free, (void* p), (p))
KEST_DELAY_LOADED(g_sqlite, sqlite3_int64, sqlite3_last_insert_rowid, (sqlite3 * db), (db))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_changes, (sqlite3 * db), (db))
KEST_DELAY_LOADED(g_sqlite, const char*, sqlite3_errmsg, (sqlite3 * db), (db))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_errcode, (sqlite3 * db), (db))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_prepare_v2,
                  (sqlite3 * db, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail),
                  (db, sql, bytes, statement, tail))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_step, (sqlite3_stmt * s), (s))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_reset, (sqlite3_stmt * s), (s))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_finalize, (sqlite3_stmt * s), (s))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_clear_bindings, (sqlite3_stmt * s), (s))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_bind_blob,
                  (sqlite3_stmt * s, int i, const void* data, int bytes, void (*destructor)(void*)),
                  (s, i, data, bytes, destructor))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_bind_double, (sqlite3_stmt * s, int i, double value), (s, i, value))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_bind_int, (sqlite3_stmt * s, int i, int value), (s, i, value))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_bind_int64, (sqlite3_stmt * s, int i, sqlite3_int64 value), (s, i, value))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_bind_null, (sqlite3_stmt * s, int i), (s, i))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_bind_text,
                  (sqlite3_stmt * s, int i, const char* text, int bytes, void (*destructor)(void*)),
                  (s, i, text, bytes, destructor))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_bind_value, (sqlite3_stmt * s, int i, const sqlite3_value* value),
                  (s, i, value))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_column_count, (sqlite3_stmt * s), (s))
KEST_DELAY_LOADED(g_sqlite, const char*, sqlite3_column_name, (sqlite3_stmt * s, int i), (s, i))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_column_type, (sqlite3_stmt * s, int i), (s, i))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_column_int, (sqlite3_stmt * s, int i), (s, i))
KEST_DELAY_LOADED(g_sqlite, sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * s, int i), (s, i))
KEST_DELAY_LOADED(g_sqlite, double, sqlite3_column_double, (sqlite3_stmt * s, int i), (s, i))
KEST_DELAY_LOADED(g_sqlite, const unsigned char*, sqlite3_column_text, (sqlite3_stmt * s, int i), (s, i))
KEST_DELAY_LOADED(g_sqlite, const void*, sqlite3_column_blob, (sqlite3_stmt * s, int i), (s, i))
KEST_DELAY_LOADED(g_sqlite, int, sqlite3_column_bytes, (sqlite3_stmt * s, int i), (s, i))
KEST_DELAY_LOADED(g_sqlite, sqlite3_value*, sqlite3_column_value, (sqlite3_stmt * s, int i), (s, i))
