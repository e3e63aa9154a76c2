// The channel's cryptography: a per-connection RSA-2048 key pair whose public half is exported as
// the 276-byte legacy public-key blob, the client's AES-256 key and IV (AES-256-CBC with block
// padding, every message starting from the stored IV), and SHA-512 for the handshake answer.
// Built on OpenSSL 3; the bytes are those of the wire format.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace corvane {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPublicBlobSize = 276;
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kAesIvSize = 16;

// One connection's keys. GenerateRsaKeyPair, DecryptRsa and ImportAesKey run once, on the
// connection's own thread, before anyone else sees the object; Encrypt and Decrypt may then be
// called from any thread (one AES operation at a time, under the object's lock).
class CChannelCrypto {
 public:
  CChannelCrypto();
  virtual ~CChannelCrypto();
  CChannelCrypto(const CChannelCrypto&) = delete;
  CChannelCrypto& operator=(const CChannelCrypto&) = delete;

  // Makes the key pair and exports the public blob; a failing step writes its debugger line.
  bool GenerateRsaKeyPair();
  const Bytes& publicBlob() const { return _publicBlob; }

  // PKCS#1 v1.5 decryption (big-endian input, as PKCS#1 defines it); none on failure.
  std::optional<Bytes> DecryptRsa(const std::uint8_t* ciphertext, std::size_t length);

  // Takes up to 32 key bytes (a shorter key is padded with zeros to 32) and the 16-byte IV;
  // false for a key over 32 bytes.
  bool ImportAesKey(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* iv);

  // AES-256-CBC with block padding from the stored IV; none on failure (no key, an empty
  // plaintext, a ciphertext that is not whole blocks, bad padding).
  std::optional<Bytes> Encrypt(const std::uint8_t* data, std::size_t length);
  std::optional<Bytes> Decrypt(const std::uint8_t* data, std::size_t length);

 private:
  std::optional<Bytes> Crypt(bool encrypt, const std::uint8_t* data, std::size_t length);

  std::mutex _lock;
  EVP_PKEY* _rsaKey = nullptr;
  Bytes _publicBlob;
  bool _hasAesKey = false;
  std::uint8_t _aesKey[kAesKeySize] = {};
  std::uint8_t _iv[kAesIvSize] = {};
};

// SHA-512 of `input` into `output`; `outputLength` must be 64. Reports success and failures on
// standard output, as the console shows them.
bool ComputeSha512(const std::uint8_t* input, std::size_t inputLength, std::uint8_t* output,
                   std::uint32_t& outputLength);

// For clients: SHA-512 without console output.
Bytes Sha512(const std::uint8_t* input, std::size_t inputLength);

// For clients: PKCS#1 v1.5 encryption of `plaintext` under the public key in a 276-byte blob
// (big-endian result, as PKCS#1 defines it). None for a blob that is not an RSA-2048 public key.
std::optional<Bytes> EncryptRsaWithPublicBlob(const Bytes& blob, const Bytes& plaintext);

// Fills `out` from the system's CSPRNG; false when it could not.
bool RandomBytes(std::uint8_t* out, std::size_t length);

}  // namespace corvane
