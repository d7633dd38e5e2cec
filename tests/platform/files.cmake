# A tiny shared library that the module tests load, look into and unload for real. Its source is
# written into the build folder so that it cannot be mistaken for a test program.
set(_kest_testmodule_source ${CMAKE_CURRENT_BINARY_DIR}/kest_testmodule.cpp)
file(CONFIGURE OUTPUT ${_kest_testmodule_source} CONTENT [[
extern "C" __attribute__((visibility("default"))) int KestTestModuleAnswer() { return 42; }
extern "C" {
__attribute__((visibility("default"))) int kestTestModuleCounter = 0;
}
]])
add_library(kest_testmodule SHARED ${_kest_testmodule_source})
if(TARGET platform_test_system_modules)
  add_dependencies(platform_test_system_modules kest_testmodule)
endif()
