// HTTP servers of the stand-in cloud that a hostile client cannot exhaust: a request's head and
// body are capped (431 and 413, answered before the rest is read), a connection that sends
// nothing for a while or drips its request past a deadline is closed, and connections are served
// by a pool that grows up to a cap, so a few idle connections never hold back a real request.
//
// The server library reads a request through a stream of ours, which enforces the limits; its
// own routing, handlers and answers are used unchanged.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace corvane::standin {

struct ServerLimits {
  std::size_t maxHeaderBytes = 32 * 1024;  // request line and headers together
  std::size_t maxBodyBytes = 64 * 1024;    // far above any body of the contract
  // A connection that sends nothing for this long is closed.
  std::chrono::milliseconds idleTimeout{5000};
  // A request not received whole this long after its connection was accepted is given up.
  std::chrono::milliseconds requestDeadline{30000};
  std::size_t maxWorkers = 128;  // connections served at once; more wait their turn
};

// Told about a request refused before the server library saw it: the status answered (431 or
// 413) and the request line (empty when it was not received).
using RefusalListener = std::function<void(int status, const std::string& requestLine)>;

// A server over plain TCP (Base = httplib::Server) or TLS (Base = httplib::SSLServer).
// A pool that starts a thread for a connection when none is free, up to `maxWorkers`.
httplib::TaskQueue* NewGrowingTaskQueue(std::size_t maxWorkers);

template <class Base>
class LimitedServer : public Base {
 public:
  // `args` are those of Base's constructor.
  template <class... Args>
  explicit LimitedServer(ServerLimits limits, RefusalListener onRefusal, Args&&... args)
      : Base(std::forward<Args>(args)...), _limits(limits), _onRefusal(std::move(onRefusal)) {
    const std::size_t workers = limits.maxWorkers;
    this->new_task_queue = [workers] { return NewGrowingTaskQueue(workers); };
    this->set_payload_max_length(limits.maxBodyBytes);
  }

 private:
  bool process_and_close_socket(::socket_t sock) override;

  ServerLimits _limits;
  RefusalListener _onRefusal;
};

using LimitedHttpServer = LimitedServer<httplib::Server>;
using LimitedHttpsServer = LimitedServer<httplib::SSLServer>;

extern template class LimitedServer<httplib::Server>;
extern template class LimitedServer<httplib::SSLServer>;

}  // namespace corvane::standin
