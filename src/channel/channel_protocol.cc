/*
 * Builds two wire pieces: the 17-byte digest input with the tag inserted into the challenge, and
 * the 8-byte data frame header carrying the length.
 */
#include "channel/channel_protocol.h"

#include <cstring>

namespace corvane {

std::array<std::uint8_t, kChallengeSize + 1> DigestInput(const std::uint8_t* challenge,
                                                         std::uint8_t tag) {
  std::array<std::uint8_t, kChallengeSize + 1> input{};
  // For tag 0x2B, (0x2B & 0x78) >> 3 = 5: challenge bytes 0-4, the tag, then bytes 5-15. The index
  // is at most 15, so both copies fit the 17 bytes.
  const int n = InsertionIndex(tag);
  std::memcpy(input.data(), challenge, static_cast<std::size_t>(n));
  input[static_cast<std::size_t>(n)] = tag;
  std::memcpy(input.data() + n + 1, challenge + n, kChallengeSize - static_cast<std::size_t>(n));
  return input;
}

std::array<std::uint8_t, kFrameHeaderSize> DataFrameHeader(std::int32_t length) {
  std::array<std::uint8_t, kFrameHeaderSize> header = {kFrameMarker, kFrameData, 0, 0};
  PutLe32(header.data() + 4, static_cast<std::uint32_t>(length));
  return header;
}

}  // namespace corvane
