/*
 * Implements the platform socket calls over Linux IPv4 TCP sockets, with Windows-style types and
 * error codes. Send and receive calls retry when a signal interrupts them. Each listener gets a
 * non-blocking wake-up pipe, kept in process-wide maps keyed by the socket's descriptor and
 * created by ListenSocket, or by AcceptSocket if it comes first. AcceptSocket polls the listener
 * and the pipe's read end together, so ShutdownSocket, through WakeAccept, can end a blocked
 * accept with INVALID_SOCKET. CloseSocket closes the pipe as well as the socket, so it belongs
 * after ShutdownSocket.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace corvane::platform {
namespace {

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  return addr;
}

// Closing a listening socket does not wake a thread blocked in accept() on Linux, so accept waits
// in poll() beside a wake-up pipe per listener.
struct WakePipes {
  std::mutex lock;
  std::unordered_map<SOCKET, int> readEnds;
  std::unordered_map<SOCKET, int> writeEnds;
};
WakePipes& Pipes() {
  // Allocated on first use and never deleted, so the maps stay usable while static destructors run
  // at exit.
  static WakePipes* pipes = new WakePipes;
  return *pipes;
}

// Returns the listener's read end and creates the pipe on the first call, or -1 when pipe2 fails.
// Both maps are filled together under the lock, so they always hold the same keys.
int WakeFdFor(SOCKET listener) {
  auto& pipes = Pipes();
  std::lock_guard<std::mutex> hold(pipes.lock);
  auto found = pipes.readEnds.find(listener);
  if (found != pipes.readEnds.end()) return found->second;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  pipes.readEnds[listener] = fds[0];
  pipes.writeEnds[listener] = fds[1];
  return fds[0];
}

// Any socket that never listened has no pipe, so the call does nothing for it.
void DropWakePipe(SOCKET socket) {
  auto& pipes = Pipes();
  std::lock_guard<std::mutex> hold(pipes.lock);
  auto read = pipes.readEnds.find(socket);
  if (read == pipes.readEnds.end()) return;
  ::close(read->second);
  ::close(pipes.writeEnds[socket]);
  pipes.readEnds.erase(read);
  pipes.writeEnds.erase(socket);
}

}  // namespace

SOCKET CreateStreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

DWORD BindSocket(SOCKET socket, std::uint32_t address, std::uint16_t port) {
  const int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = MakeAddress(address, port);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  // Returns 0 on success; EADDRINUSE becomes the Winsock code so callers can tell a taken port
  // from other errors.
  return errno == EADDRINUSE ? WSAEADDRINUSE : Win32ErrorFromErrno(errno);
}

bool ListenSocket(SOCKET socket, int backlog) {
  // The pipe exists before listen, so a wake sent right after listening is not lost; listen is
  // skipped when the pipe cannot be made.
  if (WakeFdFor(socket) < 0) return false;
  return ::listen(socket, backlog) == 0;
}

std::uint16_t BoundPort(SOCKET socket) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  // Returns 0 on failure; after binding port 0 this reports the port the kernel chose.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return ntohs(addr.sin_port);
}

SOCKET AcceptSocket(SOCKET listener) {
  const int wake = WakeFdFor(listener);
  if (wake < 0) return INVALID_SOCKET;
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    // A timeout of -1 blocks until a connection or a wake arrives.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return INVALID_SOCKET;
    }
    // The wake byte is never read, so every later accept on this listener also returns at once.
    if (fds[1].revents) return INVALID_SOCKET;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return INVALID_SOCKET;
    const SOCKET accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) return accepted;
    // A connection that was reset before we took it, or a transient shortage: try again.
    if (errno == ECONNABORTED || errno == EINTR || errno == EAGAIN || errno == EPROTO ||
        errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: a 10 ms sleep (poll with no descriptors) keeps the loop from spinning;
      // the other listed errors retry at once.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 10);
      continue;
    }
    return INVALID_SOCKET;
  }
}

void WakeAccept(SOCKET listener) {
  auto& pipes = Pipes();
  std::lock_guard<std::mutex> hold(pipes.lock);
  auto found = pipes.writeEnds.find(listener);
  if (found == pipes.writeEnds.end()) return;
  const char byte = 1;
  // A full pipe makes the write fail, but then the pipe is already readable, so the result can be
  // ignored.
  [[maybe_unused]] auto written = ::write(found->second, &byte, 1);
}

SOCKET ConnectSocket(std::uint32_t address, std::uint16_t port, int timeoutMs) {
  // Non-blocking so the connect can be bounded by timeoutMs; a negative timeout waits
  // indefinitely.
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return INVALID_SOCKET;
  const sockaddr_in addr = MakeAddress(address, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(s);
      return INVALID_SOCKET;
    }
    pollfd fd{s, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A result of 0 (timeout) or -1 fails, and SO_ERROR carries the outcome of the connection
    // attempt.
    if (::poll(&fd, 1, timeoutMs) != 1 ||
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(s);
      return INVALID_SOCKET;
    }
  }
  // Restores blocking mode for SendSome and ReceiveSome.
  const int flags = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

int SendSome(SOCKET socket, const void* data, int count) {
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer give -1 (EPIPE) instead of raising SIGPIPE.
    const ssize_t sent = ::send(socket, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // May send fewer than `count` bytes.
    return sent < 0 ? -1 : static_cast<int>(sent);
  }
}

int ReceiveSome(SOCKET socket, void* data, int count) {
  for (;;) {
    const ssize_t received = ::recv(socket, data, static_cast<std::size_t>(count), 0);
    if (received < 0 && errno == EINTR) continue;
    // 0 means the peer closed its end.
    return received < 0 ? -1 : static_cast<int>(received);
  }
}

bool WaitReadable(SOCKET socket, int timeoutMs) {
  pollfd fd{socket, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&fd, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout and an error both give false.
    return ready == 1;
  }
}

int ReceiveSomeWithin(SOCKET socket, void* data, int count, int timeoutMs) {
  for (;;) {
    // Reads whatever is already queued without waiting. Only when nothing is queued does it wait
    // up to timeoutMs and then do one blocking receive; a timeout returns -1 like an error.
    const ssize_t received = ::recv(socket, data, static_cast<std::size_t>(count), MSG_DONTWAIT);
    if (received >= 0) return static_cast<int>(received);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReadable(socket, timeoutMs)) return -1;
    return ReceiveSome(socket, data, count);
  }
}

void SetSendTimeout(SOCKET socket, int timeoutMs) {
  timeval tv{};
  // For example, 2500 ms becomes 2 s and 500000 µs.
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SetNoDelay(SOCKET socket) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Shutting down both directions ends recv and send calls blocked on this socket; WakeAccept ends a
// blocked accept when it is a listener.
void ShutdownSocket(SOCKET socket) {
  if (socket == INVALID_SOCKET) return;
  ::shutdown(socket, SHUT_RDWR);
  WakeAccept(socket);
}

void CloseSocket(SOCKET socket) {
  if (socket == INVALID_SOCKET) return;
  // The pipe is dropped while the descriptor number is still ours; after close the number can be
  // reused by another socket.
  DropWakePipe(socket);
  ::close(socket);
}

std::optional<SocketEnds> GetSocketEnds(SOCKET socket) {
  sockaddr_in local{}, remote{};
  socklen_t localLength = sizeof local, remoteLength = sizeof remote;
  // Fails for an unconnected or non-IPv4 socket; the addresses and ports come back in host order.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  return SocketEnds{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port),
                    ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port)};
}

}  // namespace corvane::platform
