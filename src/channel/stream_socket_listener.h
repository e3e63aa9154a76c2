// CStreamSocketListener: the listening socket of the command server. Stop wakes a thread blocked
// in Accept (closing alone would not on Linux); the socket is closed when the object goes.
#pragma once

#include <cstdint>
#include <memory>

#include "channel/stream_socket.h"
#include "platform/socket.h"

namespace corvane {

class CStreamSocketListener {
 public:
  CStreamSocketListener();
  virtual ~CStreamSocketListener();
  CStreamSocketListener(const CStreamSocketListener&) = delete;
  CStreamSocketListener& operator=(const CStreamSocketListener&) = delete;

  // Makes the socket and binds it to `address`:`port` (host order; port 0: any free port), then
  // listens. 0, or the failing call's Win32 error (WSAEADDRINUSE when the port is taken).
  platform::DWORD Listen(std::uint32_t address, std::uint16_t port, int backlog);
  // The next connection, or none once Stop was called or the socket failed.
  std::unique_ptr<CStreamSocket> Accept();
  // Makes every present and later Accept return none. Any thread.
  void Stop();

  std::uint16_t boundPort() const { return _boundPort; }

 private:
  platform::SOCKET _socket = platform::INVALID_SOCKET;
  std::uint16_t _boundPort = 0;
};

}  // namespace corvane
