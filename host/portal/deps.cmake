# The portal client talks HTTP through libcurl (only http and https; TLS verification on).
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_PORTAL_CURL REQUIRED IMPORTED_TARGET libcurl>=7.85)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
target_link_libraries(kesthost PRIVATE PkgConfig::KEST_PORTAL_CURL nlohmann_json::nlohmann_json Threads::Threads)
