/*
 * Wraps one socket. SendAll and ReceiveAll loop until all bytes have moved, or a call returns 0 or
 * less. Receives pass through ReceiveSome, which serves a 4096-byte read-ahead buffer, then
 * through ReceiveFromSocket, which applies the optional deadline. Shutdown and Close share
 * _closeLock, so a shutdown never reaches a descriptor number after Close has released it.
 */
#include "channel/stream_socket.h"

#include <algorithm>

namespace corvane {

CStreamSocket::CStreamSocket(platform::SOCKET socket) : _socket(socket) {}

CStreamSocket::~CStreamSocket() { Close(); }

bool CStreamSocket::SendAll(const void* data, int count) {
  if (count <= 0 || !valid()) return false;
  const auto* rest = static_cast<const std::uint8_t*>(data);
  while (count > 0) {
    const int sent = platform::SendSome(_socket, rest, count);
    if (sent <= 0) return false;
    rest += sent;
    count -= sent;
  }
  return true;
}

bool CStreamSocket::ReceiveAll(void* buffer, int count) {
  if (count <= 0 || !valid()) return false;
  auto* rest = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    const int received = ReceiveSome(rest, count);
    if (received <= 0) return false;
    rest += received;
    count -= received;
  }
  return true;
}

int CStreamSocket::ReceiveSome(std::uint8_t* buffer, int count) {
  // Frames are mostly a few hundred bytes; a larger read goes straight to the caller's buffer.
  constexpr std::size_t kReadAheadSize = 4096;
  if (_readStart == _readEnd) {
    _readStart = _readEnd = 0;
    // With the buffer drained, a request of 4096 bytes or more goes straight into the caller's
    // buffer. A smaller one refills the buffer instead, so a 16-byte header read may bring in the
    // whole frame.
    if (static_cast<std::size_t>(count) >= kReadAheadSize) return ReceiveFromSocket(buffer, count);
    if (_readAhead.empty()) _readAhead.resize(kReadAheadSize);
    const int received = ReceiveFromSocket(_readAhead.data(), static_cast<int>(kReadAheadSize));
    if (received <= 0) return 0;
    _readEnd = static_cast<std::size_t>(received);
  }
  // Example: with 300 bytes buffered and count 16, this returns 16 and leaves 284 for the next
  // call.
  const std::size_t taken = std::min(_readEnd - _readStart, static_cast<std::size_t>(count));
  std::copy_n(_readAhead.data() + _readStart, taken, buffer);
  _readStart += taken;
  return static_cast<int>(taken);
}

int CStreamSocket::ReceiveFromSocket(std::uint8_t* buffer, int count) {
  int received;
  if (_deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *_deadline - std::chrono::steady_clock::now())
                          .count();
    // A deadline already passed returns 0 without touching the socket, and ReceiveAll treats that
    // as failure.
    if (left <= 0) return 0;
    received = platform::ReceiveSomeWithin(_socket, buffer, count, static_cast<int>(left));
  } else {
    received = platform::ReceiveSome(_socket, buffer, count);
  }
  // A failed receive (negative) becomes 0, the one failure value callers check.
  return received < 0 ? 0 : received;
}

void CStreamSocket::Shutdown() {
  std::lock_guard<std::mutex> hold(_closeLock);
  platform::ShutdownSocket(_socket);
}

void CStreamSocket::Close() {
  std::lock_guard<std::mutex> hold(_closeLock);
  if (_socket == platform::INVALID_SOCKET) return;
  platform::CloseSocket(_socket);
  _socket = platform::INVALID_SOCKET;
}

}  // namespace corvane
