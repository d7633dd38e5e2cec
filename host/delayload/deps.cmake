# SQLite, libpng and libjpeg are loaded at their first call (delayload/DelayLoad.h): the host
# takes their headers, not their libraries. No symbol may stay undefined, so that a function
# without its forwarder in delayload/ does not build.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_DELAYLOAD_SQLITE REQUIRED sqlite3)
pkg_check_modules(KEST_DELAYLOAD_PNG REQUIRED libpng)
pkg_check_modules(KEST_DELAYLOAD_JPEG REQUIRED libjpeg)
target_include_directories(kesthost PRIVATE ${KEST_DELAYLOAD_SQLITE_INCLUDE_DIRS} ${KEST_DELAYLOAD_PNG_INCLUDE_DIRS}
                                            ${KEST_DELAYLOAD_JPEG_INCLUDE_DIRS})
target_link_libraries(kesthost PRIVATE ${CMAKE_DL_LIBS})
target_link_options(kesthost PRIVATE "LINKER:--no-undefined")
