# Libraries of the imaging stand-ins: libpng (the exporter's and the conversion's PNG output)
# and libjpeg (JPEG pictures read by the conversion).
find_package(PkgConfig REQUIRED)
# Both are loaded at their first call (host/delayload/): the headers, not the libraries.
pkg_check_modules(KEST_IMAGING_PNG REQUIRED libpng)
pkg_check_modules(KEST_IMAGING_JPEG REQUIRED libjpeg)
target_include_directories(kesthost PRIVATE ${KEST_IMAGING_PNG_INCLUDE_DIRS} ${KEST_IMAGING_JPEG_INCLUDE_DIRS})
