/*
 * Serves scripted raw bytes over loopback TCP on one background thread, one connection at a time.
 * The constructor binds port 0 and reads back the port the system chose. Serve polls the listener
 * every 50 ms so that it sees the destructor's stop flag. Answer reads up to the request head's
 * blank line, then sends the chosen bytes, in drip-sized pieces when asked, optionally followed by
 * endless filler.
 */
#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace corvane::test {
namespace {

// Waits up to `ms` for `fd` to be readable; false on time-out.
bool Readable(int fd, int ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, ms) > 0;
}

}  // namespace

RawHttpServer::RawHttpServer(RawAnswer answer) : _answer(std::move(answer)) {
  _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(_listener, 16) != 0 ||
      ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("raw HTTP server cannot listen");
  }
  _port = ntohs(address.sin_port);
  _thread = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
  _stop = true;
  _thread.join();
  ::close(_listener);
}

std::string RawHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(_port) + path;
}

void RawHttpServer::Serve() {
  while (!_stop) {
    if (!Readable(_listener, 50)) continue;
    const int connection = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // The counter numbers connections from 0, and that number picks the firstAnswers entries in
    // order.
    Answer(connection, _connections++);
    ::close(connection);
  }
}

void RawHttpServer::Answer(int connection, int number) {
  // With two firstAnswers, connections 0 and 1 get those entries, and the third connection onward
  // gets bytes.
  const std::string& bytes = static_cast<std::size_t>(number) < _answer.firstAnswers.size()
                                 ? _answer.firstAnswers[static_cast<std::size_t>(number)]
                                 : _answer.bytes;
  // The request's head, then the answer; the request itself is not looked at.
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && !_stop) {
    if (!Readable(connection, 50)) continue;
    const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
    // When the peer closes or fails before finishing its head, nothing is sent.
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // Without drip, the pieces are 64 KiB. With dripBytes 10 and a 25-byte answer, the sends ask for
  // 10, 10 and then 5 bytes, each followed by a dripEvery pause.
  const std::size_t piece = _answer.dripBytes != 0 ? _answer.dripBytes : 1 << 16;
  const std::string filler(piece, 'x');
  std::size_t sent = 0;
  while (!_stop) {
    const char* data;
    std::size_t size;
    if (sent < bytes.size()) {
      data = bytes.data() + sent;
      size = std::min(piece, bytes.size() - sent);
    } else if (_answer.endless) {
      data = filler.data();
      size = filler.size();
    } else {
      break;
    }
    // MSG_NOSIGNAL makes a vanished client an error return instead of SIGPIPE, and that return
    // ends the answer.
    const ssize_t written = ::send(connection, data, size, MSG_NOSIGNAL);
    if (written <= 0) return;
    sent += static_cast<std::size_t>(written);
    if (_answer.dripBytes != 0) std::this_thread::sleep_for(_answer.dripEvery);
  }
  ::shutdown(connection, SHUT_WR);
  // Let the client read to the end before the close.
  while (!_stop && Readable(connection, 50) && ::recv(connection, buffer, sizeof(buffer), 0) > 0) {
  }
}

}  // namespace corvane::test
