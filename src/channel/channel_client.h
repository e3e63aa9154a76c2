// The client side of the local command channel: connect, handshake, plain or encrypted mode,
// value-set frames both ways, keep-alive. Used by corvane-client, the tests and the benchmarks.
// One thread uses a client at a time; every wait is bounded by the client's time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channel/channel_crypto.h"
#include "channel/channel_protocol.h"
#include "channel/stream_socket.h"
#include "channel/value_set.h"

namespace corvane {

class ChannelClient {
 public:
  enum class Frame { kValueSet, kKeepAlive, kFailed };

  // `timeoutMs` bounds the connection and each receive (0: receives wait without limit).
  explicit ChannelClient(int timeoutMs = 10000) : _timeoutMs(timeoutMs) {}

  // TCP connection to 127.0.0.1:`port`.
  bool Connect(std::uint16_t port);
  // Hello, challenge, answer, verdict: true when admitted.
  bool Handshake();
  // Sends the mode message; for an encrypted connection also runs the key exchange with a fresh
  // AES key of `keyLength` bytes (32 for AES-256; shorter keys are padded with zeros by both).
  bool SelectMode(bool encrypted, std::size_t keyLength = kAesKeySize);
  // Connect + Handshake + SelectMode.
  bool Open(std::uint16_t port, bool encrypted);

  bool Send(const VelmoraValueSet::AEFValueSet& set);
  // The next frame: a value set (parsed into `set`), or a keep-alive echo (its header in
  // `keepAlive`), or a failure (closed, malformed, undecryptable; see lastError()).
  Frame Receive(VelmoraValueSet::AEFValueSet& set);
  bool SendKeepAlive();
  // Sends a request and returns the reply, skipping progress messages (given to `onProgress`).
  bool Request(const VelmoraValueSet::AEFValueSet& request, VelmoraValueSet::AEFValueSet& reply,
               void (*onProgress)(const VelmoraValueSet::AEFValueSet&, void*) = nullptr,
               void* context = nullptr);

  // Raw bytes, for tests and tools that speak the protocol by hand.
  bool SendRaw(const void* data, std::size_t count);
  bool ReceiveRaw(void* data, std::size_t count);
  void SetTimeout(int timeoutMs) { _timeoutMs = timeoutMs; }

  std::uint8_t tag() const { return _tag; }
  const std::string& lastError() const { return _lastError; }
  const Bytes& publicBlob() const { return _publicBlob; }
  const std::uint8_t* keepAlive() const { return _keepAlive; }
  CStreamSocket* socket() { return _socket.get(); }
  void Close() { _socket.reset(); }

 private:
  bool Fail(const std::string& message);

  int _timeoutMs;
  std::unique_ptr<CStreamSocket> _socket;
  std::uint8_t _tag = 0;
  bool _encrypted = false;
  CChannelCrypto _crypto;
  Bytes _publicBlob;
  std::uint8_t _keepAlive[kFrameHeaderSize] = {};
  std::string _lastError;
};

}  // namespace corvane
