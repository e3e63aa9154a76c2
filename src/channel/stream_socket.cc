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
    if (_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            *_deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !platform::WaitReadable(_socket, static_cast<int>(left))) return false;
    }
    const int received = platform::ReceiveSome(_socket, rest, count);
    if (received <= 0) return false;
    rest += received;
    count -= received;
  }
  return true;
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
