# Extras of the mobile package stand-in tests (test_mobile_*.cpp): they read geodatabases back
# with SQLite itself and documents with nlohmann json, and reach some classes by class id only.
file(GLOB KEST_MOBILE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_mobile_*.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_MOBILE_TEST_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
find_package(nlohmann_json 3 REQUIRED)
foreach(src ${KEST_MOBILE_TESTS})
  get_filename_component(name ${src} NAME_WE)
  target_link_options(host_${name} PRIVATE "LINKER:--no-as-needed")
  target_link_libraries(host_${name} PRIVATE PkgConfig::KEST_MOBILE_TEST_SQLITE nlohmann_json::nlohmann_json)
endforeach()
