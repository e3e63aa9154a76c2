#include "limited_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvane::standin {
namespace {

using Clock = std::chrono::steady_clock;

class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(std::size_t maxWorkers)
      : _maxWorkers(std::max<std::size_t>(1, maxWorkers)) {}
  ~GrowingTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(_lock);
    _tasks.push_back(std::move(fn));
    if (_idle == 0 && _workers.size() < _maxWorkers) {
      _workers.emplace_back([this] { Work(); });
    } else {
      _wake.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(_lock);
      _stopping = true;
    }
    _wake.notify_all();
    for (auto& worker : _workers) {
      if (worker.joinable()) worker.join();
    }
  }

 private:
  void Work() {
    std::unique_lock lock(_lock);
    for (;;) {
      ++_idle;
      _wake.wait(lock, [this] { return _stopping || !_tasks.empty(); });
      --_idle;
      if (_tasks.empty()) return;  // stopping, and nothing left to serve
      auto task = std::move(_tasks.front());
      _tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const std::size_t _maxWorkers;
  std::mutex _lock;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _tasks;
  std::vector<std::thread> _workers;
  std::size_t _idle = 0;
  bool _stopping = false;
};

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One accepted connection, read through the limits: every read waits at most the idle time-out
// and none starts after the request's deadline. Bytes of the request's head that were read ahead
// are handed out first.
class LimitedStream : public httplib::Stream {
 public:
  LimitedStream(int fd, SSL* ssl, const ServerLimits& limits)
      : _fd(fd), _ssl(ssl), _limits(limits), _deadline(Clock::now() + limits.requestDeadline) {}

  bool is_readable() const override {
    return _offset < _buffered.size() || (_ssl != nullptr && SSL_pending(_ssl) > 0) || Wait(POLLIN);
  }
  bool is_writable() const override { return Wait(POLLOUT); }

  // Serves the head read ahead, then the body, which may hold no more than the cap (a chunked
  // body's framing counts: no body of the contract is chunked).
  ssize_t read(char* ptr, size_t size) override {
    if (_overBody) return -1;
    ssize_t n;
    if (_offset < _buffered.size()) {
      n = static_cast<ssize_t>(std::min(size, _buffered.size() - _offset));
      std::copy_n(_buffered.data() + _offset, n, ptr);
      _offset += static_cast<size_t>(n);
      _bodyBytes = _offset > _headLength ? _offset - _headLength : 0;
    } else {
      n = ReadFromPeer(ptr, size);
      if (n > 0) _bodyBytes += static_cast<size_t>(n);
    }
    if (_bodyBytes > _limits.maxBodyBytes) {
      _overBody = true;
      return -1;
    }
    return n;
  }

  // True once the body went past its cap; the library's own answer is then dropped, for the
  // caller to answer 413.
  bool OverBody() const { return _overBody; }

  ssize_t write(const char* ptr, size_t size) override {
    if (_overBody) return static_cast<ssize_t>(size);
    return WriteToPeer(ptr, size);
  }

  ssize_t WriteToPeer(const char* ptr, size_t size) {
    if (!Wait(POLLOUT)) return -1;
    if (_ssl != nullptr) {
      const int n = SSL_write(_ssl, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
      return n > 0 ? n : -1;
    }
    return ::send(_fd, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  ::socket_t socket() const override { return _fd; }

  // Reads the request line and headers ahead, up to the blank line that ends them. False, with
  // `status` 431 when they exceed the cap, or 0 when the client went or was too slow.
  bool ReadHead(int* status) {
    *status = 0;
    char chunk[4096];
    for (;;) {
      const auto end = _buffered.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (end + 4 > _limits.maxHeaderBytes) *status = 431;
        _headLength = end + 4;
        return *status == 0;
      }
      if (_buffered.size() > _limits.maxHeaderBytes) {
        *status = 431;
        return false;
      }
      const ssize_t n = ReadFromPeer(chunk, sizeof chunk);
      if (n <= 0) return false;
      _buffered.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string_view Head() const { return std::string_view(_buffered).substr(0, _headLength); }

  std::string RequestLine() const {
    const auto end = _buffered.find("\r\n");
    return _buffered.substr(0, std::min(end, std::size_t{200}));
  }

  // The Content-Length the head declares; 0 when it declares none or something unreadable
  // (which the server library then refuses on its own).
  std::uint64_t DeclaredLength() const {
    const std::string_view head = Head();
    size_t line = head.find("\r\n");
    while (line != std::string_view::npos && line + 2 < head.size()) {
      const size_t next = head.find("\r\n", line + 2);
      std::string_view field = head.substr(line + 2, next - line - 2);
      line = next;
      const auto colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(field.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name != "content-length") continue;
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      std::uint64_t length = 0;
      for (char c : value) {
        if (c < '0' || c > '9') break;
        // Saturates: a length past 2^63 is as much over every cap as 2^63.
        length = length > (UINT64_MAX - 9) / 10 ? UINT64_MAX : length * 10 + (c - '0');
      }
      return length;
    }
    return 0;
  }

  // Answers `status` with no body, for a request the library never sees. What the client still
  // sends is read and dropped for a moment, so that closing does not reset the connection before
  // the client has read the answer.
  void Refuse(int status) {
    const std::string reason =
        status == 431 ? "Request Header Fields Too Large" : "Payload Too Large";
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (WriteToPeer(answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    if (_ssl != nullptr) SSL_shutdown(_ssl);
    ::shutdown(_fd, SHUT_WR);
    constexpr auto kLinger = std::chrono::milliseconds(500);
    constexpr std::size_t kLingerBytes = 1 << 20;
    const auto until = Clock::now() + kLinger;
    char sink[4096];
    for (std::size_t dropped = 0; dropped < kLingerBytes && Clock::now() < until;) {
      pollfd entry{_fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(_fd, sink, sizeof sink, 0);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  }

 private:
  // Waits until the connection is ready for `events`, at most the idle time-out and never past
  // the deadline.
  bool Wait(short events) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - Clock::now());
    const auto wait = std::min(left, _limits.idleTimeout);
    if (wait.count() <= 0) return false;
    pollfd entry{_fd, events, 0};
    int ready;
    do ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    while (ready < 0 && errno == EINTR);
    return ready > 0;
  }

  ssize_t ReadFromPeer(char* ptr, size_t size) {
    if (_ssl != nullptr) {
      for (;;) {
        if (SSL_pending(_ssl) == 0 && !Wait(POLLIN)) return -1;
        const int n = SSL_read(_ssl, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if (n > 0) return n;
        const int error = SSL_get_error(_ssl, n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return n == 0 ? 0 : -1;
      }
    }
    if (!Wait(POLLIN)) return -1;
    ssize_t n;
    do n = ::recv(_fd, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  template <class Lookup>
  void Address(Lookup lookup, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (lookup(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  const int _fd;
  SSL* const _ssl;
  const ServerLimits& _limits;
  const Clock::time_point _deadline;
  std::string _buffered;
  size_t _offset = 0;
  size_t _headLength = 0;
  size_t _bodyBytes = 0;
  bool _overBody = false;
};

// The TLS handshake on a non-blocking socket, within the request's limits.
bool Handshake(SSL* ssl, int fd, const ServerLimits& limits) {
  const auto deadline = Clock::now() + std::min(limits.requestDeadline, limits.idleTimeout);
  for (;;) {
    const int result = SSL_accept(ssl);
    if (result == 1) return true;
    const int error = SSL_get_error(ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
  }
}

}  // namespace

httplib::TaskQueue* NewGrowingTaskQueue(std::size_t maxWorkers) {
  return new GrowingTaskQueue(maxWorkers);
}

template <class Base>
bool LimitedServer<Base>::process_and_close_socket(::socket_t sock) {
  // Non-blocking, so that no read or write ever waits longer than the stream allows.
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<SSL, SslDeleter> ssl;
  bool served = false;
  if constexpr (std::is_same_v<Base, httplib::SSLServer>) {
    ssl.reset(SSL_new(this->ssl_context()));
    if (ssl && SSL_set_fd(ssl.get(), sock) == 1 && Handshake(ssl.get(), sock, _limits))
      served = true;
  } else {
    served = true;
  }
  if (served) {
    LimitedStream stream(sock, ssl.get(), _limits);
    int status = 0;
    if (!stream.ReadHead(&status)) {
      if (status != 0) {
        stream.Refuse(status);
        if (_onRefusal) _onRefusal(status, stream.RequestLine());
      }
    } else if (stream.DeclaredLength() > _limits.maxBodyBytes) {
      stream.Refuse(413);
      if (_onRefusal) _onRefusal(413, stream.RequestLine());
    } else {
      bool closed = false;
      this->process_request(stream, true, closed, nullptr);
      if (stream.OverBody()) {
        stream.Refuse(413);
        if (_onRefusal) _onRefusal(413, stream.RequestLine());
      }
    }
    if (ssl) SSL_shutdown(ssl.get());
  }
  ssl.reset();
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

template class LimitedServer<httplib::Server>;
template class LimitedServer<httplib::SSLServer>;

}  // namespace corvane::standin
