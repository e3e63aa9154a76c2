// CStreamSocket: one accepted (or, on the client side, connected) TCP connection. The socket is
// closed when the object goes. Receives may be bounded by a deadline; Shutdown may be called from
// any thread to wake whoever waits on the socket, and never races with Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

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
  // Held for the whole of one outgoing frame, so frames from several threads never interleave.
  std::mutex& sendLock() { return _sendLock; }

 private:
  platform::SOCKET _socket;
  std::mutex _closeLock;  // Shutdown against Close: never shut a descriptor number reused
  std::mutex _sendLock;
  std::optional<std::chrono::steady_clock::time_point> _deadline;
};

}  // namespace corvane
