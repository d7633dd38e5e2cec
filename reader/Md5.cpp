/*
 * Computes MD5 digests of data handed over in pieces of any length. Md5Update gathers input into
 * 64-byte blocks and Md5Transform folds each full block into state_, while buffer_ holds the
 * unfinished tail and bitCount_ tells how much of it is filled. Final sends the padding and length
 * through Md5Update too, reads the digest out of state_ and resets the object. The two hex helpers
 * run one whole message through a local object.
 */
#include "reader/Md5.h"

#include <cstring>

namespace kest {
namespace {

constexpr uint32_t kInit[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

// Per-step shift amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must stay within 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Md5::Md5() { Reset(); }

void Md5::Reset() {
  std::memcpy(state_, kInit, sizeof state_);
  bitCount_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

void Md5::Md5Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) | (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    // Unsigned sums wrap modulo 2^32, as the algorithm requires. next needs the old a to d, so it
    // is computed before they move along.
    uint32_t next = b + RotateLeft(a + f + kSine[i] + x[k], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::Md5Update(const void* data, size_t bytes) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Fill level before this call, so it is read before bitCount_ grows: after 70 bytes the count is
  // 560 bits, and 70 & 63 gives 6.
  size_t used = static_cast<size_t>((bitCount_ >> 3) & 63);
  bitCount_ += static_cast<uint64_t>(bytes) << 3;
  if (used > 0) {
    size_t take = 64 - used < bytes ? 64 - used : bytes;
    std::memcpy(buffer_ + used, in, take);
    in += take;
    bytes -= take;
    used += take;
    if (used < 64) return;
    Md5Transform(buffer_);
  }
  for (; bytes >= 64; in += 64, bytes -= 64) Md5Transform(in);
  // buffer_ holds nothing pending here, so the tail goes to its start.
  if (bytes > 0) std::memcpy(buffer_, in, bytes);
}

std::array<uint8_t, 16> Md5::Final() {
  // Saved first, because the padding passed to Md5Update also raises bitCount_.
  const uint64_t bits = bitCount_;
  // A single 1 bit, zeros up to 56 bytes modulo 64, then the message length in bits (LE).
  static const uint8_t kPadding[64] = {0x80};
  size_t used = static_cast<size_t>((bits >> 3) & 63);
  // Gives 1 to 64 bytes, so the 0x80 marker always fits: 3 used bytes need 53, 56 need a full 64,
  // and 60 need 60.
  size_t pad = used < 56 ? 56 - used : 120 - used;
  Md5Update(kPadding, pad);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  // These 8 bytes complete the last block, so state_ is final afterwards.
  Md5Update(length, 8);
  std::array<uint8_t, 16> digest{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
  Reset();
  return digest;
}

std::u16string Md5Hex(const void* data, size_t bytes) {
  Md5 md5;
  md5.Md5Update(data, bytes);
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  text.reserve(32);
  for (uint8_t byte : md5.Final()) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

std::u16string Md5HexOfUtf16(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    // Low byte first by arithmetic, so the digest doesn't depend on the host's byte order.
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return Md5Hex(bytes.data(), bytes.size());
}

}  // namespace kest
