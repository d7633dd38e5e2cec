# The vector tile generator writes tiles in the protobuf encoding with protozero (header only).
find_path(KEST_PROTOZERO_INCLUDE_DIR protozero/pbf_writer.hpp REQUIRED)
target_include_directories(kesthost PRIVATE ${KEST_PROTOZERO_INCLUDE_DIR})
