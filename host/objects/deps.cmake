# Libraries of the host object stand-ins: libxml2 (XML writer and DOM), libpng (pictures),
# nlohmann-json (JSON parsing and serialisation; header only).
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_OBJECTS_XML2 REQUIRED IMPORTED_TARGET libxml-2.0)
# libpng is loaded at its first call (host/delayload/): its headers, not the library.
pkg_check_modules(KEST_OBJECTS_PNG REQUIRED libpng)
find_package(nlohmann_json 3 REQUIRED)
target_include_directories(kesthost PRIVATE ${KEST_OBJECTS_PNG_INCLUDE_DIRS})
target_link_libraries(kesthost PRIVATE PkgConfig::KEST_OBJECTS_XML2 nlohmann_json::nlohmann_json)
