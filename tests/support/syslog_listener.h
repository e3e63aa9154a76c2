// Plays the system log for a test: binds the root's dev/log and keeps reading it (a datagram
// socket queues only a few lines), collecting every line with its priority.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

struct SyslogEntry {
  int priority = -1;  // facility * 8 + severity
  std::string text;   // after "ident[pid]: "
};

class SyslogListener {
 public:
  SyslogListener();
  ~SyslogListener();
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;

  // Every entry received since the last call.
  std::vector<SyslogEntry> TakeEntries();

 private:
  void Drain();  // requires _lock

  int _fd = -1;
  std::mutex _lock;
  std::vector<SyslogEntry> _entries;
  std::atomic<bool> _stop{false};
  std::thread _reader;
};

}  // namespace corvane::test
