# Extras of the document, consolidation and sharing-service tests (test_documents_*.cpp,
# test_consolidation_*.cpp, test_remora_*.cpp): the sample project's folder, and libkesthost kept
# although some programs reach its classes by class id only. The consolidation tests read the
# staged geodatabases back with SQLite itself.
file(GLOB KEST_DOCUMENT_TESTS CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/test_documents_*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_consolidation_*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_remora_*.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_TEST_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
find_package(nlohmann_json 3 REQUIRED)
foreach(src ${KEST_DOCUMENT_TESTS})
  get_filename_component(name ${src} NAME_WE)
  target_link_options(host_${name} PRIVATE "LINKER:--no-as-needed")
  target_compile_definitions(host_${name} PRIVATE KEST_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/samples")
  target_link_libraries(host_${name} PRIVATE PkgConfig::KEST_TEST_SQLITE nlohmann_json::nlohmann_json)
endforeach()
