// LocalCommandServer: the localhost TCP door of the service. It listens on 127.0.0.1 (port 7777
// in the product), admits clients that answer the handshake, serves each admitted connection on a
// thread of its own (mode message, key exchange, frames, commands) and owns the installer through
// which commands check and install companion services.
//
// Threads: the listener (accepts only); one thread per connection, which runs the handshake with
// a time limit, then the receiving loop, the dispatcher and the installer calls; one progress
// thread per running download, joined before the download's reply is sent; the key-pool filler
// and the peer lookup. Every thread is joined before what it uses goes. Locks: _tableLock over
// the three tables, each socket's send lock for one whole frame, _progressLock for the hand-over
// of _progressConnection; no two are held together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "channel/channel_crypto.h"
#include "channel/channel_host.h"
#include "channel/channel_installer.h"
#include "channel/channel_protocol.h"
#include "channel/peer_lookup.h"
#include "channel/rsa_key_pool.h"
#include "channel/stream_socket.h"
#include "channel/stream_socket_listener.h"
#include "channel/value_set.h"
#include "platform/errors.h"

namespace corvane {

struct LocalCommandServerOptions {
  std::uint16_t port = kChannelPort;  // 0: any free loopback port (tests)
  // From accept to the end of the key exchange; a client slower than this is disconnected.
  std::chrono::milliseconds handshakeTimeout{10000};
  // A client that stops reading cannot hold a send longer than this.
  std::chrono::milliseconds sendTimeout{10000};
  // While the port is taken by another program, the listener tries again this often.
  std::chrono::milliseconds bindRetryInterval{5000};
  std::chrono::milliseconds progressInterval{500};
  // Connections open at once, in the handshake or admitted; beyond it new ones are closed.
  std::size_t maxConnections = 1024;
  // Fresh key pairs kept ready; 0 makes every pair on the connection's thread.
  std::size_t keyPoolSize = 4;
  bool lookUpPeers = true;
};

class LocalCommandServer {
 public:
  // The product's server: port 7777, the real installer, diagnostics to the debug output.
  LocalCommandServer();
  LocalCommandServer(const LocalCommandServerOptions& options,
                     std::unique_ptr<ChannelInstaller> installer,
                     ChannelHost& host = DebugOutputChannelHost());
  // Stops listening, ends every connection and joins every thread; a download in progress is
  // waited for.
  ~LocalCommandServer();
  LocalCommandServer(const LocalCommandServer&) = delete;
  LocalCommandServer& operator=(const LocalCommandServer&) = delete;

  // 0 when the listener thread was started; kServerAlreadyListening while one runs;
  // kServerNoThread when no thread could be made.
  platform::HRESULT Start();

  // The port once the listener listens (waiting up to `timeout`); 0 when it does not.
  std::uint16_t WaitUntilListening(std::chrono::milliseconds timeout);
  // Admitted so far (the last id given).
  std::int32_t connectionCount() const { return _connectionCount.load(); }
  // Admitted connections that are still open.
  std::size_t openConnections();
  // Waits until no admitted connection is open; false after `timeout`.
  bool WaitForNoOpenConnections(std::chrono::milliseconds timeout);
  RsaKeyPool& keyPool() { return _keyPool; }

  const std::u16string _senderName = u"Corvane_Control_Interface";
  const std::u16string _version = u"1.0.0.11";

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<CStreamSocket> socket;
    std::atomic<bool> done{false};
  };
  // One download's progress stream: its own flag, so one download ending stops only its stream.
  struct ProgressRun {
    std::mutex lock;
    std::condition_variable stopped;
    bool running = true;
  };

  void ListenThread();
  bool BindListener(CStreamSocketListener& listener);
  void ServeConnection(std::shared_ptr<CStreamSocket> socket);
  bool AcceptHandshake(CStreamSocket& socket);
  bool ExchangeKeys(std::int32_t id);
  void ReceiveThread(std::int32_t id);
  std::int32_t SendValueSet(std::int32_t id, std::unique_ptr<VelmoraValueSet::AEFValueSet> set);
  std::int32_t DispatchCommand(std::unique_ptr<VelmoraValueSet::AEFValueSet> request,
                               std::int32_t id);
  void ProgressThread(std::int32_t id, ProgressRun& run);
  void ReapWorkers(bool all);

  std::shared_ptr<CStreamSocket> FindSocket(std::int32_t id);
  std::shared_ptr<CChannelCrypto> FindCrypto(std::int32_t id);
  bool IsEncrypted(std::int32_t id);
  void Forget(std::int32_t id);

  const LocalCommandServerOptions _options;
  ChannelHost& _host;

  std::atomic<std::int32_t> _connectionCount{0};
  std::int32_t _progressConnection = 0;
  std::mutex _tableLock;
  std::condition_variable _tableChanged;
  std::unordered_map<std::int32_t, std::shared_ptr<CStreamSocket>> _sockets;
  std::unordered_map<std::int32_t, std::int32_t> _encrypted;
  std::unordered_map<std::int32_t, std::shared_ptr<CChannelCrypto>> _cryptos;
  std::mutex _progressLock;

  // The listener and its thread; _listenLock guards _listener, _stopping and _listeningPort.
  std::mutex _listenLock;
  std::condition_variable _listenChanged;
  bool _stopping = false;
  std::uint16_t _listeningPort = 0;
  std::unique_ptr<CStreamSocketListener> _listener;
  std::thread _listenThread;
  std::atomic<bool> _listenThreadRunning{false};

  std::mutex _workersLock;
  std::list<std::unique_ptr<Worker>> _workers;

  const std::uint32_t _address = platform::kLoopbackAddress;
  std::unique_ptr<ChannelInstaller> _installer;
  RsaKeyPool _keyPool;
  std::unique_ptr<PeerLookup> _peerLookup;
};

}  // namespace corvane
