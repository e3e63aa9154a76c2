// Who is calling: for every admitted connection, the process at the other end of the loopback
// socket (uid, pid, executable) is looked up in the kernel's socket tables and written to the
// debug output with the connection id. The lookup walks /proc, so it runs on a thread of its own
// and never delays the connection, which is served whether or not its peer is found.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "channel/channel_host.h"
#include "platform/socket.h"

namespace corvane {

class PeerLookup {
 public:
  explicit PeerLookup(ChannelHost& host);
  ~PeerLookup();  // finishes the queued lookups' thread
  PeerLookup(const PeerLookup&) = delete;
  PeerLookup& operator=(const PeerLookup&) = delete;

  void Enqueue(int connectionId, const platform::SocketEnds& ends);

  // The line written for a connection whose peer was (or was not) found.
  static std::string Describe(int connectionId, const platform::SocketEnds& ends,
                              const std::optional<platform::SocketPeer>& peer);

 private:
  void Run();

  ChannelHost& _host;
  std::mutex _lock;
  std::condition_variable _queued;
  std::deque<std::pair<int, platform::SocketEnds>> _queue;
  bool _stopping = false;
  std::thread _thread;
};

}  // namespace corvane
