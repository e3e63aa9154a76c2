/*
 * Runs peer lookups on one background thread. Enqueue appends a connection id and its socket ends
 * to a deque under _lock and wakes the thread. Run pops each entry, calls FindLoopbackPeer and
 * writes Describe's line to the host's debug output. The destructor sets _stopping and joins, and
 * the thread still drains every lookup already queued before it returns.
 */
#include "channel/peer_lookup.h"

#include <fmt/format.h>

namespace corvane {

// The thread starts here. _thread is declared after the lock, condition and queue, so they already
// exist when Run first uses them.
PeerLookup::PeerLookup(ChannelHost& host) : _host(host), _thread([this] { Run(); }) {}

PeerLookup::~PeerLookup() {
  {
    std::lock_guard<std::mutex> hold(_lock);
    _stopping = true;
  }
  _queued.notify_all();
  _thread.join();
}

void PeerLookup::Enqueue(int connectionId, const platform::SocketEnds& ends) {
  {
    std::lock_guard<std::mutex> hold(_lock);
    // A flood of connections must not grow the queue without bound: beyond this many waiting
    // lookups a connection is recorded without its process.
    if (_queue.size() >= 1024) {
      _host.OutputDebug(Describe(connectionId, ends, std::nullopt));
      return;
    }
    _queue.emplace_back(connectionId, ends);
  }
  _queued.notify_one();
}

std::string PeerLookup::Describe(int connectionId, const platform::SocketEnds& ends,
                                 const std::optional<platform::SocketPeer>& peer) {
  if (!peer) {
    return fmt::format("CVN - channel connection {} from port {}: peer process not found",
                       connectionId, ends.remotePort);
  }
  return fmt::format("CVN - channel connection {} from port {}: uid {}, pid {}, executable {}",
                     connectionId, ends.remotePort, peer->uid, peer->pid,
                     peer->executable.empty() ? "(unknown)" : peer->executable);
}

void PeerLookup::Run() {
  std::unique_lock<std::mutex> hold(_lock);
  for (;;) {
    _queued.wait(hold, [this] { return _stopping || !_queue.empty(); });
    if (_queue.empty()) return;  // stopping, nothing left
    const auto [id, ends] = _queue.front();
    _queue.pop_front();
    // The lookup runs unlocked, so Enqueue never waits on a slow walk.
    hold.unlock();
    _host.OutputDebug(Describe(id, ends, platform::FindLoopbackPeer(ends)));
    hold.lock();
  }
}

}  // namespace corvane
