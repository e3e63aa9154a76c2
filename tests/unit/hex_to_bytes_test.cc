// links: corvane_installer
// The announced MD5 text becomes the 16 bytes Download compares, and nothing else gets through.
#include "installer/hex_to_bytes.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(HexToBytes, ConvertsDigitPairsInEitherCase) {
  const Md5Value expected = {0x00, 0x1f, 0xA0, 0xff, 0x12, 0x34, 0x56, 0x78,
                             0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67};
  for (const char* text :
       {"001fa0ff123456789abcdef001234567", "001FA0FF123456789ABCDEF001234567"}) {
    Md5Value digest{};
    EXPECT_TRUE(HexToBytes(text, digest)) << text;
    EXPECT_EQ(digest, expected) << text;
  }
}

TEST(HexToBytes, ShortTextsFillFromTheStartAndALoneLastCharacterIsIgnored) {
  Md5Value digest;
  digest.fill(0xEE);
  EXPECT_TRUE(HexToBytes("abc", digest));
  EXPECT_EQ(digest[0], 0xab);
  EXPECT_EQ(digest[1], 0x00);  // zeroed, not left over
  EXPECT_TRUE(HexToBytes("", digest));
  EXPECT_EQ(digest, Md5Value{});
}

TEST(HexToBytes, RefusesTextThatIsNoDigest) {
  Md5Value digest{};
  for (const std::string& text :
       {std::string("0g"), std::string("12 4"), std::string(32, 'z'), std::string(33, 'a') + "b"}) {
    EXPECT_FALSE(HexToBytes(text, digest)) << text;
  }
}

}  // namespace
}  // namespace corvane
