# libkestGeoprocessing.so: the system as an in-process server. It holds the whole code of every
# subsystem library that exists, runs its process attach and detach when it is loaded and
# unloaded, and exports only the module frame's entry points.
set(KEST_SYSTEM_PARTS kest_frame kest_module)
foreach(part kest_engine kest_archive kest_iteminfo kest_builders kest_tiles kest_reader kest_schema)
  if(TARGET ${part})
    list(APPEND KEST_SYSTEM_PARTS ${part})
  endif()
endforeach()

add_library(kestGeoprocessing SHARED ${CMAKE_SOURCE_DIR}/module/LoadHooks.cpp)
# Every object of every part goes in (a part's code may be reached only through the class
# table or through another part). Linking the parts as well brings their own dependencies and
# adds nothing else: each of their symbols is already defined by their objects.
foreach(part ${KEST_SYSTEM_PARTS})
  target_sources(kestGeoprocessing PRIVATE $<TARGET_OBJECTS:${part}>)
endforeach()
target_link_libraries(kestGeoprocessing PRIVATE ${KEST_SYSTEM_PARTS} kesthost kestplatform)
target_link_options(kestGeoprocessing PRIVATE
  "LINKER:--version-script=${CMAKE_SOURCE_DIR}/module/exports.map"
  "LINKER:--no-undefined")
set_property(TARGET kestGeoprocessing APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/module/exports.map)

# kestpack loads the library at run time; building kestpack builds the library too.
if(TARGET kestpack)
  add_dependencies(kestpack kestGeoprocessing)
endif()
