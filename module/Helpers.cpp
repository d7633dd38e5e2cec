/*
 * Tests for a folder by its file attributes; a missing path or plain file gives false.
 */
#include "module/Helpers.h"

#include "platform/fileapi.h"

namespace kest {

bool DirectoryExists(const char16_t* path) {
  win::DWORD attributes = win::GetFileAttributesW(path);
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace kest
