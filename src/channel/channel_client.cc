/*
 * Client side of the local command channel. Open runs three steps in order: a loopback TCP
 * connect, the hello/challenge/answer/verdict handshake, and mode selection, which in encrypted
 * mode sends a client-made AES key sealed with the server's RSA public key. After that, Send and
 * Receive exchange framed value sets, passed through _crypto when encrypted, and Request pairs
 * them. Failures record a message in _lastError through Fail.
 */
#include "channel/channel_client.h"

#include <algorithm>
#include <chrono>

namespace corvane {

// Returns false so that callers can write return Fail(...). Receive calls it and returns
// Frame::kFailed instead.
bool ChannelClient::Fail(const std::string& message) {
  _lastError = message;
  return false;
}

bool ChannelClient::Connect(std::uint16_t port) {
  const platform::SOCKET s = platform::ConnectSocket(platform::kLoopbackAddress, port, _timeoutMs);
  if (s == platform::INVALID_SOCKET)
    return Fail("cannot connect to 127.0.0.1:" + std::to_string(port));
  platform::SetNoDelay(s);
  _socket = std::make_unique<CStreamSocket>(s);
  return true;
}

bool ChannelClient::SendRaw(const void* data, std::size_t count) {
  if (!_socket || !_socket->SendAll(data, static_cast<int>(count))) return Fail("send failed");
  return true;
}

bool ChannelClient::ReceiveRaw(void* data, std::size_t count) {
  if (!_socket) return Fail("not connected");
  // The deadline is set again before each receive, so _timeoutMs limits each ReceiveRaw call, not
  // the whole exchange. A value of zero or below removes the limit.
  if (_timeoutMs > 0) {
    _socket->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(_timeoutMs));
  } else {
    _socket->ClearDeadline();
  }
  if (!_socket->ReceiveAll(data, static_cast<int>(count))) {
    return Fail("connection closed or timed out");
  }
  return true;
}

bool ChannelClient::Handshake() {
  std::uint8_t hello[kHelloSize] = {};
  PutLe32(hello, kHelloSignature);
  hello[4] = kHelloSignatureByte;
  if (!SendRaw(hello, sizeof hello)) return false;
  std::uint8_t challenge[kHandshakeHeaderSize + kChallengeSize];
  if (!ReceiveRaw(challenge, sizeof challenge)) return Fail("no challenge from the server");
  // The 22 is the 6-byte header plus the 16 challenge bytes. Only bytes 0, 2 and 4 are checked;
  // the tag in byte 1 is taken as sent.
  if (challenge[0] != kMessageChallenge || challenge[2] != 22 || challenge[4] != 16) {
    return Fail("malformed challenge");
  }
  // The tag must come back in the answer; the server refuses an answer whose tag differs.
  _tag = challenge[1];
  const auto input = DigestInput(challenge + kHandshakeHeaderSize, _tag);
  const Bytes digest = Sha512(input.data(), input.size());
  // 70 is the 6-byte header plus the 64-byte SHA-512 digest. The server checks that the total
  // equals the payload length (64) plus 6.
  std::uint8_t answer[kHandshakeHeaderSize + kDigestSize] = {kMessageAnswer, _tag, 70, 0, 64, 0};
  std::copy(digest.begin(), digest.end(), answer + kHandshakeHeaderSize);
  if (!SendRaw(answer, sizeof answer)) return false;
  std::uint8_t verdict[kHandshakeHeaderSize];
  if (!ReceiveRaw(verdict, sizeof verdict)) return Fail("no verdict from the server");
  // Only byte 0 of the verdict decides the result; the rest of it is not read.
  if (verdict[0] != kMessageAccepted) return Fail("the server refused the handshake");
  return true;
}

bool ChannelClient::SelectMode(bool encrypted, std::size_t keyLength) {
  // An all-zero mode message asks for plain frames. The marker followed by 1 asks for encryption.
  std::uint8_t mode[kModeMessageSize] = {};
  if (encrypted) {
    mode[0] = kModeMarker;
    mode[1] = 1;
  }
  if (!SendRaw(mode, sizeof mode)) return false;
  _encrypted = encrypted;
  if (!encrypted) return true;

  std::uint8_t header[kKeyHeaderSize];
  if (!ReceiveRaw(header, sizeof header)) return Fail("no public key from the server");
  // Byte 0 is the marker, byte 1 the data type, and bytes 2 to 5 a little-endian length, which
  // must equal the public blob's size.
  const auto length = static_cast<std::int32_t>(GetLe32(header + 2));
  if (header[0] != kFrameMarker || header[1] != kFrameData ||
      length != static_cast<std::int32_t>(kPublicBlobSize)) {
    return Fail("malformed public key message");
  }
  _publicBlob.resize(kPublicBlobSize);
  if (!ReceiveRaw(_publicBlob.data(), _publicBlob.size())) return false;

  Bytes key(keyLength);
  std::uint8_t iv[kAesIvSize];
  if (!RandomBytes(key.data(), key.size()) || !RandomBytes(iv, sizeof iv)) {
    return Fail("no random bytes for the key");
  }
  auto sealed = EncryptRsaWithPublicBlob(_publicBlob, key);
  if (!sealed) return Fail("the server's public key is not usable");
  std::reverse(sealed->begin(), sealed->end());  // sent least significant byte first
  // The length field counts only the sealed key. The IV follows the key without being counted in
  // it.
  Bytes message(kKeyHeaderSize);
  message[0] = kFrameMarker;
  message[1] = kFrameData;
  PutLe32(message.data() + 2, static_cast<std::uint32_t>(sealed->size()));
  message.insert(message.end(), sealed->begin(), sealed->end());
  message.insert(message.end(), iv, iv + sizeof iv);
  // The key is imported before anything is sent, so a key that cannot be used fails without the
  // server receiving a key message.
  if (!_crypto.ImportAesKey(key.data(), key.size(), iv)) return Fail("key not usable");
  return SendRaw(message.data(), message.size());
}

bool ChannelClient::Open(std::uint16_t port, bool encrypted) {
  return Connect(port) && Handshake() && SelectMode(encrypted);
}

bool ChannelClient::Send(const VelmoraValueSet::AEFValueSet& set) {
  std::int32_t size = set.GetSize();
  Bytes encoded(static_cast<std::size_t>(size));
  if (!set.Serialize(encoded.data(), size)) return Fail("the set cannot be encoded");
  if (_encrypted) {
    auto sealed = _crypto.Encrypt(encoded.data(), encoded.size());
    if (!sealed) return Fail("encryption failed");
    encoded = std::move(*sealed);
  }
  // The length in the header is the size of the payload after encryption, which is what Receive on
  // the other side reads.
  const auto header = DataFrameHeader(static_cast<std::int32_t>(encoded.size()));
  Bytes frame(header.begin(), header.end());
  frame.insert(frame.end(), encoded.begin(), encoded.end());
  return SendRaw(frame.data(), frame.size());
}

ChannelClient::Frame ChannelClient::Receive(VelmoraValueSet::AEFValueSet& set) {
  std::uint8_t header[kFrameHeaderSize];
  if (!ReceiveRaw(header, sizeof header)) return Frame::kFailed;
  // A keep-alive is recognised by byte 2 before any length check; its header is kept in
  // _keepAlive.
  if (header[0] == kFrameMarker && header[2] == kFrameKeepAlive) {
    std::copy(header, header + kFrameHeaderSize, _keepAlive);
    return Frame::kKeepAlive;
  }
  // The length is read from bytes 4 to 7 and bounded by kMaxFrameLength before the buffer is
  // allocated.
  const auto length = static_cast<std::int32_t>(GetLe32(header + 4));
  if (header[0] != kFrameMarker || header[1] != kFrameData || length <= 0 ||
      length > kMaxFrameLength) {
    Fail("malformed frame header");
    return Frame::kFailed;
  }
  Bytes payload(static_cast<std::size_t>(length));
  if (!ReceiveRaw(payload.data(), payload.size())) return Frame::kFailed;
  if (_encrypted) {
    auto plain = _crypto.Decrypt(payload.data(), payload.size());
    if (!plain) {
      Fail("a frame could not be decrypted");
      return Frame::kFailed;
    }
    payload = std::move(*plain);
  }
  std::int32_t size = static_cast<std::int32_t>(payload.size());
  if (!set.Parse(payload.data(), size)) {
    Fail("a frame did not hold a value set");
    return Frame::kFailed;
  }
  return Frame::kValueSet;
}

bool ChannelClient::SendKeepAlive() {
  const std::uint8_t header[kFrameHeaderSize] = {kFrameMarker, 0, kFrameKeepAlive, 0, 0, 0, 0, 0};
  return SendRaw(header, sizeof header);
}

bool ChannelClient::Request(const VelmoraValueSet::AEFValueSet& request,
                            VelmoraValueSet::AEFValueSet& reply,
                            void (*onProgress)(const VelmoraValueSet::AEFValueSet&, void*),
                            void* context) {
  if (!Send(request)) return false;
  for (;;) {
    // The reply is cleared before each frame, so the fields of a progress set do not carry into
    // the final reply.
    reply.Clear();
    switch (Receive(reply)) {
      case Frame::kFailed:
        return false;
      case Frame::kKeepAlive:
        continue;
      case Frame::kValueSet:
        // A progress message carries neither "Command" nor "Result".
        if (!reply.Contains("Command") && !reply.Contains("Result")) {
          if (onProgress) onProgress(reply, context);
          continue;
        }
        return true;
    }
  }
}

}  // namespace corvane
