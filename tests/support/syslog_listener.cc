/*
 * Stands in for the system log by binding a datagram Unix socket at the test root's dev/log. A
 * reader thread polls the socket and, under _lock, parses each datagram into _entries, so the
 * socket's small queue never fills. TakeEntries drains what is left and hands over the collected
 * list, leaving it empty. Destruction stops and joins the thread before it closes the socket and
 * removes the path.
 */
#include "support/syslog_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>

#include "support/temp_root.h"

namespace corvane::test {

SyslogListener::SyslogListener() {
  const std::string path = TestRoot() + "/dev/log";
  std::filesystem::create_directories(TestRoot() + "/dev");
  // A socket file left by an earlier listener would make bind fail.
  std::filesystem::remove(path);
  _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes into the zeroed address keeps the path terminated; a longer
  // path is cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Services started by the manager run as root or as the test's user; either may write.
  std::filesystem::permissions(path, std::filesystem::perms::all);
  _reader = std::thread([this] {
    while (!_stop) {
      pollfd ready{_fd, POLLIN, 0};
      // The 20 ms timeout bounds how long the thread takes to notice _stop.
      if (::poll(&ready, 1, 20) > 0) {
        std::lock_guard lock(_lock);
        Drain();
      }
    }
  });
}

SyslogListener::~SyslogListener() {
  // The thread is joined before close so it never polls or reads a closed descriptor.
  _stop = true;
  _reader.join();
  ::close(_fd);
  std::filesystem::remove(TestRoot() + "/dev/log");
}

std::vector<SyslogEntry> SyslogListener::TakeEntries() {
  std::lock_guard lock(_lock);
  // Picks up datagrams that arrived after the reader's last poll, so a caller sees every line sent
  // before this call.
  Drain();
  return std::exchange(_entries, {});
}

void SyslogListener::Drain() {
  char buffer[8192];
  ssize_t n;
  // MSG_DONTWAIT ends the loop once the queue is empty, instead of blocking while _lock is held.
  while ((n = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    const std::string datagram(buffer, static_cast<std::size_t>(n));
    SyslogEntry entry;
    // For "<13>prog[12]: hi" the priority becomes 13 and the text becomes "hi"; without "]: " the
    // whole datagram, priority included, is kept as text.
    if (datagram.size() > 2 && datagram[0] == '<') {
      const auto close = datagram.find('>');
      if (close != std::string::npos) entry.priority = std::stoi(datagram.substr(1, close - 1));
    }
    const auto start = datagram.find("]: ");
    entry.text = start == std::string::npos ? datagram : datagram.substr(start + 3);
    _entries.push_back(std::move(entry));
  }
}

}  // namespace corvane::test
