// LocalCommandServer::AcceptHandshake: hello, challenge, answer, verdict. Runs on the
// connection's own thread under its deadline, so a silent client delays nobody else.
#include <cstring>

#include "channel/local_command_server.h"

namespace corvane {
namespace {

std::uint16_t GetLe16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

// 16 characters of the 62-character alphabet, uniformly from the CSPRNG (bytes of 248 and above
// are drawn again, so that no character is favoured).
bool DrawChallenge(std::uint8_t* challenge) {
  std::size_t filled = 0;
  while (filled < kChallengeSize) {
    std::uint8_t pool[32];
    if (!RandomBytes(pool, sizeof pool)) return false;
    for (std::uint8_t byte : pool) {
      if (byte >= 248 || filled == kChallengeSize) continue;
      challenge[filled++] = static_cast<std::uint8_t>(kChallengeAlphabet[byte % 62]);
    }
  }
  return true;
}

}  // namespace

bool LocalCommandServer::AcceptHandshake(CStreamSocket& socket) {
  std::uint8_t tag = 0;
  if (!RandomBytes(&tag, 1)) return false;

  std::uint8_t hello[kHelloSize];
  if (!socket.ReceiveAll(hello, sizeof hello)) return false;
  if (GetLe32(hello) != kHelloSignature || hello[4] != kHelloSignatureByte) return false;

  std::uint8_t challenge[kHandshakeHeaderSize + kChallengeSize] = {
      kMessageChallenge, tag, kHandshakeHeaderSize + kChallengeSize, 0, kChallengeSize, 0};
  if (!DrawChallenge(challenge + kHandshakeHeaderSize)) return false;
  if (!socket.SendAll(challenge, sizeof challenge)) return false;

  std::uint8_t answer[kHandshakeHeaderSize];
  if (!socket.ReceiveAll(answer, sizeof answer)) return false;
  const auto total = static_cast<std::int16_t>(GetLe16(answer + 2));
  if (answer[0] != kMessageAnswer || answer[1] != tag || total != (answer[4] + 6)) return false;
  const auto length = static_cast<std::int16_t>(GetLe16(answer + 4));
  if (length <= 0) return false;
  std::uint8_t payload[32768];
  if (!socket.ReceiveAll(payload, length)) return false;

  const auto input = DigestInput(challenge + kHandshakeHeaderSize, tag);
  std::uint8_t digest[kDigestSize];
  std::uint32_t digestLength = kDigestSize;
  const bool computed = ComputeSha512(input.data(), input.size(), digest, digestLength);
  const bool right = length == static_cast<std::int16_t>(kDigestSize) && computed &&
                     std::memcmp(payload, digest, kDigestSize) == 0;

  // The verdict repeats bytes 4 and 5 of the answer's header as they came.
  const std::uint8_t verdict[kHandshakeHeaderSize] = {
      right ? kMessageAccepted : kMessageRefused, tag, 6, 0, answer[4], answer[5]};
  const bool sent = socket.SendAll(verdict, sizeof verdict);
  return right && sent;
}

}  // namespace corvane
