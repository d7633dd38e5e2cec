#pragma once

// The MD5 message digest of RFC 1321, our own: the package reader names unpack folders after the
// digest of an item id. Not for security.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kest {

class Md5 {
 public:
  Md5();

  // Adds bytes to the message.
  void Md5Update(const void* data, size_t bytes);
  // Pads the message, and returns the 16 digest bytes; the object then starts a new message.
  std::array<uint8_t, 16> Final();

 private:
  // One 64-byte block into the state.
  void Md5Transform(const uint8_t block[64]);
  void Reset();

  uint32_t state_[4];
  uint64_t bitCount_;
  uint8_t buffer_[64];
};

// The 16 digest bytes in order, each as two lower-case hexadecimal digits.
std::u16string Md5Hex(const void* data, size_t bytes);
// The digest of text's UTF-16LE bytes (two per code unit, no terminator).
std::u16string Md5HexOfUtf16(std::u16string_view text);

}  // namespace kest
