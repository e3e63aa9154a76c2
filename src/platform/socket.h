// TCP sockets on the loopback address: the stand-in for the Winsock calls of the local command
// channel. Sockets are made close-on-exec (the no-inherit flag), sends never raise SIGPIPE, and
// every blocking wait can be bounded or woken, so no thread waits on a peer forever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace corvane::platform {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;

// 127.0.0.1 in host order.
inline constexpr std::uint32_t kLoopbackAddress = 0x7F000001u;

// A new IPv4 stream socket; INVALID_SOCKET on failure.
SOCKET CreateStreamSocket();

// Binds to `address` (host order) and `port` (0: any free port) with SO_REUSEADDR, so a restart
// does not trip over connections in TIME_WAIT. 0 or the Win32 error (ERROR_ALREADY_EXISTS-like
// codes are not used: a taken port is WSAEADDRINUSE, 10048).
inline constexpr DWORD WSAEADDRINUSE = 10048;
DWORD BindSocket(SOCKET socket, std::uint32_t address, std::uint16_t port);
bool ListenSocket(SOCKET socket, int backlog);
// The port the socket is bound to (host order); 0 when unknown.
std::uint16_t BoundPort(SOCKET socket);

// Waits for a connection, or until WakeAccept is called on the socket from another thread (then
// INVALID_SOCKET). The accepted socket is close-on-exec.
SOCKET AcceptSocket(SOCKET listener);
// Makes every present and future AcceptSocket on `listener` return INVALID_SOCKET.
void WakeAccept(SOCKET listener);

// Connects to `address`:`port`, giving up after `timeoutMs`; INVALID_SOCKET on failure.
SOCKET ConnectSocket(std::uint32_t address, std::uint16_t port, int timeoutMs);

// One send or receive: bytes moved, 0 when the peer closed, -1 on failure or time-out.
int SendSome(SOCKET socket, const void* data, int count);
int ReceiveSome(SOCKET socket, void* data, int count);
// Waits until the socket has data (or the peer closed): true; false after `timeoutMs` or on
// failure.
bool WaitReadable(SOCKET socket, int timeoutMs);
// One receive that waits at most `timeoutMs` for data: takes what has arrived at once, and polls
// only when nothing has. Bytes moved, 0 when the peer closed, -1 on failure or time-out.
int ReceiveSomeWithin(SOCKET socket, void* data, int count, int timeoutMs);

// Bounds every later blocking send (0: no bound); a send that cannot finish in time fails.
void SetSendTimeout(SOCKET socket, int timeoutMs);
// Disables Nagle's delay: the channel's messages are small request/reply pairs.
void SetNoDelay(SOCKET socket);

// Ends both directions at once, waking any thread blocked on the socket; the descriptor stays.
void ShutdownSocket(SOCKET socket);
void CloseSocket(SOCKET socket);

// The local and remote ends of a connected socket, as "address:port" pairs in host order.
struct SocketEnds {
  std::uint32_t localAddress = 0;
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddress = 0;
  std::uint16_t remotePort = 0;
};
std::optional<SocketEnds> GetSocketEnds(SOCKET socket);

// The process at the other end of a loopback TCP connection, found in the kernel's socket
// tables: the owner's uid always, the pid and executable when this process may see them.
struct SocketPeer {
  std::uint32_t uid = 0;
  int pid = 0;             // 0 when no process holding the socket could be seen
  std::string executable;  // empty when unknown
};
std::optional<SocketPeer> FindLoopbackPeer(const SocketEnds& ends);

}  // namespace corvane::platform
