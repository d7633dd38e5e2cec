#include "host/baldrin/Guid.h"

namespace host {

namespace {

void PutHex(char16_t*& p, uint64_t v, int digits) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) p[i] = kDigits[(v >> (4 * (digits - 1 - i))) & 0xF];
  p += digits;
}

}  // namespace

int KEST_StringFromGUID2(win::REFGUID guid, win::LPOLESTR out, int chars) {
  constexpr int kNeeded = 39;
  if (!out) return 0;
  if (chars < kNeeded) {
    if (chars > 0) out[0] = 0;
    return 0;
  }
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
  return kNeeded;
}

String KEST_StringFromGUID2(win::REFGUID guid) {
  char16_t buffer[39];
  KEST_StringFromGUID2(guid, buffer, 39);
  return String(buffer);
}

}  // namespace host
