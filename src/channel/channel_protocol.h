// The wire constants and small encoders of the local command channel, shared by the server and
// the client side. docs/protocol.md describes the protocol as a client author needs it.
#pragma once

#include <array>
#include <cstdint>

#include "platform/errors.h"

namespace corvane {

// The product's address and port.
inline constexpr std::uint16_t kChannelPort = 7777;

// Hello: bytes 0-3 hold kHelloSignature (little-endian), byte 4 kHelloSignatureByte, byte 5 is
// ignored.
inline constexpr std::uint32_t kHelloSignature = 0x4C43564Eu;  // bytes 4E 56 43 4C
inline constexpr std::uint8_t kHelloSignatureByte = 0xA7;
inline constexpr std::size_t kHelloSize = 6;

// The tag's insertion index into the challenge: (tag & kInsertionMask) >> kInsertionShift.
inline constexpr std::uint8_t kInsertionMask = 0x78;  // bits 3 to 6
inline constexpr int kInsertionShift = 3;
constexpr int InsertionIndex(std::uint8_t tag) { return (tag & kInsertionMask) >> kInsertionShift; }

// Handshake headers: type, tag, total length (16-bit), payload length (16-bit).
inline constexpr std::uint8_t kMessageChallenge = 1;
inline constexpr std::uint8_t kMessageAnswer = 2;
inline constexpr std::uint8_t kMessageAccepted = 3;
inline constexpr std::uint8_t kMessageRefused = 4;
inline constexpr std::size_t kHandshakeHeaderSize = 6;
inline constexpr std::size_t kChallengeSize = 16;
inline constexpr std::size_t kDigestSize = 64;
inline constexpr char kChallengeAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The 17 bytes whose SHA-512 digest answers a challenge: the tag inserted at its index.
std::array<std::uint8_t, kChallengeSize + 1> DigestInput(const std::uint8_t* challenge,
                                                         std::uint8_t tag);

// Mode message: 16 bytes, C1 01 for an encrypted connection.
inline constexpr std::size_t kModeMessageSize = 16;
inline constexpr std::uint8_t kModeMarker = 0xC1;

// Key header: FA 01, then the length (32-bit signed) of what follows.
inline constexpr std::size_t kKeyHeaderSize = 6;
inline constexpr std::uint8_t kFrameMarker = 0xFA;
inline constexpr std::uint8_t kFrameData = 0x01;
inline constexpr std::uint8_t kFrameKeepAlive = 0xAC;  // in byte 2
inline constexpr std::size_t kFrameHeaderSize = 8;

// Bounds far above anything a real client sends (a reply is under 200 bytes, an RSA-2048 key
// message 256): a longer frame or key message ends the connection.
inline constexpr std::int32_t kMaxFrameLength = 1 << 20;
inline constexpr std::int32_t kMaxKeyLength = 4096;

// Start results.
inline constexpr platform::HRESULT kServerAlreadyListening =
    static_cast<platform::HRESULT>(0xA0801005u);
inline constexpr platform::HRESULT kServerNoThread = static_cast<platform::HRESULT>(0xA0801002u);

inline void PutLe32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t GetLe32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

// An 8-byte data frame header FA 01 00 00 L.
std::array<std::uint8_t, kFrameHeaderSize> DataFrameHeader(std::int32_t length);

}  // namespace corvane
