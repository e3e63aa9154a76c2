// links: corvane_channel
// The channel cryptography: the exported key blob, RSA key transport, AES-256-CBC from a fixed IV,
// and SHA-512, checked against published vectors where they exist.
#include "channel/channel_crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// Reads two hex digits per byte; an odd last character is dropped, and a non-hex pair makes
// std::stoi throw.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Values wrap modulo 256; for example, Iota(32, 0x40) yields 0x40 through 0x5F.
Bytes Iota(std::size_t n, std::uint8_t start = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// A failed import is recorded but the object is still returned, so the test goes on and shows the
// mismatch later.
CChannelCrypto& KeyedCrypto(CChannelCrypto& crypto, const Bytes& key, const Bytes& iv) {
  EXPECT_TRUE(crypto.ImportAesKey(key.data(), key.size(), iv.data()));
  return crypto;
}

TEST(ChannelCryptoTest, ExportsTheLegacyPublicKeyBlob) {
  CChannelCrypto crypto;
  ASSERT_TRUE(crypto.GenerateRsaKeyPair());
  const Bytes& blob = crypto.publicBlob();
  // 276 bytes are the 20-byte header checked next plus a 256-byte modulus.
  ASSERT_EQ(blob.size(), 276u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 20),
            Hex("0602000000A40000525341310008000001000100"));
  EXPECT_EQ(blob[275] & 0x80, 0x80);  // the modulus' top byte comes last and has its top bit
  EXPECT_EQ(blob[20] & 1, 1);         // an RSA modulus is odd: its lowest byte comes first
}

TEST(ChannelCryptoTest, DecryptsAKeyEncryptedUnderTheExportedBlob) {
  CChannelCrypto crypto;
  ASSERT_TRUE(crypto.GenerateRsaKeyPair());
  const Bytes secret = Iota(32, 0x40);
  const auto ciphertext = EncryptRsaWithPublicBlob(crypto.publicBlob(), secret);
  ASSERT_TRUE(ciphertext);
  // The ciphertext has the modulus length, 256 bytes.
  ASSERT_EQ(ciphertext->size(), 256u);
  EXPECT_EQ(crypto.DecryptRsa(ciphertext->data(), ciphertext->size()), secret);

  Bytes tampered = *ciphertext;
  // Flipping one bit must make decryption fail outright rather than return altered bytes.
  tampered[100] ^= 1;
  EXPECT_FALSE(crypto.DecryptRsa(tampered.data(), tampered.size()));
  CChannelCrypto other;
  ASSERT_TRUE(other.GenerateRsaKeyPair());
  // A second key pair must not decrypt what was sealed for the first one.
  EXPECT_FALSE(other.DecryptRsa(ciphertext->data(), ciphertext->size()));
}

TEST(ChannelCryptoTest, EncryptsWithAes256CbcFromTheStoredIvEveryTime) {
  // The published AES-256-CBC vector's first block; block padding adds a second block.
  const Bytes key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = Iota(16);
  const Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172a");
  CChannelCrypto crypto;
  KeyedCrypto(crypto, key, iv);
  const auto first = crypto.Encrypt(plain.data(), plain.size());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 32u);
  EXPECT_EQ(Bytes(first->begin(), first->begin() + 16), Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));
  // A second call gives the same bytes, so each Encrypt restarts from the stored IV rather than
  // chaining from the last block.
  EXPECT_EQ(crypto.Encrypt(plain.data(), plain.size()), first);
  EXPECT_EQ(crypto.Decrypt(first->data(), first->size()), plain);

  for (std::size_t n : {1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(n);
    const Bytes message = Iota(n, 7);
    const auto sealed = crypto.Encrypt(message.data(), message.size());
    ASSERT_TRUE(sealed);
    // Padding always adds 1 to 16 bytes: n = 15 gives 16, n = 16 and 17 give 32, and n = 1000
    // gives 63 blocks of 16 = 1008.
    EXPECT_EQ(sealed->size(), 16 * (n / 16 + 1));
    EXPECT_EQ(crypto.Decrypt(sealed->data(), sealed->size()), message);
  }
}

TEST(ChannelCryptoTest, RefusesWhatCannotBeDecryptedOrEncrypted) {
  CChannelCrypto crypto;
  const Bytes one = {1};
  // Encrypting fails before any key is imported.
  EXPECT_FALSE(crypto.Encrypt(one.data(), 1)) << "no key imported yet";
  KeyedCrypto(crypto, Iota(32), Iota(16, 100));
  // An empty message is refused even with a key.
  EXPECT_FALSE(crypto.Encrypt(one.data(), 0));

  const auto sealed = crypto.Encrypt(one.data(), 1);
  ASSERT_TRUE(sealed);
  Bytes badPadding = *sealed;
  // One input byte seals to a single 16-byte block, so index 15 is that block's end.
  badPadding[15] ^= 0x5A;  // the last block's last byte is the padding length
  EXPECT_FALSE(crypto.Decrypt(badPadding.data(), badPadding.size()));
  // A length that is not a whole number of blocks is refused, and so is an empty one.
  EXPECT_FALSE(crypto.Decrypt(sealed->data(), 15));
  EXPECT_FALSE(crypto.Decrypt(sealed->data(), 0));
}

TEST(ChannelCryptoTest, ShortKeysArePaddedWithZerosAndLongKeysRefused) {
  const Bytes iv = Iota(16, 9);
  const Bytes shortKey = Iota(16, 1);
  Bytes padded = shortKey;
  padded.resize(32, 0);
  CChannelCrypto a, b, empty, zeros;
  KeyedCrypto(a, shortKey, iv);
  KeyedCrypto(b, padded, iv);
  const Bytes message = Iota(40);
  // A 16-byte key must give the same ciphertext as the same key zero-filled to 32 bytes.
  EXPECT_EQ(a.Encrypt(message.data(), message.size()), b.Encrypt(message.data(), message.size()));

  // A null key of length zero is accepted and acts as 32 zero bytes.
  EXPECT_TRUE(empty.ImportAesKey(nullptr, 0, iv.data()));
  KeyedCrypto(zeros, Bytes(32, 0), iv);
  EXPECT_EQ(empty.Encrypt(message.data(), message.size()),
            zeros.Encrypt(message.data(), message.size()));

  CChannelCrypto refused;
  const Bytes tooLong = Iota(33);
  // A 33-byte key is refused, and the object stays unkeyed, so Encrypt fails too.
  EXPECT_FALSE(refused.ImportAesKey(tooLong.data(), tooLong.size(), iv.data()));
  EXPECT_FALSE(refused.Encrypt(message.data(), message.size()));
}

TEST(ChannelCryptoTest, ComputesSha512AndInsistsOnA64ByteOutput) {
  const std::string abc = "abc";
  std::uint8_t digest[64];
  std::uint32_t length = 64;
  // The length is passed in and out, and 64 is the size required.
  ASSERT_TRUE(ComputeSha512(reinterpret_cast<const std::uint8_t*>(abc.data()), 3, digest, length));
  EXPECT_EQ(Bytes(digest, digest + 64),
            Hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  EXPECT_EQ(Sha512(reinterpret_cast<const std::uint8_t*>(abc.data()), 3),
            Bytes(digest, digest + 64));
  std::uint32_t shortLength = 32;
  // A buffer declared as 32 bytes is refused before any digest is written.
  EXPECT_FALSE(ComputeSha512(digest, 3, digest, shortLength));
}

TEST(ChannelCryptoTest, RefusesABlobThatIsNotAnRsa2048PublicKey) {
  CChannelCrypto crypto;
  ASSERT_TRUE(crypto.GenerateRsaKeyPair());
  Bytes blob = crypto.publicBlob();
  EXPECT_TRUE(EncryptRsaWithPublicBlob(blob, Iota(32)));
  blob[8] = 'X';  // magic
  EXPECT_FALSE(EncryptRsaWithPublicBlob(blob, Iota(32)));
  // A blob one byte short is refused, so its length must be exact.
  EXPECT_FALSE(EncryptRsaWithPublicBlob(Bytes(blob.begin(), blob.end() - 1), Iota(32)));
}

}  // namespace
}  // namespace corvane
