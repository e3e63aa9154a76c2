// A plain-TCP server on 127.0.0.1 that answers every connection with the same bytes, for answers
// no HTTP library would give: broken status lines, huge heads, bodies longer than announced,
// bodies that drip or never end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::test {

struct RawAnswer {
  std::string bytes;  // sent as they are once the request's head was read
  // The first connections get these instead of `bytes`, one each, in order.
  std::vector<std::string> firstAnswers;
  // When set, the answer goes out `dripBytes` at a time with `dripEvery` between the pieces.
  std::size_t dripBytes = 0;
  std::chrono::milliseconds dripEvery{0};
  // After `bytes`, 'x' without end (dripped alike), until the client goes or the server stops.
  bool endless = false;
};

// An answer of these bytes, sent at once.
inline RawAnswer Answering(std::string bytes) {
  RawAnswer answer;
  answer.bytes = std::move(bytes);
  return answer;
}

class RawHttpServer {
 public:
  explicit RawHttpServer(RawAnswer answer);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // http://127.0.0.1:<port><path>
  std::string Url(const std::string& path = "/package.zip") const;
  // Connections answered so far.
  int connections() const { return _connections; }

 private:
  void Serve();
  void Answer(int connection, int number);

  RawAnswer _answer;
  int _listener = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<int> _connections{0};
  std::thread _thread;
};

}  // namespace corvane::test
