# Mobile geodatabases are SQLite files.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_GEODATABASE_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(kesthost PRIVATE PkgConfig::KEST_GEODATABASE_SQLITE)
