# The portal tests (test_portal_*.cpp) talk to the loopback portal of tests/portal. They create
# the host's portal classes by class id, so libkesthost must stay linked even where no symbol
# of it is referenced.
file(GLOB KEST_PORTAL_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_portal_*.cpp)
foreach(src ${KEST_PORTAL_TESTS})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(host_${name} PRIVATE kesttestportal)
  target_link_options(host_${name} PRIVATE "LINKER:--no-as-needed")
endforeach()
