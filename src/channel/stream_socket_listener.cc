/*
 * Owns one listening socket. Listen creates it if needed, binds it, records the bound port and
 * listens. Accept wraps each accepted handle in a CStreamSocket. Stop wakes a thread blocked in
 * Accept.
 */
#include "channel/stream_socket_listener.h"

namespace corvane {

CStreamSocketListener::CStreamSocketListener() = default;

CStreamSocketListener::~CStreamSocketListener() { platform::CloseSocket(_socket); }

platform::DWORD CStreamSocketListener::Listen(std::uint32_t address, std::uint16_t port,
                                              int backlog) {
  if (_socket == platform::INVALID_SOCKET) _socket = platform::CreateStreamSocket();
  // No socket could be made, and that is reported as too many open files.
  if (_socket == platform::INVALID_SOCKET) return platform::ERROR_TOO_MANY_OPEN_FILES;
  const platform::DWORD bound = platform::BindSocket(_socket, address, port);
  if (bound != 0) {
    // A failed bind leaves the socket unusable for another try on some systems: start afresh.
    platform::CloseSocket(_socket);
    _socket = platform::INVALID_SOCKET;
    return bound;
  }
  // Read back after the bind, so port 0 reports the port the system chose.
  _boundPort = platform::BoundPort(_socket);
  if (!platform::ListenSocket(_socket, backlog)) return platform::ERROR_INVALID_FUNCTION;
  return 0;
}

std::unique_ptr<CStreamSocket> CStreamSocketListener::Accept() {
  if (_socket == platform::INVALID_SOCKET) return nullptr;
  const platform::SOCKET accepted = platform::AcceptSocket(_socket);
  if (accepted == platform::INVALID_SOCKET) return nullptr;
  return std::make_unique<CStreamSocket>(accepted);
}

void CStreamSocketListener::Stop() { platform::WakeAccept(_socket); }

}  // namespace corvane
