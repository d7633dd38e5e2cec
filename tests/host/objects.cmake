# Extras of the host object tests (test_objects_*.cpp).
#
# The tests create host classes by class id only, so they reference no symbol of libkesthost
# and the linker's --as-needed would drop it; the classes register themselves when the library
# loads, so it must stay.
file(GLOB KEST_OBJECT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_objects_*.cpp)
foreach(src ${KEST_OBJECT_TESTS})
  get_filename_component(name ${src} NAME_WE)
  target_link_options(host_${name} PRIVATE "LINKER:--no-as-needed")
endforeach()

# The picture test reads the PNG files back with libpng itself.
if(TARGET host_test_objects_picture)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KEST_TEST_PNG REQUIRED IMPORTED_TARGET libpng)
  target_link_libraries(host_test_objects_picture PRIVATE PkgConfig::KEST_TEST_PNG)
endif()
