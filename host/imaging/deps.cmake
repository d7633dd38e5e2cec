# Libraries of the imaging stand-ins: libpng (the exporter's and the conversion's PNG output)
# and libjpeg (JPEG pictures read by the conversion).
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_IMAGING_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(KEST_IMAGING_JPEG REQUIRED IMPORTED_TARGET libjpeg)
target_link_libraries(kesthost PRIVATE PkgConfig::KEST_IMAGING_PNG PkgConfig::KEST_IMAGING_JPEG)
