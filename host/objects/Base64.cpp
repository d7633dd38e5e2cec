/*
 * Turns bytes into padded Base64 text, with a COM class that unpacks a SAFEARRAY and passes its
 * bytes to the same function.
 */
#include "host/objects/Base64.h"

#include <vector>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/detail/Util.h"

namespace host {

std::u16string EncodeBase64(const uint8_t* bytes, size_t count) {
  static const char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::u16string out;
  // Every started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((count + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes from the top: 4D 61 6E gives
    // 19, 22, 5, 46, or "TWFu".
    uint32_t v = (static_cast<uint32_t>(bytes[i]) << 16) | (static_cast<uint32_t>(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (count - i == 1) {
    // The missing low bits are zero: 4D alone gives "TQ==".
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += u"==";
  } else if (count - i == 2) {
    // Two bytes fill three characters: 4D 61 gives "TWE=".
    uint32_t v = (static_cast<uint32_t>(bytes[i]) << 16) | (static_cast<uint32_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += u'=';
  }
  return out;
}

namespace {

class Base64Encoder final : public ComObject<Base64Encoder, IBase64Encoder> {
 public:
  win::HRESULT Encode(win::SAFEARRAY* bytes, win::BSTR* text) override {
    if (!text) return win::E_POINTER;
    *text = nullptr;
    std::vector<uint8_t> data;
    // A null array leaves data empty, so the encoder reads no byte.
    if (bytes) {
      win::HRESULT hr = detail::ReadByteArray(bytes, &data);
      if (win::FAILED(hr)) return hr;
    }
    return detail::OutBstr(EncodeBase64(data.data(), data.size()), text);
  }
};

}  // namespace

KEST_HOST_CLASS(CLSID_Base64Encoder, Base64Encoder)

}  // namespace host
