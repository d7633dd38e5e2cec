#include "host/baldrin/Guid.h"

#include "platform/com.h"

namespace host {

int KEST_StringFromGUID2(win::REFGUID guid, win::LPOLESTR out, int chars) {
  if (!out) return 0;
  int written = win::StringFromGUID2(guid, out, chars);
  if (written == 0 && chars > 0) out[0] = 0;  // too small: the caller still gets a text
  return written;
}

String KEST_StringFromGUID2(win::REFGUID guid) {
  char16_t buffer[39];
  KEST_StringFromGUID2(guid, buffer, 39);
  return String(buffer);
}

}  // namespace host
