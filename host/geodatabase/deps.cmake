# Mobile geodatabases are SQLite files.
find_package(PkgConfig REQUIRED)
# SQLite is loaded at its first call (host/delayload/): the headers, not the library.
pkg_check_modules(KEST_GEODATABASE_SQLITE REQUIRED sqlite3)
target_include_directories(kesthost PRIVATE ${KEST_GEODATABASE_SQLITE_INCLUDE_DIRS})
