#pragma once

// Internal to the host library: writing bundles, and the small zip writer of the multithreaded
// cooker's packages (stored entries, no compression: tiles are compressed images already).

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/hresult.h"
#include "platform/types.h"

namespace host::tiles {

// The tiles of one bundle, by (row, column), written as one file (replacing an old one).
struct BundleContent {
  win::LONG firstRow = 0;
  win::LONG firstColumn = 0;
  win::LONG packetSize = 128;
  std::map<std::pair<win::LONG, win::LONG>, std::vector<uint8_t>> tiles;
};
std::vector<uint8_t> BundleBytes(const BundleContent& bundle);
win::HRESULT WriteBundle(const std::u16string& path, const BundleContent& bundle);

// One entry of a zip archive: its name ("/" between parts) and bytes.
struct ZipEntry {
  std::string name;
  std::vector<uint8_t> bytes;
};
// The archive's size when written: headers, names and bytes.
uint64_t ZipSize(const std::vector<const ZipEntry*>& entries);
uint64_t ZipEntryOverhead(const ZipEntry& entry);
// Writes a zip archive of stored entries (replacing the file). A file that fails part way is
// removed. E_INVALIDARG for an archive over 4 GiB or 65535 entries.
win::HRESULT WriteZip(const std::u16string& path, const std::vector<const ZipEntry*>& entries);

uint32_t Crc32(const uint8_t* data, size_t size);

}  // namespace host::tiles
