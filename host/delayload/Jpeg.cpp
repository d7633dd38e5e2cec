// libjpeg (JPEG pictures), loaded at its first call. See DelayLoad.h.

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "host/delayload/DelayLoad.h"

namespace {
// The constructor is constexpr and its argument a literal, so this object is ready before any
// dynamic initialisation runs, and a static constructor in another file may already call a JPEG
// function. The library version must agree with the jpeglib.h compiled against, since both sides
// share the layout of the structs.
host::delayload::Library g_jpeg("libjpeg.so.62");
}  // namespace

// jpeg_create_compress and jpeg_create_decompress are macros in jpeglib.h that add the version and
// struct size, so the functions they expand to are the ones forwarded below. The library checks
// both values against its own and reports a mismatch as an error.
KEST_DELAY_LOADED(g_jpeg, struct jpeg_error_mgr*, jpeg_std_error, (struct jpeg_error_mgr * error), (error))
KEST_DELAY_LOADED(g_jpeg, void, jpeg_CreateCompress, (j_compress_ptr c, int version, size_t size), (c, version, size))
KEST_DELAY_LOADED(g_jpeg, void, jpeg_CreateDecompress, (j_decompress_ptr d, int version, size_t size),
                  (d, version, size))
KEST_DELAY_LOADED(g_jpeg, void, jpeg_destroy_compress, (j_compress_ptr c), (c))
KEST_DELAY_LOADED(g_jpeg, void, jpeg_destroy_decompress, (j_decompress_ptr d), (d))
KEST_DELAY_LOADED(g_jpeg, void, jpeg_set_defaults, (j_compress_ptr c), (c))
KEST_DELAY_LOADED(g_jpeg, void, jpeg_set_quality, (j_compress_ptr c, int quality, boolean baseline),
                  (c, quality, baseline))
KEST_DELAY_LOADED(g_jpeg, void, jpeg_mem_dest, (j_compress_ptr c, unsigned char** buffer, unsigned long* size),
                  (c, buffer, size))
KEST_DELAY_LOADED(g_jpeg, void, jpeg_start_compress, (j_compress_ptr c, boolean writeAll), (c, writeAll))
KEST_DELAY_LOADED(g_jpeg, JDIMENSION, jpeg_write_scanlines, (j_compress_ptr c, JSAMPARRAY lines, JDIMENSION count),
                  (c, lines, count))
KEST_DELAY_LOADED(g_jpeg, void, jpeg_finish_compress, (j_compress_ptr c), (c))
KEST_DELAY_LOADED(g_jpeg, void, jpeg_mem_src, (j_decompress_ptr d, const unsigned char* buffer, unsigned long size),
                  (d, buffer, size))
KEST_DELAY_LOADED(g_jpeg, int, jpeg_read_header, (j_decompress_ptr d, boolean image), (d, image))
KEST_DELAY_LOADED(g_jpeg, boolean, jpeg_start_decompress, (j_decompress_ptr d), (d))
KEST_DELAY_LOADED(g_jpeg, JDIMENSION, jpeg_read_scanlines, (j_decompress_ptr d, JSAMPARRAY lines, JDIMENSION count),
                  (d, lines, count))
KEST_DELAY_LOADED(g_jpeg, boolean, jpeg_finish_decompress, (j_decompress_ptr d), (d))
