// CStreamSocket: one accepted (or, on the client side, connected) TCP connection. The socket is
// closed when the object goes. Receives may be bounded by a deadline; Shutdown may be called from
// any thread to wake whoever waits on the socket, and never races with Close. Small receives read
// ahead into a buffer of the socket's own, so a frame's header and payload usually take one
// receive; every receive of the connection goes through ReceiveAll (one thread at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/socket.h"

namespace corvane {

class CStreamSocket {
 public:
  explicit CStreamSocket(platform::SOCKET socket = platform::INVALID_SOCKET);
  virtual ~CStreamSocket();
  CStreamSocket(const CStreamSocket&) = delete;
  CStreamSocket& operator=(const CStreamSocket&) = delete;

  // Sends all `count` bytes; false when a send fails or `count` is 0.
  bool SendAll(const void* data, int count);
  // Receives exactly `count` bytes; false when the peer closes, a receive fails, the deadline
  // passes, or `count` is 0.
  bool ReceiveAll(void* buffer, int count);

  // Bounds the receives that follow (until ClearDeadline).
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { _deadline = deadline; }
  void ClearDeadline() { _deadline.reset(); }

  // Wakes every thread blocked on the socket; the connection is over afterwards.
  void Shutdown();
  // Closes the socket (idempotent).
  void Close();

  bool valid() const { return _socket != platform::INVALID_SOCKET; }
  platform::SOCKET handle() const { return _socket; }
  // Bytes already received from the socket that no ReceiveAll has taken yet.
  std::size_t bufferedBytes() const { return _readEnd - _readStart; }
  // Held for the whole of one outgoing frame, so frames from several threads never interleave.
  std::mutex& sendLock() { return _sendLock; }

 private:
  platform::SOCKET _socket;
  std::mutex _closeLock;  // Shutdown against Close: never shut a descriptor number reused
  std::mutex _sendLock;
  // Moves up to `count` bytes from the socket (through the read-ahead buffer when `count` is
  // small) into `buffer`: how many, or 0 when the peer closed, the receive failed or the
  // deadline passed.
  int ReceiveSome(std::uint8_t* buffer, int count);
  // One receive from the socket, within the deadline when one is set.
  int ReceiveFromSocket(std::uint8_t* buffer, int count);

  std::optional<std::chrono::steady_clock::time_point> _deadline;
  std::vector<std::uint8_t> _readAhead;  // received, not yet taken: [_readStart, _readEnd)
  std::size_t _readStart = 0;
  std::size_t _readEnd = 0;
};

}  // namespace corvane
