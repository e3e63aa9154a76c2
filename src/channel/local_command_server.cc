// Construction, start, the listener thread, the connections' threads and teardown.
#include "channel/local_command_server.h"

#include <fmt/format.h>

#include <system_error>

namespace corvane {

// Default options and the real installer on the system clock; the host comes from the header's
// default argument.
LocalCommandServer::LocalCommandServer()
    : LocalCommandServer(LocalCommandServerOptions{}, MakeChannelInstaller()) {}

LocalCommandServer::LocalCommandServer(const LocalCommandServerOptions& options,
                                       std::unique_ptr<ChannelInstaller> installer,
                                       ChannelHost& host)
    : _options(options),
      _host(host),
      _installer(std::move(installer)),
      _keyPool(options.keyPoolSize) {
  // The peer lookup exists only when the options ask for it; ServeConnection checks for null
  // before using it.
  if (_options.lookUpPeers) _peerLookup = std::make_unique<PeerLookup>(_host);
}

// Teardown order: set _stopping and stop the listener under _listenLock, wake any bind retry or
// WaitUntilListening, and join the listen thread so no new worker appears. Then shut down every
// worker's socket, join them all, and only after that clear the tables they read.
LocalCommandServer::~LocalCommandServer() {
  {
    std::lock_guard<std::mutex> hold(_listenLock);
    _stopping = true;
    if (_listener) _listener->Stop();
  }
  _listenChanged.notify_all();
  if (_listenThread.joinable()) _listenThread.join();
  {
    std::lock_guard<std::mutex> hold(_workersLock);
    for (auto& worker : _workers) worker->socket->Shutdown();
  }
  ReapWorkers(true);
  {
    std::lock_guard<std::mutex> hold(_tableLock);
    _sockets.clear();
    _cryptos.clear();
    _encrypted.clear();
  }
  // The peer lookup goes last, once no worker is left to enqueue to it.
  _peerLookup.reset();
}

// A finished listen thread is joined so Start can run again; a live one gives
// kServerAlreadyListening.
platform::HRESULT LocalCommandServer::Start() {
  if (_listenThread.joinable()) {
    if (_listenThreadRunning.load()) return kServerAlreadyListening;
    _listenThread.join();
  }
  // Set before the thread exists, so a second Start at once sees it running; the thread clears it
  // itself when ListenThread returns.
  _listenThreadRunning = true;
  try {
    _listenThread = std::thread([this] {
      ListenThread();
      _listenThreadRunning = false;
    });
  } catch (const std::system_error&) {
    _listenThreadRunning = false;
    return kServerNoThread;
  }
  return platform::S_OK;
}

// Returns the bound port, or 0 when the wait timed out or stopping came first.
std::uint16_t LocalCommandServer::WaitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(_listenLock);
  _listenChanged.wait_for(hold, timeout, [this] { return _listeningPort != 0 || _stopping; });
  return _listeningPort;
}

std::size_t LocalCommandServer::openConnections() {
  std::lock_guard<std::mutex> hold(_tableLock);
  return _sockets.size();
}

// Forget notifies _tableChanged after each removal, so this wakes as the last connection leaves.
bool LocalCommandServer::WaitForNoOpenConnections(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(_tableLock);
  return _tableChanged.wait_for(hold, timeout, [this] { return _sockets.empty(); });
}

// Binds the product port, and while another program holds it, says so in the installer log and
// the event log and tries again: clients only ever look for the server on that port, so moving
// to another one would leave it unreachable without anyone knowing.
bool LocalCommandServer::BindListener(CStreamSocketListener& listener) {
  // The last error reported: a port held for a long time gives one log line instead of one per
  // retry, and success after a failure is logged once.
  platform::DWORD lastError = 0;
  for (;;) {
    platform::DWORD error = 0;
    {
      std::lock_guard<std::mutex> hold(_listenLock);
      // _stopping is read under the lock the destructor sets it under, so no bind starts after
      // teardown has begun.
      if (_stopping) return false;
      // The queue only has to hold connections until this thread hands them to their own
      // threads, but a burst of clients must not be turned away for a short queue.
      error = listener.Listen(_address, _options.port, 128);
      if (error == 0) {
        // Published and notified under _listenLock so WaitUntilListening returns with the port.
        _listeningPort = listener.boundPort();
        _listenChanged.notify_all();
      }
    }
    if (error == 0) {
      if (lastError != 0) {
        const std::string text = fmt::format(
            "LocalCommandServer listening on 127.0.0.1:{} after the port was freed", _options.port);
        _installer->WriteLogLine(text);
        _host.OutputDebug(text);
      }
      return true;
    }
    if (error != lastError) {
      const std::string text = fmt::format(
          "LocalCommandServer cannot listen on 127.0.0.1:{}{}: error {}; retrying every {} ms",
          _options.port,
          error == platform::WSAEADDRINUSE ? " (port in use by another program)" : "", error,
          _options.bindRetryInterval.count());
      _installer->WriteLogLine(text);
      _host.WriteErrorEvent(text);
      lastError = error;
    }
    std::unique_lock<std::mutex> hold(_listenLock);
    // Waits out the retry interval but wakes at once when the destructor sets _stopping.
    _listenChanged.wait_for(hold, _options.bindRetryInterval, [this] { return _stopping; });
  }
}

// Clears the previous run's listener and port first, so WaitUntilListening after a restart waits
// for the new bind.
void LocalCommandServer::ListenThread() {
  auto listener = std::make_unique<CStreamSocketListener>();
  {
    std::lock_guard<std::mutex> hold(_listenLock);
    _listener.reset();
    _listeningPort = 0;
  }
  if (!BindListener(*listener)) return;
  {
    std::lock_guard<std::mutex> hold(_listenLock);
    _listener = std::move(listener);
    // The destructor may have set _stopping during the bind, when there was no listener yet to
    // stop, so the thread leaves before Accept.
    if (_stopping) return;
  }
  while (auto accepted = _listener->Accept()) {
    // Finished workers are joined before each new one is added, so the list and its count hold
    // only live connections.
    ReapWorkers(false);
    std::lock_guard<std::mutex> hold(_workersLock);
    if (_workers.size() >= _options.maxConnections) continue;  // closed as it goes
    auto worker = std::make_unique<Worker>();
    worker->socket = std::shared_ptr<CStreamSocket>(std::move(accepted));
    // The lambda keeps a raw pointer: the Worker stays in _workers until ReapWorkers has joined
    // its thread.
    Worker* raw = worker.get();
    try {
      worker->thread = std::thread([this, raw] {
        ServeConnection(raw->socket);
        // Set only after ServeConnection returns, so ReapWorkers(false) joins only threads that
        // are about to end.
        raw->done = true;
      });
    } catch (const std::system_error&) {
      continue;  // no thread for it: the connection is closed, the next one may get one
    }
    _workers.push_back(std::move(worker));
  }
  // Once accepting stops, the port is cleared so WaitUntilListening no longer reports it.
  std::lock_guard<std::mutex> hold(_listenLock);
  _listeningPort = 0;
}

// Workers are moved out under the lock and joined after it is released, so a slow join never
// blocks the listen thread's access to the list.
void LocalCommandServer::ReapWorkers(bool all) {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard<std::mutex> hold(_workersLock);
    for (auto it = _workers.begin(); it != _workers.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = _workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished) worker->thread.join();
}

void LocalCommandServer::ServeConnection(std::shared_ptr<CStreamSocket> socket) {
  // Send time-out from the options in milliseconds; no-delay sends small replies at once.
  platform::SetSendTimeout(socket->handle(), static_cast<int>(_options.sendTimeout.count()));
  platform::SetNoDelay(socket->handle());
  // The handshake, the mode message and the key exchange must all be over by this time.
  socket->SetDeadline(std::chrono::steady_clock::now() + _options.handshakeTimeout);
  if (!AcceptHandshake(*socket)) {
    socket->Close();
    return;
  }
  // Ids are handed out only after a successful handshake, so refused clients use none.
  const std::int32_t id = ++_connectionCount;
  {
    std::lock_guard<std::mutex> hold(_tableLock);
    _sockets[id] = socket;
  }
  if (_peerLookup) {
    if (const auto ends = platform::GetSocketEnds(socket->handle()))
      _peerLookup->Enqueue(id, *ends);
  }
  // Serves on this worker's thread until the connection ends; Forget then drops the id from all
  // three tables before the socket closes.
  ReceiveThread(id);
  Forget(id);
  socket->Close();
}

// Returns a shared_ptr copy, so a caller can keep using the socket after Forget removes it from
// the table.
std::shared_ptr<CStreamSocket> LocalCommandServer::FindSocket(std::int32_t id) {
  std::lock_guard<std::mutex> hold(_tableLock);
  const auto found = _sockets.find(id);
  return found == _sockets.end() ? nullptr : found->second;
}

std::shared_ptr<CChannelCrypto> LocalCommandServer::FindCrypto(std::int32_t id) {
  std::lock_guard<std::mutex> hold(_tableLock);
  const auto found = _cryptos.find(id);
  return found == _cryptos.end() ? nullptr : found->second;
}

// Only an entry equal to 1 counts; ExchangeKeys sets it at its start, before any key arrives.
bool LocalCommandServer::IsEncrypted(std::int32_t id) {
  std::lock_guard<std::mutex> hold(_tableLock);
  const auto found = _encrypted.find(id);
  return found != _encrypted.end() && found->second == 1;
}

// The notify comes after the lock is released, so woken waiters can take _tableLock at once.
void LocalCommandServer::Forget(std::int32_t id) {
  {
    std::lock_guard<std::mutex> hold(_tableLock);
    _sockets.erase(id);
    _encrypted.erase(id);
    _cryptos.erase(id);
  }
  _tableChanged.notify_all();
}

}  // namespace corvane
