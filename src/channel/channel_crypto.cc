/*
 * Implements the channel's keys with OpenSSL 3. GenerateRsaKeyPair makes a 2048-bit pair and
 * writes its public half into a fixed 276-byte blob with little-endian fields. DecryptRsa undoes
 * PKCS#1 v1.5 with the private half, and ImportAesKey stores the AES key and IV that Crypt then
 * uses for each AES-256-CBC message. The free functions serve the client side:
 * EncryptRsaWithPublicBlob rebuilds a public key from such a blob, while Sha512, ComputeSha512 and
 * RandomBytes wrap OpenSSL's digest and random generator.
 */
#include "channel/channel_crypto.h"

#include <fmt/printf.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>

#include "platform/debug_output.h"

namespace corvane {
namespace {

// The failure status reported in the debugger lines: OpenSSL has no status of its own, so the
// generic "unsuccessful" status stands for every failing step.
constexpr std::uint32_t kStatusUnsuccessful = 0xC0000001u;

// `format` must take an int and then an unsigned 32-bit value, as each caller's "(%d)... 0x%08x"
// text does; the status is the same for every line.
void DebugLine(const char* format, int number) {
  platform::OutputDebugString(fmt::sprintf(format, number, kStatusUnsuccessful));
}

// Frees the context when the owning unique_ptr goes, so each early return in the RSA code releases
// it.
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Owns the BIGNUMs that EVP_PKEY_get_bn_param and BN_lebin2bn hand back, which the caller must
// free.
struct BignumDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;

// Least significant byte first: 2048 (0x800) becomes 00 08 00 00.
void PutUint32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetUint32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

// The fixed first 12 bytes of every exported blob; EncryptRsaWithPublicBlob refuses a blob that
// does not begin with them.
constexpr std::uint8_t kBlobHeader[12] = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4,
                                          0x00, 0x00, 0x52, 0x53, 0x41, 0x31};

}  // namespace

CChannelCrypto::CChannelCrypto() = default;

// EVP_PKEY_free accepts null, which covers an object whose pair was never made; the AES key is
// wiped, not just released.
CChannelCrypto::~CChannelCrypto() {
  EVP_PKEY_free(_rsaKey);
  OPENSSL_cleanse(_aesKey, sizeof _aesKey);
}

bool CChannelCrypto::GenerateRsaKeyPair() {
  // Every failure before the new key exists returns false with _rsaKey and _publicBlob as they
  // were.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx) {
    DebugLine("(%d)CVN - BCryptOpenAlgorithmProvider Error : 0x%08x.\r\n", 86);
    return false;
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    DebugLine("(%d)CVN - BCryptGenerateKeyPair Error : 0x%08x.\r\n", 92);
    return false;
  }
  // The old pair is freed only once the new one exists; a failure in the export below returns
  // false with the new key stored and _publicBlob unchanged.
  EVP_PKEY_free(_rsaKey);
  _rsaKey = key;

  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // The && skips the exponent fetch when the modulus fetch fails, leaving e null, which BN_free
  // accepts.
  const bool haveParts = EVP_PKEY_get_bn_param(_rsaKey, OSSL_PKEY_PARAM_RSA_N, &n) > 0 &&
                         EVP_PKEY_get_bn_param(_rsaKey, OSSL_PKEY_PARAM_RSA_E, &e) > 0;
  Bignum modulus(n), exponent(e);
  // The blob has room for exactly 256 modulus bytes and a 32-bit exponent, so any other size is
  // refused rather than truncated.
  if (!haveParts || BN_num_bits(modulus.get()) != 2048 || BN_num_bits(exponent.get()) > 32) {
    DebugLine("(%d)CVN - BCryptExportKey Error : 0x%08x.\r\n", 106);
    return false;
  }
  // Layout: header in bytes 0-11, key size in bits at 12, exponent at 16, modulus little-endian in
  // bytes 20-275; 20 + 256 = 276. With exponent 65537, bytes 16-19 are 01 00 01 00.
  Bytes blob(kPublicBlobSize);
  std::memcpy(blob.data(), kBlobHeader, sizeof kBlobHeader);
  PutUint32(blob.data() + 12, 2048);
  PutUint32(blob.data() + 16, static_cast<std::uint32_t>(BN_get_word(exponent.get())));
  // BN_bn2lebinpad zero-pads to 256 and returns the count written; a modulus already checked to be
  // 2048 bits fills all 256.
  if (BN_bn2lebinpad(modulus.get(), blob.data() + 20, 256) != 256) {
    DebugLine("(%d)CVN - BCryptExportKey Error : 0x%08x.\r\n", 113);
    return false;
  }
  _publicBlob = std::move(blob);
  return true;
}

std::optional<Bytes> CChannelCrypto::DecryptRsa(const std::uint8_t* ciphertext,
                                                std::size_t length) {
  // With no pair yet the context is null, which fails the first test below.
  PkeyCtx ctx(_rsaKey ? EVP_PKEY_CTX_new_from_pkey(nullptr, _rsaKey, nullptr) : nullptr);
  std::size_t size = 0;
  // The first decrypt, with null output, only reports the largest possible size; the second writes
  // the plaintext, and the size is then cut to its real length.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, ciphertext, length) <= 0) {
    DebugLine("(%d)CVN - BCryptDecrypt Error : 0x%08x.\r\n", 160);
    return std::nullopt;
  }
  Bytes plain(size);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, ciphertext, length) <= 0) {
    DebugLine("(%d)CVN - BCryptDecrypt Error : 0x%08x.\r\n", 168);
    return std::nullopt;
  }
  plain.resize(size);
  return plain;
}

bool CChannelCrypto::ImportAesKey(const std::uint8_t* key, std::size_t keyLength,
                                  const std::uint8_t* iv) {
  // Only the length is checked: `key` may be null when keyLength is 0, and `iv` must point at 16
  // readable bytes.
  if (keyLength > kAesKeySize) return false;
  // The key record always holds 32 key bytes: a shorter key is followed by zeros.
  std::uint8_t record[kAesKeySize] = {};
  if (keyLength > 0) std::memcpy(record, key, keyLength);
  // The key goes in through a zeroed staging buffer, so the bytes after a short key are always
  // zero; the buffer is wiped afterwards.
  std::memcpy(_aesKey, record, kAesKeySize);
  std::memcpy(_iv, iv, kAesIvSize);
  OPENSSL_cleanse(record, sizeof record);
  _hasAesKey = true;
  return true;
}

std::optional<Bytes> CChannelCrypto::Encrypt(const std::uint8_t* data, std::size_t length) {
  return Crypt(true, data, length);
}

std::optional<Bytes> CChannelCrypto::Decrypt(const std::uint8_t* data, std::size_t length) {
  return Crypt(false, data, length);
}

std::optional<Bytes> CChannelCrypto::Crypt(bool encrypt, const std::uint8_t* data,
                                           std::size_t length) {
  // The key and IV are read under the same lock that ImportAesKey's callers rely on having
  // finished.
  std::lock_guard<std::mutex> hold(_lock);
  if (!_hasAesKey) return std::nullopt;
  // Plaintext must be non-empty; ciphertext must be whole 16-byte blocks, since CBC with padding
  // only produces those.
  if (encrypt && length == 0) return std::nullopt;
  if (!encrypt && (length == 0 || length % 16 != 0)) return std::nullopt;
  // Keeps length + 16 and the padding block inside the int that EVP_CipherUpdate takes.
  if (length > static_cast<std::size_t>(INT32_MAX) - 32) return std::nullopt;
  // A fresh IV copy for every message: the stored IV never changes.
  std::uint8_t iv[kAesIvSize];
  std::memcpy(iv, _iv, sizeof iv);
  // Fetched once for the process: an implicit fetch at every message costs more than the
  // message's own encryption.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  // A new context for each message, so no cipher state carries over between messages or threads;
  // only the fetched cipher is shared.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !cipher ||
      EVP_CipherInit_ex2(ctx.get(), cipher, _aesKey, iv, encrypt ? 1 : 0, nullptr) != 1) {
    return std::nullopt;
  }
  // Padding adds at most one block: 20 bytes encrypt to 32 and 32 bytes to 48; on decryption the
  // result is shorter than the input.
  Bytes out(length + 16);
  int written = 0;
  int last = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    // Wipes partial output, which on decryption may hold plaintext from a message whose padding
    // failed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // Trims to what Update and Final wrote together.
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

// `outputLength` is only compared with the digest size, never written; `output` must hold 64
// bytes.
bool ComputeSha512(const std::uint8_t* input, std::size_t inputLength, std::uint8_t* output,
                   std::uint32_t& outputLength) {
  const EVP_MD* md = EVP_sha512();
  if (!md) {
    std::printf("**** Error 0x%x returned by BCryptOpenAlgorithmProvider\n", kStatusUnsuccessful);
    return false;
  }
  if (static_cast<std::uint32_t>(EVP_MD_get_size(md)) != outputLength) {
    std::printf("**** outputLen != cbHash\n");
    return false;
  }
  unsigned int size = 0;
  if (EVP_Digest(input, inputLength, output, &size, md, nullptr) != 1) {
    std::printf("**** Error 0x%x returned by BCryptHashData\n", kStatusUnsuccessful);
    return false;
  }
  std::printf("Success!\n");
  return true;
}

// Failure gives an empty vector, so callers tell it apart from a good 64-byte digest by size.
Bytes Sha512(const std::uint8_t* input, std::size_t inputLength) {
  Bytes digest(64);
  unsigned int size = 0;
  if (EVP_Digest(input, inputLength, digest.data(), &size, EVP_sha512(), nullptr) != 1) return {};
  return digest;
}

// Accepts only the shape GenerateRsaKeyPair writes: 276 bytes, the fixed header and 2048 in the
// size field.
std::optional<Bytes> EncryptRsaWithPublicBlob(const Bytes& blob, const Bytes& plaintext) {
  if (blob.size() != kPublicBlobSize || std::memcmp(blob.data(), kBlobHeader, 12) != 0 ||
      GetUint32(blob.data() + 12) != 2048) {
    return std::nullopt;
  }
  // The modulus is read back little-endian from bytes 20-275 and the exponent from the 32-bit
  // field at 16, mirroring the export.
  Bignum n(BN_lebin2bn(blob.data() + 20, 256, nullptr));
  Bignum e(BN_new());
  if (!n || !e || !BN_set_word(e.get(), GetUint32(blob.data() + 16))) return std::nullopt;

  // The builder is freed once `params` exists; a null builder or a failed push leaves params null,
  // so `made` is false.
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (builder && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e.get())) {
    params = OSSL_PARAM_BLD_to_param(builder);
  }
  OSSL_PARAM_BLD_free(builder);
  EVP_PKEY* key = nullptr;
  PkeyCtx fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  const bool made = params && fromData && EVP_PKEY_fromdata_init(fromData.get()) > 0 &&
                    EVP_PKEY_fromdata(fromData.get(), &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
  OSSL_PARAM_free(params);
  if (!made) return std::nullopt;
  // Owned from here, so every return below frees the key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t size = 0;
  // Asks for the size with null output first, then encrypts, as DecryptRsa does.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plaintext.data(), plaintext.size()) <= 0) {
    return std::nullopt;
  }
  Bytes out(size);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plaintext.data(), plaintext.size()) <= 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// RAND_bytes returns 1 only on success; any other value, including -1, becomes false.
bool RandomBytes(std::uint8_t* out, std::size_t length) {
  return RAND_bytes(out, static_cast<int>(length)) == 1;
}

}  // namespace corvane
