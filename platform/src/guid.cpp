// COM task memory, new GUIDs and GUID text.

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/com.h"

namespace win {

// malloc(0) may return null, which a caller would take for a lack of memory, so at least one byte
// is requested.
void* CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }

// Null allocates and size zero frees, so a null result is a failure only for a nonzero size. In
// that case p is still valid and still the caller's.
void* CoTaskMemRealloc(void* p, SIZE_T bytes) {
  if (!p) return CoTaskMemAlloc(bytes);
  if (bytes == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, bytes);
}

void CoTaskMemFree(void* p) { std::free(p); }

HRESULT CoCreateGuid(GUID* out) {
  if (!out) return E_INVALIDARG;
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on until all
  // 16 are there.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += static_cast<size_t>(n);
  }
  GUID g;
  std::memcpy(&g, bytes, sizeof g);
  g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);  // version 4: random
  // Keeps six random bits: 0xFF becomes 0xBF, so the fourth group of the text starts with 8, 9, A
  // or B.
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  *out = g;
  return S_OK;
}

namespace {

constexpr int kGuidChars = 38;  // "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}"

// Writes the highest digit first, with leading zeros, and advances the caller's p: 0x1F in 4
// digits gives "001F".
void PutHex(char16_t*& p, uint64_t value, int digits) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) *p++ = kHex[(value >> (4 * i)) & 0xF];
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos]; false on anything else.
bool GetHex(LPCOLESTR text, int pos, int digits, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int h = HexValue(text[pos + i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  *value = v;
  return true;
}

// Accepts just the braced form with its dashes, in either case of letter. *out is written only
// after the whole text has parsed.
HRESULT GuidFromText(LPCOLESTR text, GUID* out) {
  if (!out) return E_INVALIDARG;
  if (!text) return CO_E_CLASSSTRING;
  // Check the length first so that no read goes past the terminator.
  for (int i = 0; i < kGuidChars; ++i)
    if (text[i] == 0) return CO_E_CLASSSTRING;
  // The loop found no terminator before this index, so reading it stays within the text; anything
  // but the terminator here means the text is too long.
  if (text[kGuidChars] != 0) return CO_E_CLASSSTRING;
  if (text[0] != u'{' || text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-' ||
      text[37] != u'}')
    return CO_E_CLASSSTRING;
  GUID g;
  uint64_t v = 0;
  if (!GetHex(text, 1, 8, &v)) return CO_E_CLASSSTRING;
  g.Data1 = static_cast<uint32_t>(v);
  if (!GetHex(text, 10, 4, &v)) return CO_E_CLASSSTRING;
  g.Data2 = static_cast<uint16_t>(v);
  if (!GetHex(text, 15, 4, &v)) return CO_E_CLASSSTRING;
  g.Data3 = static_cast<uint16_t>(v);
  // Where each byte's two digits start; the step from 22 to 25 skips the dash at 24.
  static const int kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!GetHex(text, kBytePos[i], 2, &v)) return CO_E_CLASSSTRING;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *out = g;
  return S_OK;
}

// The caller owns the text and releases it with CoTaskMemFree.
HRESULT GuidToTaskText(REFGUID guid, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
  if (!*out) return E_OUTOFMEMORY;
  StringFromGUID2(guid, *out, kGuidChars + 1);
  return S_OK;
}

}  // namespace

int StringFromGUID2(REFGUID guid, LPOLESTR out, int cch) {
  // Room for 38 characters and the terminator is required; with less, nothing is written and the
  // result is 0.
  if (!out || cch < kGuidChars + 1) return 0;
  char16_t* p = out;
  *p++ = u'{';
  PutHex(p, guid.Data1, 8);
  *p++ = u'-';
  PutHex(p, guid.Data2, 4);
  *p++ = u'-';
  PutHex(p, guid.Data3, 4);
  *p++ = u'-';
  PutHex(p, guid.Data4[0], 2);
  PutHex(p, guid.Data4[1], 2);
  *p++ = u'-';
  for (int i = 2; i < 8; ++i) PutHex(p, guid.Data4[i], 2);
  *p++ = u'}';
  *p = 0;
  return kGuidChars + 1;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out) { return GuidToTaskText(clsid, out); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* out) { return GuidToTaskText(iid, out); }
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out) { return GuidFromText(text, out); }
HRESULT IIDFromString(LPCOLESTR text, IID* out) { return GuidFromText(text, out); }

}  // namespace win
