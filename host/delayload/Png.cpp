// libpng (pictures, thumbnails, tiles), loaded at its first call. See DelayLoad.h.

#include <png.h>

#include "host/delayload/DelayLoad.h"

namespace {
// Shared by the forwarders below, so the first of them to be called loads libpng and the others
// only look up their own name.
host::delayload::Library g_png("libpng16.so.16");
}  // namespace

// These belong to libpng's simplified interface, which reports failure through the return value
// and the png_image, so no longjmp passes through the forwarders.
KEST_DELAY_LOADED(g_png, int, png_image_begin_read_from_memory,
                  (png_imagep image, png_const_voidp memory, size_t size), (image, memory, size))
KEST_DELAY_LOADED(g_png, int, png_image_finish_read,
                  (png_imagep image, png_const_colorp background, void* buffer, png_int_32 rowStride,
                   void* colormap),
                  (image, background, buffer, rowStride, colormap))
KEST_DELAY_LOADED(g_png, void, png_image_free, (png_imagep image), (image))
KEST_DELAY_LOADED(g_png, int, png_image_write_to_memory,
                  (png_imagep image, void* memory, png_alloc_size_t* bytes, int convertTo8Bit, const void* buffer,
                   png_int_32 rowStride, const void* colormap),
                  (image, memory, bytes, convertTo8Bit, buffer, rowStride, colormap))
