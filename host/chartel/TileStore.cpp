// Tile file names, bundles and the package zip writer.

#include "host/chartel/TileStore.h"

#include <array>
#include <cstring>

#include "host/chartel/detail/TileWriting.h"
#include "host/objects/detail/Util.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host {
namespace tiles {
namespace {

// Packs tiles into bundle files and zip archives, names the files, and reads bundles back. A
// bundle is a header, an index with one slot for each position of a square block, and then the
// tile data. Its first row and column are not stored inside: the readers take them from the file
// name that BundleFileName makes, so a renamed bundle cannot be read correctly. Writers and
// readers share the little-endian helpers below, and a change to the layout must be made on both
// sides.
constexpr char kBundleMagic[8] = {'K', 'E', 'S', 'T', 'B', 'N', 'D', 'L'};
// Eight bytes of magic and four 32-bit numbers: 8 + 4 * 4 = 24. The index starts right after.
constexpr size_t kBundleHeader = 24;

// Writes the low byte first whatever the machine's byte order; bits above the sixteenth are
// dropped.
void PutU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first: 0x04034B50 becomes the bytes 50 4B 03 04.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}
// Overwrites four bytes that must already exist; BundleBytes uses it to fill index slots it
// reserved earlier.
void SetU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is made unsigned before the shift, because as an int a value from 0x80 up would run
// into the sign bit.
uint32_t GetU32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Built once, on the first call. Each entry is the CRC of one byte value after eight single-bit
// steps: 128 shifts down to 1 in seven steps, and the eighth gives 0xEDB88320.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Writes bytes through the platform's file calls; removes the file after a failed write.
class OutputFile {
 public:
  explicit OutputFile(const std::u16string& path) : path_(path) {
    // Replaces an existing file, and shares it with no one while it is open.
    h_ = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    if (h_ == win::INVALID_HANDLE_VALUE) hr_ = win::HResultFromLastError();
    // Keeps the destructor from deleting a file that this object failed to open.
    created_ = h_ != win::INVALID_HANDLE_VALUE;
  }
  ~OutputFile() {
    // The handle is closed before the delete, which an open unshared handle would block.
    if (h_ != win::INVALID_HANDLE_VALUE) win::CloseHandle(h_);
    if (win::FAILED(hr_) && created_) win::DeleteFileW(path_.c_str());
  }
  void Write(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // After the first failure further writes do nothing, so a caller can write everything and
    // check only Finish.
    while (win::SUCCEEDED(hr_) && size > 0) {
      // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
      // takes three calls.
      win::DWORD piece = static_cast<win::DWORD>(std::min<size_t>(size, 1u << 30));
      win::DWORD written = 0;
      if (!win::WriteFile(h_, p, piece, &written, nullptr) || written != piece) {
        hr_ = win::HResultFromLastError();
        break;
      }
      p += piece;
      size -= piece;
    }
  }
  void Write(const std::vector<uint8_t>& bytes) { Write(bytes.data(), bytes.size()); }
  // A failed close counts as a failed write. The handle is reset so that the destructor does not
  // close it again.
  win::HRESULT Finish() {
    if (h_ != win::INVALID_HANDLE_VALUE) {
      if (!win::CloseHandle(h_) && win::SUCCEEDED(hr_)) hr_ = win::HResultFromLastError();
      h_ = win::INVALID_HANDLE_VALUE;
    }
    return hr_;
  }
  win::HRESULT Result() const { return hr_; }

 private:
  std::u16string path_;
  win::HANDLE h_ = win::INVALID_HANDLE_VALUE;
  win::HRESULT hr_ = win::S_OK;
  bool created_ = false;
};

}  // namespace

// The CRC-32 that zip archives use, with all bits flipped before and after; empty input gives 0.
uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t c = 0xFFFFFFFFu;
  const auto& t = CrcTable();
  for (size_t i = 0; i < size; ++i) c = t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> BundleBytes(const BundleContent& bundle) {
  const size_t entries = static_cast<size_t>(bundle.packetSize) * bundle.packetSize;
  std::vector<uint8_t> out(kBundleMagic, kBundleMagic + 8);
  PutU32(out, 1);
  PutU32(out, static_cast<uint32_t>(bundle.packetSize));
  PutU32(out, static_cast<uint32_t>(bundle.tiles.size()));
  PutU32(out, 0);
  const size_t indexAt = out.size();
  // Reserves the zeroed index ahead of the data. A slot whose size stays 0 means "no tile" to the
  // readers. With a packet size of 128 the index takes 16384 * 8 = 131072 bytes, so the first tile
  // starts at 131096.
  out.resize(indexAt + entries * 8, 0);
  for (const auto& [where, bytes] : bundle.tiles) {
    win::LONG r = where.first - bundle.firstRow, c = where.second - bundle.firstColumn;
    // Tiles outside this bundle's block are left out, as they have no slot.
    if (r < 0 || c < 0 || r >= bundle.packetSize || c >= bundle.packetSize) continue;
    size_t slot = indexAt + (static_cast<size_t>(r) * bundle.packetSize + c) * 8;
    // The offset counts from the start of the file and must be taken before the tile's bytes are
    // appended.
    SetU32(out, slot, static_cast<uint32_t>(out.size()));
    SetU32(out, slot + 4, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

win::HRESULT WriteBundle(const std::u16string& path, const BundleContent& bundle) {
  std::vector<uint8_t> bytes = BundleBytes(bundle);
  return detail::WriteWholeFile(path, bytes.data(), bytes.size());
}

// A local header of 30 bytes and a directory record of 46, each followed by the name: a 10-byte
// name costs 96 bytes.
uint64_t ZipEntryOverhead(const ZipEntry& entry) { return 30 + 46 + 2 * static_cast<uint64_t>(entry.name.size()); }

uint64_t ZipSize(const std::vector<const ZipEntry*>& entries) {
  // The end record takes 22 bytes. The sum must match what WriteZip writes, which relies on it for
  // its size limit.
  uint64_t total = 22;
  for (const ZipEntry* e : entries) total += ZipEntryOverhead(*e) + e->bytes.size();
  return total;
}

win::HRESULT WriteZip(const std::u16string& path, const std::vector<const ZipEntry*>& entries) {
  // The archive has 16-bit entry counts and 32-bit sizes and offsets. This check is what makes the
  // narrowing casts below lossless.
  if (entries.size() > 0xFFFF || ZipSize(entries) > 0xFFFFFFFFull) return win::E_INVALIDARG;
  OutputFile file(path);
  if (win::FAILED(file.Result())) return file.Result();
  // Entries are stored as they are, with the earliest DOS time, so that the same input always
  // gives the same archive.
  constexpr uint32_t kDosDate = (0 << 9) | (1 << 5) | 1, kDosTime = 0, kUtf8Names = 1 << 11;
  // The directory follows the last entry in the file, so its records are collected while the
  // entries are written.
  std::vector<uint8_t> central;
  uint32_t offset = 0;
  for (const ZipEntry* e : entries) {
    uint32_t crc = Crc32(e->bytes.data(), e->bytes.size());
    uint32_t size = static_cast<uint32_t>(e->bytes.size());
    std::vector<uint8_t> local;
    PutU32(local, 0x04034B50u);
    PutU16(local, 10);
    PutU16(local, kUtf8Names);
    PutU16(local, 0);
    PutU16(local, kDosTime);
    PutU16(local, kDosDate);
    PutU32(local, crc);
    // Written twice, as compressed and uncompressed size, which are equal for stored entries.
    PutU32(local, size);
    PutU32(local, size);
    PutU16(local, static_cast<uint32_t>(e->name.size()));
    PutU16(local, 0);
    local.insert(local.end(), e->name.begin(), e->name.end());
    file.Write(local);
    file.Write(e->bytes);

    PutU32(central, 0x02014B50u);
    PutU16(central, 0x031E);  // made on a Unix system, version 3.0
    PutU16(central, 10);
    PutU16(central, kUtf8Names);
    PutU16(central, 0);
    PutU16(central, kDosTime);
    PutU16(central, kDosDate);
    PutU32(central, crc);
    PutU32(central, size);
    PutU32(central, size);
    PutU16(central, static_cast<uint32_t>(e->name.size()));
    PutU16(central, 0);
    PutU16(central, 0);
    PutU16(central, 0);
    PutU16(central, 0);
    PutU32(central, 0100644u << 16);  // a regular file, rw-r--r--
    // Where this entry's local header starts; offset must not advance before this.
    PutU32(central, offset);
    central.insert(central.end(), e->name.begin(), e->name.end());
    // A 10-byte name with 100 bytes of data moves the next entry on by 30 + 10 + 100 = 140.
    offset += static_cast<uint32_t>(local.size()) + size;
  }
  std::vector<uint8_t> end;
  PutU32(end, 0x06054B50u);
  PutU16(end, 0);
  PutU16(end, 0);
  PutU16(end, static_cast<uint32_t>(entries.size()));
  PutU16(end, static_cast<uint32_t>(entries.size()));
  PutU32(end, static_cast<uint32_t>(central.size()));
  // After the loop, offset is the end of the last entry, which is where the directory begins.
  PutU32(end, offset);
  PutU16(end, 0);
  file.Write(central);
  file.Write(end);
  return file.Finish();
}

}  // namespace tiles

// Two digits at least: level 7 gives "L07", level 100 gives "L100".
std::u16string LevelFolderName(win::LONG level) { return win::Format(u"L%02d", static_cast<int>(level)); }

// Rounds down to the first row and column of the block that holds the tile. With a packet size of
// 128, row 300 and column 130 become 256 and 128, so the name is "R0100C0080.bundle".
std::u16string BundleFileName(win::LONG row, win::LONG column, win::LONG packetSize) {
  if (packetSize <= 0) packetSize = 128;
  return win::Format(u"R%04xC%04x.bundle", static_cast<unsigned>(row / packetSize * packetSize),
                     static_cast<unsigned>(column / packetSize * packetSize));
}

// The slash makes a folder for each row: row 255, column 16 gives "R000000ff/C00000010.png".
std::u16string ExplodedTileName(win::LONG row, win::LONG column, bool jpeg) {
  return win::Format(u"R%08x/C%08x.%s", static_cast<unsigned>(row), static_cast<unsigned>(column),
                     jpeg ? u"jpg" : u"png");
}

namespace {

// The bundle's first row and column from its file name: "R", lower-case hex digits, "C" (a
// separator only in upper case, since "c" is a digit), lower-case hex digits, ".bundle".
bool BundleOrigin(const char16_t* path, win::LONG* row, win::LONG* column) {
  std::u16string p(path ? path : u"");
  size_t slash = p.find_last_of(u"/\\");
  const std::u16string name = slash == std::u16string::npos ? p : p.substr(slash + 1);
  size_t at = 0;
  // Reads up to eight digits from at and moves it past them. No digit, or a value too large for a
  // LONG, fails.
  auto hex = [&](win::LONG* value) {
    uint64_t v = 0;
    size_t start = at;
    for (; at < name.size() && at - start < 8; ++at) {
      char16_t c = name[at];
      if (c >= u'0' && c <= u'9')
        v = v * 16 + (c - u'0');
      else if (c >= u'a' && c <= u'f')
        v = v * 16 + (c - u'a' + 10);
      else
        break;
    }
    if (at == start || v > 0x7FFFFFFF) return false;
    *value = static_cast<win::LONG>(v);
    return true;
  };
  // The tests must run in this order, since each one moves at forward for the next.
  if (name.empty() || name[at++] != u'R' || !hex(row) || at >= name.size() || name[at++] != u'C' || !hex(column))
    return false;
  return name.substr(at) == u".bundle";
}

win::HRESULT ReadBundle(const char16_t* path, std::vector<uint8_t>* bytes, win::LONG* packet) {
  if (!path || !*path) return win::E_INVALIDARG;
  KEST_TRY(detail::ReadWholeFile(path, bytes));
  const win::HRESULT invalid = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  if (bytes->size() < tiles::kBundleHeader || std::memcmp(bytes->data(), tiles::kBundleMagic, 8) != 0 ||
      tiles::GetU32(bytes->data() + 8) != 1)
    return invalid;
  uint32_t p = tiles::GetU32(bytes->data() + 12);
  // The file must hold the whole index, so that the callers can read any slot without a further
  // bounds check.
  if (p < 16 || p > 256 || bytes->size() < tiles::kBundleHeader + static_cast<size_t>(p) * p * 8) return invalid;
  *packet = static_cast<win::LONG>(p);
  return win::S_OK;
}

}  // namespace

win::HRESULT ReadBundleTile(const char16_t* bundlePath, win::LONG row, win::LONG column, std::string* bytes) {
  if (!bytes) return win::E_POINTER;
  bytes->clear();
  std::vector<uint8_t> data;
  win::LONG packet = 0, firstRow = 0, firstColumn = 0;
  KEST_TRY(ReadBundle(bundlePath, &data, &packet));
  if (!BundleOrigin(bundlePath, &firstRow, &firstColumn)) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  win::LONG r = row - firstRow, c = column - firstColumn;
  if (r < 0 || c < 0 || r >= packet || c >= packet) return win::S_FALSE;
  // In "R0100C0080.bundle" with packet size 128, row 300 and column 130 give r = 44 and c = 2, so
  // the slot is at 24 + (44 * 128 + 2) * 8 = 45096.
  size_t slot = tiles::kBundleHeader + (static_cast<size_t>(r) * packet + c) * 8;
  uint32_t offset = tiles::GetU32(&data[slot]), size = tiles::GetU32(&data[slot + 4]);
  if (size == 0) return win::S_FALSE;
  // Added in 64 bits, because a 32-bit sum could wrap around and pass the test.
  if (static_cast<uint64_t>(offset) + size > data.size()) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  bytes->assign(reinterpret_cast<const char*>(&data[offset]), size);
  return win::S_OK;
}

// Reads the index alone, row by row: a slot with a non-zero size is listed without checking that
// its data lies inside the file.
win::HRESULT ListBundleTiles(const char16_t* bundlePath, std::vector<std::pair<win::LONG, win::LONG>>* tiles) {
  if (!tiles) return win::E_POINTER;
  tiles->clear();
  std::vector<uint8_t> data;
  win::LONG packet = 0, firstRow = 0, firstColumn = 0;
  KEST_TRY(ReadBundle(bundlePath, &data, &packet));
  if (!BundleOrigin(bundlePath, &firstRow, &firstColumn)) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  for (win::LONG r = 0; r < packet; ++r)
    for (win::LONG c = 0; c < packet; ++c)
      if (tiles::GetU32(&data[tiles::kBundleHeader + (static_cast<size_t>(r) * packet + c) * 8 + 4]) != 0)
        tiles->push_back({firstRow + r, firstColumn + c});
  return win::S_OK;
}

}  // namespace host
