// The reader's own MD5, the file-name-safe Base64 of cache folders and the unpack folder names.

#include <gtest/gtest.h>

#include <string>

#include "reader/Md5.h"
#include "reader/PackageCache.h"
#include "tests/reader/ReaderTestSupport.h"

using kest::reader_test::U8;

namespace {

// The size is passed along with the data, so zero bytes inside a message are hashed too.
std::string Hex(const std::string& message) { return U8(kest::Md5Hex(message.data(), message.size())); }

}  // namespace

TEST(ReaderMd5, MatchesTheVectorsOfRfc1321) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, digest] : vectors) EXPECT_EQ(Hex(message), digest) << '"' << message << '"';
}

TEST(ReaderMd5, PaddingIsRightAroundTheBlockBoundary) {
  // 55 bytes still take the length in the same block; 56 to 63 need a second one.
  const std::pair<size_t, std::string> lengths[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  // Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fills a block, while
  // 56 + 1 + 8 = 65 spills into a second one.
  for (const auto& [length, digest] : lengths) EXPECT_EQ(Hex(std::string(length, 'a')), digest) << length;
}

TEST(ReaderMd5, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  // Three rounds of all 256 byte values make 768 bytes, which is 12 whole blocks.
  std::string message;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) message.push_back(static_cast<char>(b));
  // A split of 0 makes the first update an empty one. The values around 64 leave the first block
  // short, exactly full or one byte over.
  for (size_t split : {size_t{0}, size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{700}}) {
    kest::Md5 md5;
    md5.Md5Update(message.data(), split);
    // 7 does not divide 64, so blocks also fill up in the middle of a piece. The minimum shortens
    // the last piece: after a split of 700, 68 bytes remain, nine pieces of 7 and one of 5.
    for (size_t at = split; at < message.size(); at += 7)
      md5.Md5Update(message.data() + at, std::min<size_t>(7, message.size() - at));
    // Final also resets the object. The second call below therefore digests an empty message,
    // whose digest starts with d4 as in the first RFC vector.
    auto digest = md5.Final();
    std::string hex;
    for (uint8_t byte : digest) {
      static const char kDigits[] = "0123456789abcdef";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    EXPECT_EQ(hex, "e6899eaaf06fd702f3ed3f988eb19362") << split;
    // The object starts a new message after Final.
    EXPECT_EQ(md5.Final()[0], 0xd4);
  }
}

// ')' takes the place of '=' as padding. The bytes FB FF FF split into the six-bit values 62, 63,
// 63, 63 and give "_...". Since the high byte of a unit is dropped, U+0161 encodes like "a"
// (0x61), so different texts can share one encoding.
TEST(ReaderNames, FileSafeBase64UsesItsOwnAlphabetAndPadding) {
  struct Case {
    std::u16string text;
    std::u16string encoded;
  };
  const Case cases[] = {
      {u"abc", u"YWJj"},
      {u"a", u"YQ))"},
      {u"ab", u"YWI)"},
      {u"Man is", u"TWFuIGlz"},
      {u"", u""},
      {std::u16string{0xFB, 0xFF, 0xFF}, u"_..."},  // 62 and 63 are '_' and '.'
      {u"\u0161", u"YQ))"},                         // only the low 8 bits of a unit count
  };
  for (const Case& c : cases) EXPECT_EQ(kest::EncodeFileSafeBase64(c.text), c.encoded) << U8(c.text);
  // Six bits give the values 0 to 63, and each needs its own entry.
  EXPECT_EQ(kest::kFileSafeAlphabet.size(), 64u);
}

TEST(ReaderNames, CachedItemFilesLieInFortyCharacterFolderLevels) {
  // 75 units encode to 100 characters: levels of 40, 40 and 20.
  const std::u16string url = u"https://portal.example/sharing/rest/content/items/0123456789abcdef/data?x=1";
  // The cut positions below rest on these sizes: 75 / 3 * 4 = 100 characters, without padding.
  ASSERT_EQ(url.size(), 75u);
  const std::u16string encoded = kest::EncodeFileSafeBase64(url);
  ASSERT_EQ(encoded.size(), 100u);
  const std::u16string folder = kest::CachedPkinfoFolder(url).u16();
  const std::u16string root = kest::PackageCacheRoot().u16() + u"/CachedPKInfos/";
  // This has to hold before the root is cut off, because substr throws when the folder is shorter
  // than the root.
  ASSERT_EQ(folder.substr(0, root.size()), root);
  EXPECT_EQ(folder.substr(root.size()),
            encoded.substr(0, 40) + u"/" + encoded.substr(40, 40) + u"/" + encoded.substr(80, 20));
}

// The folder is the name with '/', '\' and ':' turned into '_', then '_' and the first six hex
// digits of the MD5 of the id. The id is hashed as UTF-16, so "abc" gives ce1473 and not the
// 900150 of the byte vector above. "../up" keeps its dots but loses the separator, so it stays a
// single folder name. An empty id is hashed like any other and gives d41d8c.
TEST(ReaderNames, UnpackFolderNamesCarryTheDigestOfTheRepairedId) {
  struct Case {
    std::u16string name;
    std::u16string id;
    std::u16string folder;
  };
  const Case cases[] = {
      {u"Roads", u"abc", u"Roads_ce1473"},
      {u"City", u"3F2504E0-4F89-41D3-9A0C-0305E82C3301", u"City_783422"},
      {u"Roads", u"", u"Roads_d41d8c"},
      {u"", u"abc", u"_ce1473"},
      {u"../up", u"abc", u".._up_ce1473"},
      {u"a/b\\c:d", u"abc", u"a_b_c_d_ce1473"},
      // The id is repaired before it is hashed: "a/c" and "a_c" name one folder.
      {u"X", u"a/c", u"X_" + kest::Md5HexOfUtf16(u"a_c").substr(0, 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(kest::MakeUnpackFolderName(c.name, c.id).u16(), c.folder) << U8(c.name);
}
