# The portal client talks HTTP through libcurl (only http and https; TLS verification on). It is
# not linked: detail/CurlLibrary.cpp loads it at the first transfer, so that a process that never
# transfers does not load and relocate it and its many dependencies. Its headers give the types.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_PORTAL_CURL REQUIRED libcurl>=7.85)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
target_include_directories(kesthost PRIVATE ${KEST_PORTAL_CURL_INCLUDE_DIRS})
target_compile_options(kesthost PRIVATE ${KEST_PORTAL_CURL_CFLAGS_OTHER})
target_link_libraries(kesthost PRIVATE nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
