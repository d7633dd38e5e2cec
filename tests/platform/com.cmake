# The in-process server that the COM runtime's tests load through the registry. It links
# nothing of ours: the runtime alone must find, load and unload it.
add_library(kest_test_comserver SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testserver/TestServer.cpp)
target_include_directories(kest_test_comserver PRIVATE ${CMAKE_SOURCE_DIR})
if(TARGET platform_test_com)
  add_dependencies(platform_test_com kest_test_comserver)
  target_compile_definitions(platform_test_com PRIVATE
    KEST_TEST_COMSERVER_FILE="$<TARGET_FILE_NAME:kest_test_comserver>")
endif()
