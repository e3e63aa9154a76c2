// Plays the system log for one test: binds the test root's /dev/log and keeps reading it (a
// datagram socket queues only a few lines), collecting each line with its syslog priority.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_root.h"

namespace corvane::test {

struct SyslogLine {
  std::string priority;  // as sent: "<15>" for user.debug, "<11>" for user.err
  std::string text;      // after "ident[pid]: "
  bool operator==(const SyslogLine&) const = default;
};

class SyslogListener {
 public:
  SyslogListener() {
    const std::string path = TestRoot() + "/dev/log";
    std::filesystem::create_directories(TestRoot() + "/dev");
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    _reader = std::thread([this] {
      while (!_stop) {
        pollfd ready{_fd, POLLIN, 0};
        if (::poll(&ready, 1, 20) > 0) {
          std::lock_guard lock(_linesLock);
          Drain();
        }
      }
    });
  }
  ~SyslogListener() {
    _stop = true;
    _reader.join();
    ::close(_fd);
  }
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;

  // Every line received since the last call.
  std::vector<SyslogLine> TakeLines() {
    std::lock_guard lock(_linesLock);
    Drain();
    return std::exchange(_lines, {});
  }

 private:
  // Requires _linesLock.
  void Drain() {
    char buffer[8192];
    ssize_t n;
    while ((n = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      const std::string datagram(buffer, static_cast<std::size_t>(n));
      const auto close = datagram.find('>');
      const auto start = datagram.find("]: ");
      _lines.push_back({datagram.substr(0, close == std::string::npos ? 0 : close + 1),
                        start == std::string::npos ? datagram : datagram.substr(start + 3)});
    }
  }

  int _fd = -1;
  std::mutex _linesLock;
  std::vector<SyslogLine> _lines;
  std::atomic<bool> _stop{false};
  std::thread _reader;
};

}  // namespace corvane::test
