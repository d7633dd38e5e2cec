/*
 * Turns arbitrary text into a plain file name and searches for paths that are still free. The two
 * searches build candidates with FileSystemPath and probe the disk for each one: GenerateFileName
 * counts upwards, GetTempName draws random suffixes and repairs its inputs first. They return only
 * text and reserve nothing, so a path counts as free only at the moment of the probe.
 */
#include "host/baldrin/FileNames.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/KestOSDir.h"
#include "platform/fileapi.h"

namespace host {

namespace {

bool IsRefused(char16_t c) {
  switch (c) {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'/':
    case u'\\':
    case u'|':
    case u'?':
    case u'*':
      return true;
    default:
      return c < 0x20;
  }
}

String WithPoint(std::u16string_view extension) {
  String ext(extension);
  if (!ext.IsEmpty() && ext[0] != u'.') ext = u"." + ext;
  return ext;
}

uint64_t RandomBits() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  // No random source: a process-wide counter mixed with the clock still gives distinct names
  // within this process, and the existence test below keeps them from reusing a name.
  static std::atomic<uint64_t> counter{0};
  uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The counter makes two calls differ even when the clock has not advanced between them.
  return (t * 0x9E3779B97F4A7C15ull) ^ (++counter << 1);
}

String Hex16(uint64_t v) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out(16, u'0');
  // Fills from the right, one hexadecimal digit per step, so small values keep their leading
  // zeros: 0x2a ends in "002a" and still has 16 digits.
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kDigits[v & 0xF];
  return String(std::move(out));
}

}  // namespace

String RepairFileName(std::u16string_view name, char16_t replacement) {
  std::u16string out(name);
  for (char16_t& c : out) {
    if (IsRefused(c)) c = replacement;
  }
  // Tested after the replacement; only these exact names are special, so "..." passes unchanged.
  if (out.empty() || out == u"." || out == u"..") return String(1, replacement);
  return String(std::move(out));
}

String GenerateFileName(std::u16string_view folder, std::u16string_view baseName, std::u16string_view extension) {
  String ext = WithPoint(extension);
  FileSystemPath first(folder);
  first.Append(String(baseName) + ext);
  if (!win::PathFileExistsW(first.c_str())) return first.GetPathString();
  // With map.mpkx and map_1.mpkx taken, n stops at 2. The loop has no upper limit.
  for (uint64_t n = 1;; ++n) {
    FileSystemPath candidate(folder);
    candidate.Append(String(baseName) + u"_" + String::FromInt(static_cast<int64_t>(n)) + ext);
    if (!win::PathFileExistsW(candidate.c_str())) return candidate.GetPathString();
  }
}

String GetTempName(std::u16string_view baseName, std::u16string_view extension) {
  String folder = KestOSDir::GetTempPathW();
  if (folder.IsEmpty()) return String();
  // The result must stay a plain name inside the private folder, whatever the caller's text.
  String base = baseName.empty() ? String(u"kest") : RepairFileName(baseName);
  String ext(extension);
  // Points go first, so ".tmp" and "tmp" both end as ".tmp", and "." alone means no extension.
  ext.TrimLeft(u".");
  if (!ext.IsEmpty()) ext = u"." + RepairFileName(ext.u16());
  // A taken name costs one attempt; after 64 the caller gets "", as for an unusable folder.
  for (int attempt = 0; attempt < 64; ++attempt) {
    String name = base + u"_" + Hex16(RandomBits()) + ext;
    FileSystemPath candidate(folder);
    candidate.Append(name);
    if (!win::PathFileExistsW(candidate.c_str())) return candidate.GetPathString();
  }
  return String();
}

}  // namespace host
