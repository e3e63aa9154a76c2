/*
 * Implements the server side on a Unix stream socket. UseProtseqEp makes the listening socket;
 * RegisterIf and Listen decide when StartServingLocked launches the accept thread and the
 * supervisor. Each accepted peer is checked against the endpoint's descriptor, kept in
 * `connections` and read by ReadLoop on a WorkerPool thread, which answers a bind through
 * HandleBind and runs each request in place through RunCall. Context handles live in one table
 * keyed by random UUIDs and tagged with their owning connection, so CloseConnection can run them
 * down. Shutdown stops accepting, then the supervisor, closes every connection and joins the
 * pool's threads.
 */
#include "platform/rpc/rpc_server.h"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "platform/rpc/rpc_socket.h"

namespace corvane::platform::rpc {
namespace {

// Threads that run connections' reads and their calls. A connection always has one reader; the
// reader runs the requests it reads itself, and hands the reading to another thread only when a
// call waits for a callback or runs longer than a moment (see HandOff), so a quick call costs no
// hand-over between threads.
class WorkerPool {
 public:
  // Joins every thread before the queue and thread map they use are destroyed.
  ~WorkerPool() { Stop(); }

  // Reuses idle threads while there are at least as many idle threads as queued tasks, else starts
  // one; with 1 idle thread and 2 queued tasks a new thread starts. Threads that have left are
  // joined here, since they cannot join themselves.
  void Submit(std::function<void()> task) {
    std::lock_guard lock(_lock);
    _tasks.push_back(std::move(task));
    for (std::thread& done : _finished) done.join();
    _finished.clear();
    if (_tasks.size() <= _idle) {
      _wake.notify_one();
    } else {
      _threads.emplace(_nextId, std::thread(&WorkerPool::Run, this, _nextId));
      ++_nextId;
    }
  }

  // Runs what is queued, then joins every thread.
  void Stop() {
    // Threads are joined outside the lock, since each takes it to leave; the loop repeats because
    // a task still running may Submit and start another thread.
    std::map<std::uint64_t, std::thread> threads;
    {
      std::lock_guard lock(_lock);
      _stopping = true;
      _wake.notify_all();
    }
    while (true) {
      {
        std::lock_guard lock(_lock);
        for (std::thread& done : _finished) done.join();
        _finished.clear();
        if (_threads.empty()) return;
        // Once the map is swapped out, a leaving thread no longer finds itself in _threads and is
        // joined from this map instead of _finished.
        threads.swap(_threads);
      }
      for (auto& [id, thread] : threads) thread.join();
      threads.clear();
    }
  }

  std::size_t ThreadCount() const {
    std::lock_guard lock(_lock);
    return _threads.size();
  }

 private:
  static constexpr std::size_t kMaxIdle = 32;

  // Waits up to 30 s for work; a thread that timed out leaves only when at least kMaxIdle other
  // threads are idle, so with 33 idle threads timing out the first one sees 32 others and leaves.
  void Run(std::uint64_t id) {
    std::unique_lock lock(_lock);
    while (true) {
      while (_tasks.empty() && !_stopping) {
        ++_idle;
        const bool woken = _wake.wait_for(lock, std::chrono::seconds(30),
                                          [&] { return !_tasks.empty() || _stopping; });
        --_idle;
        if (!woken && _idle >= kMaxIdle) break;
      }
      // Empty here only when stopping or idle for long enough; while stopping, queued tasks still
      // run first.
      if (_tasks.empty()) break;
      std::function<void()> task = std::move(_tasks.front());
      _tasks.pop_front();
      lock.unlock();
      task();
      // Dropping the task here destroys what it captured, such as a connection's shared_ptr,
      // before the lock is taken again.
      task = nullptr;
      lock.lock();
    }
    // Leave this thread to be joined by the next Submit or by Stop.
    if (auto it = _threads.find(id); it != _threads.end()) {
      _finished.push_back(std::move(it->second));
      _threads.erase(it);
    }
  }

  mutable std::mutex _lock;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _tasks;
  std::map<std::uint64_t, std::thread> _threads;
  std::vector<std::thread> _finished;
  std::size_t _idle = 0;
  std::uint64_t _nextId = 0;
  bool _stopping = false;
};

// Uses the leading bytes of the UUID as the hash; context UUIDs come from random bytes, so those
// bytes spread.
struct UuidHash {
  std::size_t operator()(const Uuid& uuid) const {
    std::size_t h = 0;
    std::memcpy(&h, uuid.data(), sizeof h);
    return h;
  }
};

// One registered interface; activeCalls counts its calls in RunCall, including rejected ones while
// they are being counted.
struct RegisteredInterface {
  RpcServerInterface served;
  unsigned flags = 0;
  unsigned maxCalls = 0;
  bool hasDescriptor = false;
  SecurityDescriptor descriptor;
  std::atomic<unsigned> activeCalls{0};
};

// A callback this connection's call is waiting for.
struct PendingCall {
  // Set by ServerCall::CallBack while it waits; ReadLoop accepts an answer only while it is set,
  // so an answer that comes after a timeout is dropped.
  bool awaiting = false;
  bool replied = false;
  // RPC_S_OK for a callback response, else the fault's status.
  DWORD status = RPC_S_OK;
};

struct Connection {
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::mutex sendLock;  // keeps each outgoing message whole
  std::mutex lock;      // over the fields below
  std::condition_variable changed;
  RegisteredInterface* bound = nullptr;
  // Call id to the running call's PendingCall: null between ReadLoop taking the id and RunCall
  // pointing it at its own, and erased before the reply is sent.
  std::map<std::uint32_t, PendingCall*> calls;
  // Set once by CloseConnection; waiters in CallBack give up, and RunCall stops registering new
  // handles for this connection.
  bool closed = false;
  std::uint64_t readerToken = 0;  // held by the one thread that reads next
  bool readerInCall = false;      // that thread runs a call it read
  // When the reader entered its current call; the supervisor hands reading off once this is over
  // kTick old.
  std::chrono::steady_clock::time_point readerCallStart;

  // The descriptor closes only with the last shared_ptr, so threads still holding the connection
  // keep a valid fd; CloseConnection only shuts it down.
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  bool Send(std::string_view bytes) {
    std::lock_guard guard(sendLock);
    return SendAll(fd, bytes);
  }
};

// An open context handle: its value, the connection that opened it (compared by address only) and
// the interface whose rundown frees it.
struct ContextEntry {
  std::shared_ptr<void> value;
  const Connection* owner = nullptr;
  RegisteredInterface* interface = nullptr;
};

// Draws random bytes again while every byte is zero, so a handle opened here never has an all-zero
// UUID.
Uuid NewContextUuid() {
  Uuid uuid{};
  while (true) {
    RAND_bytes(uuid.data(), static_cast<int>(uuid.size()));
    for (std::uint8_t b : uuid) {
      if (b != 0) return uuid;
    }
  }
}

}  // namespace

struct RpcServer::Impl {
  explicit Impl(RpcServerOptions options) : options(options) {}

  const RpcServerOptions options;

  // Set-up; guarded by setupLock.
  mutable std::mutex setupLock;
  // Notified when `listening` turns false, for Listen and WaitServerListen.
  std::condition_variable listenChanged;
  std::string endpoint;
  std::string socketPath;
  int listenFd = -1;
  bool hasDescriptor = false;
  SecurityDescriptor descriptor;
  std::vector<std::unique_ptr<RegisteredInterface>> interfaces;
  std::thread acceptor;
  bool listening = false;       // a Listen is active
  bool serving = false;         // the acceptor runs
  bool autolistenOnly = true;   // no interface waits for Listen
  unsigned serverMaxCalls = 0;  // 0: no server-wide limit yet
  // Calls counted against serverMaxCalls across all interfaces.
  std::atomic<unsigned> serverCalls{0};

  mutable std::mutex connectionsLock;
  std::vector<std::shared_ptr<Connection>> connections;
  bool stopping = false;  // guarded by connectionsLock

  mutable std::mutex contextsLock;
  // Every open context handle of every connection, keyed by the UUID sent to its client.
  std::unordered_map<Uuid, ContextEntry, UuidHash> contexts;

  // Hands the reading of connections whose reader has been in a call for a while to another
  // thread. It ticks while calls run and for a while after, then sleeps until the next call.
  std::thread supervisor;
  std::mutex supervisorLock;
  std::condition_variable supervisorWake;
  bool supervisorStop = false;  // guarded by supervisorLock
  // True while the supervisor sleeps; a reader takes supervisorLock to wake it only then.
  std::atomic<bool> supervisorSleeping{false};
  // Calls a reader thread started and has not yet returned from RunCall, whether or not their
  // reading has been handed off since.
  std::atomic<unsigned> inlineCalls{0};

  // Declared last, so destroyed first: its threads run ReadLoop on the members above and are
  // joined before those go.
  WorkerPool pool;

  void StartServingLocked();
  void Supervise();
  void HandOff(const std::shared_ptr<Connection>& connection);
  void AcceptLoop(int fd);
  void Admit(int fd);
  void ReadLoop(const std::shared_ptr<Connection>& connection, std::uint64_t token);
  bool HandleBind(Connection& connection, std::uint32_t callId, const std::string& body);
  void RunCall(const std::shared_ptr<Connection>& connection, const MessageHeader& header,
               const std::string& body);
  void CloseConnection(const std::shared_ptr<Connection>& connection);
  void Shutdown();
};

namespace {

// The RpcServerCall handed to a routine: `wire` holds the decoded parameters by index and
// `contexts` the handle values, both filled by RunCall before the routine runs.
class ServerCall final : public RpcServerCall {
 public:
  ServerCall(const RpcServerOptions& options, Connection& connection,
             RegisteredInterface& interface, std::uint32_t callId, PendingCall& pending,
             std::function<void()> handOff)
      : _handOff(std::move(handOff)),
        _options(options),
        _connection(connection),
        _interface(interface),
        _callId(callId),
        _pending(pending) {}

  std::vector<WireValue> wire;
  std::vector<std::shared_ptr<void>> contexts;

  // at() throws std::out_of_range for an index past the signature's parameters.
  std::int64_t& Int64(std::size_t param) override { return wire.at(param).integer; }
  std::shared_ptr<void>& Context(std::size_t param) override { return contexts.at(param); }
  pid_t PeerPid() const override { return _connection.pid; }
  uid_t PeerUid() const override { return _connection.uid; }

  // RegisterIf admits only callbacks with [in] integers, so the arguments go out as integers and
  // only a status comes back.
  DWORD CallBack(std::uint32_t number, const std::vector<std::int64_t>& args) override {
    const auto& callbacks = _interface.served.description.callbacks;
    if (number >= callbacks.size()) return RPC_S_PROCNUM_OUT_OF_RANGE;
    const ProcedureSignature& signature = callbacks[number];
    if (args.size() != signature.params.size()) return ERROR_INVALID_PARAMETER;
    std::vector<WireValue> values(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) values[i].integer = args[i];
    const std::string message = EncodeMessage(MessageType::kCallbackRequest, _callId, number,
                                              EncodeStub(signature, true, values));
    {
      std::lock_guard lock(_connection.lock);
      if (_connection.closed) return RPC_S_CALL_FAILED;
      // Resets the PendingCall, so a second callback in one call starts with no answer; ReadLoop
      // finds it through connection.calls.
      _pending = PendingCall{true, false, RPC_S_OK};
    }
    // If this thread is still the connection's reader, reading passes to a pool thread; otherwise
    // nobody would read the answer and the wait would run out. Does nothing when the supervisor
    // has already handed off.
    _handOff();  // the answer is read by another thread while this one waits
    if (!_connection.Send(message)) {
      std::lock_guard lock(_connection.lock);
      _pending.awaiting = false;
      return RPC_S_CALL_FAILED;
    }
    std::unique_lock lock(_connection.lock);
    // Wakes on an answer or on CloseConnection; a timeout and a closed connection both give
    // RPC_S_CALL_FAILED, and clearing `awaiting` makes any later answer be dropped.
    const bool answered =
        _connection.changed.wait_for(lock, std::chrono::milliseconds(_options.callbackTimeoutMs),
                                     [&] { return _pending.replied || _connection.closed; });
    _pending.awaiting = false;
    if (!answered || !_pending.replied) return RPC_S_CALL_FAILED;
    return _pending.status;
  }

 private:
  std::function<void()> _handOff;
  const RpcServerOptions& _options;
  Connection& _connection;
  RegisteredInterface& _interface;
  std::uint32_t _callId;
  PendingCall& _pending;
};

}  // namespace

// Needs setupLock; starts the acceptor and supervisor once, and only after an endpoint exists.
void RpcServer::Impl::StartServingLocked() {
  if (serving || listenFd < 0) return;
  serving = true;
  acceptor = std::thread(&Impl::AcceptLoop, this, listenFd);
  supervisor = std::thread(&Impl::Supervise, this);
}

// Ticks every kTick while calls run, handing off the reading of connections whose reader has been
// in a call longer than kTick, and after kLinger with no calls sleeps until ReadLoop wakes it. A
// call that runs 5 ms has its reading handed to another thread about 1 to 2 ms in.
void RpcServer::Impl::Supervise() {
  using namespace std::chrono_literals;
  constexpr auto kTick = 1ms;      // how long a call may hold its connection's reading
  constexpr auto kLinger = 200ms;  // ticking on after the last call before sleeping
  auto lastBusy = std::chrono::steady_clock::now();
  std::unique_lock lock(supervisorLock);
  while (!supervisorStop) {
    const auto now = std::chrono::steady_clock::now();
    if (inlineCalls.load() > 0) lastBusy = now;
    if (now - lastBusy > kLinger) {
      // A reader that enters a call after this store sees it and wakes us.
      supervisorSleeping = true;
      supervisorWake.wait(lock, [&] { return supervisorStop || inlineCalls.load() > 0; });
      supervisorSleeping = false;
      lastBusy = std::chrono::steady_clock::now();
      continue;
    }
    supervisorWake.wait_for(lock, kTick, [&] { return supervisorStop; });
    if (inlineCalls.load() == 0) continue;
    // supervisorLock is dropped for the scan so readers starting calls are not held up and
    // HandOff's Submit runs without it.
    lock.unlock();
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard guard(connectionsLock);
      open = connections;
    }
    // Only readers whose call began before now minus kTick are due.
    const auto late = std::chrono::steady_clock::now() - kTick;
    for (const auto& connection : open) {
      bool due;
      {
        std::lock_guard guard(connection->lock);
        due = connection->readerInCall && connection->readerCallStart < late;
      }
      if (due) HandOff(connection);
    }
    lock.lock();
  }
}

// Starts a new ReadLoop on the pool with a new token; the old reader, still in its call, sees the
// token changed when the call ends and returns instead of reading. Does nothing when the reader
// has left its call or was already handed off.
void RpcServer::Impl::HandOff(const std::shared_ptr<Connection>& connection) {
  std::uint64_t token;
  {
    std::lock_guard lock(connection->lock);
    if (!connection->readerInCall) return;
    connection->readerInCall = false;
    token = ++connection->readerToken;
  }
  pool.Submit([this, connection, token] { ReadLoop(connection, token); });
}

// Runs on the acceptor thread; EINTR and ECONNABORTED are retried at once, shortages of
// descriptors or memory after 10 ms, and any other failure ends the loop.
void RpcServer::Impl::AcceptLoop(int fd) {
  while (true) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;  // the endpoint was shut down
    }
    Admit(client);
  }
}

// Each early return drops the only shared_ptr, whose destructor closes the socket; a refusal first
// sends a best-effort, non-blocking bind acknowledgement so the client's Bind reports the reason.
void RpcServer::Impl::Admit(int fd) {
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  const auto refuse = [&](DWORD status) {
    const std::string ack = EncodeMessage(MessageType::kBindAck, 0, status);
    ::send(fd, ack.data(), ack.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    refuse(ERROR_ACCESS_DENIED);
    return;
  }
  connection->pid = peer.pid;
  connection->uid = peer.uid;
  connection->gid = peer.gid;
  bool allowed = true;
  {
    std::lock_guard lock(setupLock);
    if (hasDescriptor) {
      // Checked with the peer's uid and gid from SO_PEERCRED; with no endpoint descriptor every
      // local peer is admitted.
      allowed = AccessCheck(descriptor, TokenForPeer(peer.uid, peer.gid), kRpcConnectAccess);
    }
  }
  if (!allowed) {
    refuse(ERROR_ACCESS_DENIED);
    return;
  }
  // A peer that stops reading cannot hold a sending thread longer than a message's time limit.
  timeval sendLimit{options.messageTimeoutMs / 1000, (options.messageTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  {
    std::lock_guard lock(connectionsLock);
    // After Shutdown's snapshot no connection may be added, since nothing would close it.
    if (stopping) return;
    if (connections.size() >= options.maxConnections) {
      refuse(RPC_S_SERVER_TOO_BUSY);
      return;
    }
    connections.push_back(connection);
  }
  // The first reader gets token 0, the connection's initial readerToken.
  pool.Submit([this, connection] { ReadLoop(connection, 0); });
}

// Reads until the peer fails, breaks the protocol or its token is taken: one bind before anything
// else, requests run inline, and callback answers matched by call id.
void RpcServer::Impl::ReadLoop(const std::shared_ptr<Connection>& connection, std::uint64_t token) {
  MessageHeader header;
  std::string body;
  while (true) {
    bool bound;
    {
      std::lock_guard lock(connection->lock);
      bound = connection->bound != nullptr;
    }
    // Before binding, the wait is limited by bindTimeoutMs, so a peer that connects and never
    // binds is dropped.
    const DWORD status = ReadMessage(connection->fd, bound ? -1 : options.bindTimeoutMs,
                                     options.messageTimeoutMs, header, body);
    if (status != RPC_S_OK) break;
    // A second bind on a bound connection falls through to the final break and closes it.
    if (header.type == MessageType::kBind && !bound) {
      if (!HandleBind(*connection, header.callId, body)) break;
      continue;
    }
    if (!bound) break;
    if (header.type == MessageType::kRequest) {
      {
        std::lock_guard lock(connection->lock);
        if (connection->calls.contains(header.callId)) break;  // two calls with one id
        // Registered before RunCall so a duplicate id sent while this call runs is caught; RunCall
        // then points it at its PendingCall.
        connection->calls.emplace(header.callId, nullptr);
        connection->readerInCall = true;
        connection->readerCallStart = std::chrono::steady_clock::now();
      }
      // Only the step from 0 to 1 can find the supervisor asleep; notifying under supervisorLock
      // keeps the wake from slipping in between its check and its wait.
      if (inlineCalls.fetch_add(1) == 0 && supervisorSleeping.load()) {
        std::lock_guard lock(supervisorLock);
        supervisorWake.notify_one();
      }
      RunCall(connection, header, body);
      --inlineCalls;
      {
        std::lock_guard lock(connection->lock);
        if (connection->readerToken != token) return;  // another thread reads now
        connection->readerInCall = false;
      }
      continue;
    }
    if (header.type == MessageType::kCallbackResponse ||
        header.type == MessageType::kCallbackFault) {
      std::lock_guard lock(connection->lock);
      const auto it = connection->calls.find(header.callId);
      // An answer nobody waits for any more (its wait ran out) is dropped.
      if (it != connection->calls.end() && it->second && it->second->awaiting) {
        it->second->replied = true;
        // A fault carrying status 0 still counts as a failure.
        it->second->status = header.type == MessageType::kCallbackResponse ? RPC_S_OK
                             : header.word != RPC_S_OK                     ? header.word
                                                                           : RPC_S_CALL_FAILED;
        connection->changed.notify_all();
      }
      continue;
    }
    break;  // anything else from a client breaks the protocol
  }
  // Every exit but a hand-off closes the connection, which runs its handles down.
  CloseConnection(connection);
}

// Picks the first registered interface with the same UUID and major version whose minor version is
// at least the client's: ours 1.2 serves a client asking for 1.1 but not 1.3. Returns false,
// closing the connection, when the acknowledgement cannot be sent or the bind failed.
bool RpcServer::Impl::HandleBind(Connection& connection, std::uint32_t callId,
                                 const std::string& body) {
  RpcInterfaceId id;
  DWORD status =
      DecodeBind(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), id);
  RegisteredInterface* found = nullptr;
  if (status == RPC_S_OK) {
    std::lock_guard lock(setupLock);
    status = RPC_S_UNKNOWN_IF;
    for (const auto& interface : interfaces) {
      const RpcInterfaceId& own = interface->served.description.id;
      // Same UUID and major version; the client's minor version may not be newer than ours.
      if (own.uuid != id.uuid || own.majorVersion != id.majorVersion ||
          own.minorVersion < id.minorVersion) {
        continue;
      }
      // A non-autolisten interface binds only while Listen is active; a binding made earlier keeps
      // working after listening stops.
      if (!(interface->flags & RPC_IF_AUTOLISTEN) && !listening) {
        status = RPC_S_SERVER_UNAVAILABLE;
      } else if (interface->hasDescriptor &&
                 !AccessCheck(interface->descriptor, TokenForPeer(connection.uid, connection.gid),
                              kRpcConnectAccess)) {
        status = ERROR_ACCESS_DENIED;
      } else {
        status = RPC_S_OK;
        found = interface.get();
      }
      break;
    }
  }
  if (found) {
    std::lock_guard lock(connection.lock);
    // Set under the connection lock, which ReadLoop holds when it reads `bound`.
    connection.bound = found;
  }
  return connection.Send(EncodeMessage(MessageType::kBindAck, callId, status)) &&
         status == RPC_S_OK;
}

// Runs one request on the calling thread: decode, check [in] handles, apply the call limits, run
// the routine, then turn [out] handles into table entries and send the response or fault. Callback
// answers reach `pending` through connection->calls until the entry is erased.
void RpcServer::Impl::RunCall(const std::shared_ptr<Connection>& connection,
                              const MessageHeader& header, const std::string& body) {
  RegisteredInterface& interface = *connection->bound;
  const RpcInterfaceDescription& description = interface.served.description;
  PendingCall pending;
  {
    std::lock_guard lock(connection->lock);
    connection->calls[header.callId] = &pending;
  }
  ServerCall call(options, *connection, interface, header.callId, pending,
                  [this, connection] { HandOff(connection); });
  DWORD status = DecodeRequest(
      header.word, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
      description, call.wire);
  // The signature is looked up only once DecodeRequest has accepted the procedure number.
  const ProcedureSignature* signature =
      status == RPC_S_OK ? &description.procedures[header.word] : nullptr;

  // The [in] handles must be open handles of this client.
  std::vector<std::shared_ptr<void>> before;
  if (status == RPC_S_OK) {
    call.contexts.resize(signature->params.size());
    std::lock_guard lock(contextsLock);
    for (std::size_t i = 0; i < signature->params.size() && status == RPC_S_OK; ++i) {
      const ParamKind kind = signature->params[i];
      if (kind != ParamKind::kInContext && kind != ParamKind::kInOutContext) continue;
      // A null [in] handle reaches the routine as a null value, with no lookup.
      if (call.wire[i].context.IsNull()) continue;
      const auto it = contexts.find(call.wire[i].context.uuid);
      // A handle of another connection or interface is refused like an unknown one, and checking
      // stops at the first one.
      if (it == contexts.end() || it->second.owner != connection.get() ||
          it->second.interface != &interface) {
        status = RPC_X_SS_CONTEXT_MISMATCH;
      } else {
        call.contexts[i] = it->second.value;
      }
    }
    // Kept to tell whether the routine replaced an [in, out] handle's value.
    before = call.contexts;
  }

  bool counted = false;
  if (status == RPC_S_OK) {
    // 0 means Listen has not set a limit yet.
    const unsigned serverLimit = [&] {
      std::lock_guard lock(setupLock);
      return serverMaxCalls;
    }();
    // Both counters are raised before the test and lowered after, rejected or not: with maxCalls 2
    // and two calls running, a third sees 3, gets RPC_S_SERVER_TOO_BUSY and puts the count back to
    // 2.
    const unsigned onInterface = ++interface.activeCalls;
    const unsigned onServer = ++serverCalls;
    counted = true;
    if (onInterface > interface.maxCalls || (serverLimit != 0 && onServer > serverLimit)) {
      status = RPC_S_SERVER_TOO_BUSY;
    }
  }
  if (status == RPC_S_OK) status = interface.served.routines[header.word](call);
  if (counted) {
    --interface.activeCalls;
    --serverCalls;
  }

  std::string reply;
  std::vector<std::shared_ptr<void>> orphans;  // opened after the client had gone
  if (status == RPC_S_OK) {
    // contextsLock is held while `closed` is read and entries are added; CloseConnection sets
    // `closed` before collecting under contextsLock, so each handle opened here is either
    // collected by it or, once closed, run down below as an orphan.
    std::lock_guard lock(contextsLock);
    bool closed;
    {
      std::lock_guard connectionLock(connection->lock);
      closed = connection->closed;
    }
    for (std::size_t i = 0; i < signature->params.size(); ++i) {
      const ParamKind kind = signature->params[i];
      if (kind != ParamKind::kOutContext && kind != ParamKind::kInOutContext) continue;
      ContextHandleWire& wire = call.wire[i].context;
      const std::shared_ptr<void>& value = call.contexts[i];
      // An [in, out] handle the client sent open: a reset value closes it, a new value replaces
      // the stored one, and an entry that vanished meanwhile goes back null with its value run
      // down.
      if (kind == ParamKind::kInOutContext && !wire.IsNull()) {
        const auto it = contexts.find(wire.uuid);
        if (!value) {
          if (it != contexts.end() && it->second.owner == connection.get()) contexts.erase(it);
          wire = ContextHandleWire{};
        } else if (value != before[i] && it != contexts.end()) {
          it->second.value = value;
        } else if (it == contexts.end()) {
          wire = ContextHandleWire{};  // closed or run down while this call ran
          orphans.push_back(value);
        }
        continue;
      }
      // [out] handles, and [in, out] ones sent null, get a new UUID when the routine set a value;
      // otherwise they go back null.
      wire = ContextHandleWire{};
      if (!value) continue;
      if (closed) {
        orphans.push_back(value);
        continue;
      }
      wire.uuid = NewContextUuid();
      contexts.emplace(wire.uuid, ContextEntry{value, connection.get(), &interface});
    }
    reply = EncodeMessage(MessageType::kResponse, header.callId, 0,
                          EncodeStub(*signature, false, call.wire));
  } else {
    // A fault carries only the status; the handle block above is skipped, so no handle is opened
    // or closed.
    reply = EncodeMessage(MessageType::kFault, header.callId, status);
  }
  {
    std::lock_guard lock(connection->lock);
    connection->calls.erase(header.callId);
  }
  // The call lets go of its handles' values before the client learns that it ended, so a closed
  // handle's value is gone by then.
  call.contexts.clear();
  before.clear();
  // A failed send means the peer is gone or stuck past SO_SNDTIMEO; closing runs its handles down.
  if (!connection->Send(reply)) CloseConnection(connection);
  // Orphans are run down last, outside every lock, after the client has its answer.
  for (std::shared_ptr<void>& orphan : orphans) {
    if (interface.served.rundown) interface.served.rundown(std::move(orphan));
  }
}

// Only the first caller runs the rundowns; later callers, such as the reader exiting after a
// failed send closed the connection, return at once.
void RpcServer::Impl::CloseConnection(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(connection->lock);
    if (connection->closed) return;
    connection->closed = true;
    // Wakes any procedure waiting in CallBack, which then returns RPC_S_CALL_FAILED.
    connection->changed.notify_all();
  }
  ::shutdown(connection->fd, SHUT_RDWR);
  std::vector<std::pair<RegisteredInterface*, std::shared_ptr<void>>> rundowns;
  {
    std::lock_guard lock(contextsLock);
    for (auto it = contexts.begin(); it != contexts.end();) {
      if (it->second.owner == connection.get()) {
        rundowns.emplace_back(it->second.interface, std::move(it->second.value));
        it = contexts.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Rundowns run on this thread, outside contextsLock.
  for (auto& [interface, value] : rundowns) {
    if (interface->served.rundown) interface->served.rundown(std::move(value));
  }
  std::lock_guard lock(connectionsLock);
  std::erase(connections, connection);
}

// Order matters: no new connections (acceptor joined), no more hand-offs (supervisor joined),
// every connection closed so reads fail and callbacks give up, then the pool waits for running
// calls.
void RpcServer::Impl::Shutdown() {
  std::thread acceptorThread;
  {
    std::lock_guard lock(setupLock);
    if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
    // Moved out under setupLock but joined outside it, since Admit takes setupLock.
    acceptorThread = std::move(acceptor);
  }
  if (acceptorThread.joinable()) acceptorThread.join();
  {
    std::lock_guard lock(supervisorLock);
    supervisorStop = true;
    supervisorWake.notify_all();
  }
  std::thread supervisorThread;
  {
    std::lock_guard lock(setupLock);
    supervisorThread = std::move(supervisor);
  }
  if (supervisorThread.joinable()) supervisorThread.join();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(connectionsLock);
    stopping = true;
    open = connections;
  }
  for (const auto& connection : open) CloseConnection(connection);
  // Waits for running procedures and joins every pool thread.
  pool.Stop();
  std::lock_guard lock(setupLock);
  if (listenFd >= 0) {
    ::close(listenFd);
    ::unlink(socketPath.c_str());
    listenFd = -1;
  }
  // Releases a blocked Listen or WaitServerListen.
  listening = false;
  listenChanged.notify_all();
}

RpcServer::RpcServer(RpcServerOptions options) : _impl(std::make_unique<Impl>(options)) {}

RpcServer::~RpcServer() { _impl->Shutdown(); }

DWORD RpcServer::UseProtseqEp(std::string_view protseq, unsigned maxCalls,
                              std::string_view endpoint, const SecurityDescriptor* descriptor) {
  if (protseq != "ncalrpc") return RPC_S_PROTSEQ_NOT_SUPPORTED;
  if (!IsValidEndpointName(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::lock_guard lock(_impl->setupLock);
  if (_impl->listenFd >= 0) return RPC_S_DUPLICATE_ENDPOINT;
  const std::string path = EndpointPath(endpoint);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  std::error_code ignored;
  // Errors here are left for bind to report.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_OUT_OF_RESOURCES;
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const int bound = ::bind(fd, raw, sizeof address);
  if (bound != 0 && errno == EADDRINUSE) {
    // A socket file is left: in use by a live server, or stale from one that ended.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Live means something accepts connections on the path; a refused connect means the file is
    // stale and is replaced.
    const bool live = probe >= 0 && ::connect(probe, raw, sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      ::close(fd);
      return RPC_S_DUPLICATE_ENDPOINT;
    }
    ::unlink(path.c_str());
    if (::bind(fd, raw, sizeof address) != 0) {
      ::close(fd);
      return RPC_S_CANT_CREATE_ENDPOINT;
    }
  } else if (bound != 0) {
    ::close(fd);
    return RPC_S_CANT_CREATE_ENDPOINT;
  }
  // Without a descriptor the socket file is readable and writable by everyone.
  const unsigned mode = descriptor ? SocketModeFor(*descriptor) : 0666;
  // maxCalls becomes the listen backlog, at least 1.
  if (::chmod(path.c_str(), mode) != 0 ||
      ::listen(fd, static_cast<int>(std::max(maxCalls, 1u))) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return RPC_S_CANT_CREATE_ENDPOINT;
  }
  _impl->endpoint = endpoint;
  _impl->socketPath = path;
  _impl->listenFd = fd;
  _impl->hasDescriptor = descriptor != nullptr;
  if (descriptor) _impl->descriptor = *descriptor;
  // Service starts here only when an interface is registered and either every one is autolisten or
  // Listen is active; otherwise RegisterIf or Listen starts it later.
  if (!_impl->interfaces.empty() && (_impl->autolistenOnly || _impl->listening)) {
    _impl->StartServingLocked();
  }
  return RPC_S_OK;
}

DWORD RpcServer::RegisterIf(const RpcServerInterface& served, unsigned flags, unsigned maxCalls,
                            const SecurityDescriptor* descriptor) {
  const RpcInterfaceDescription& description = served.description;
  if (served.routines.size() != description.procedures.size()) return ERROR_INVALID_PARAMETER;
  for (const auto& routine : served.routines) {
    if (!routine) return ERROR_INVALID_PARAMETER;
  }
  // Procedures and callbacks alike may have at most kMaxParams parameters.
  for (const auto& signatures : {description.procedures, description.callbacks}) {
    for (const ProcedureSignature& signature : signatures) {
      if (signature.params.size() > kMaxParams) return ERROR_INVALID_PARAMETER;
    }
  }
  for (const ProcedureSignature& callback : description.callbacks) {
    for (ParamKind kind : callback.params) {
      if (kind != ParamKind::kInInt64) return ERROR_INVALID_PARAMETER;
    }
  }
  std::lock_guard lock(_impl->setupLock);
  for (const auto& interface : _impl->interfaces) {
    // The minor version is not compared, so 1.0 and 1.1 of one UUID cannot both be registered.
    if (interface->served.description.id.uuid == description.id.uuid &&
        interface->served.description.id.majorVersion == description.id.majorVersion) {
      return RPC_S_ALREADY_REGISTERED;
    }
  }
  auto interface = std::make_unique<RegisteredInterface>();
  interface->served = served;
  interface->flags = flags;
  // 0 takes the default of 1234.
  interface->maxCalls = maxCalls == 0 ? RPC_C_LISTEN_MAX_CALLS_DEFAULT : maxCalls;
  interface->hasDescriptor = descriptor != nullptr;
  if (descriptor) interface->descriptor = *descriptor;
  _impl->interfaces.push_back(std::move(interface));
  // One non-autolisten interface keeps UseProtseqEp from starting service before Listen.
  if (!(flags & RPC_IF_AUTOLISTEN)) _impl->autolistenOnly = false;
  // StartServingLocked does nothing before UseProtseqEp, which then starts service itself.
  if ((flags & RPC_IF_AUTOLISTEN) || _impl->listening) _impl->StartServingLocked();
  return RPC_S_OK;
}

DWORD RpcServer::InqBindings(std::vector<std::string>& bindings) const {
  std::lock_guard lock(_impl->setupLock);
  if (_impl->listenFd < 0) return RPC_S_NO_BINDINGS;
  // Exactly one binding, built from the endpoint name.
  bindings = {"ncalrpc:[" + _impl->endpoint + "]"};
  return RPC_S_OK;
}

DWORD RpcServer::EpRegister(const RpcInterfaceId& id, const std::vector<std::string>& bindings) {
  std::lock_guard lock(_impl->setupLock);
  if (bindings.empty()) return RPC_S_NO_BINDINGS;
  for (const std::string& binding : bindings) {
    // Every binding must be this server's own string; an empty list was refused above.
    if (binding != "ncalrpc:[" + _impl->endpoint + "]") return RPC_S_INVALID_BINDING;
  }
  for (const auto& interface : _impl->interfaces) {
    const RpcInterfaceId& own = interface->served.description.id;
    if (own.uuid == id.uuid && own.majorVersion == id.majorVersion) return RPC_S_OK;
  }
  return RPC_S_UNKNOWN_IF;
}

// minThreads is ignored, as the pool grows with demand. StopListening only makes this return and
// stops new binds to non-autolisten interfaces; accepting and existing connections go on.
DWORD RpcServer::Listen(unsigned /*minThreads*/, unsigned maxCalls, bool dontWait) {
  std::unique_lock lock(_impl->setupLock);
  if (_impl->listening) return RPC_S_ALREADY_LISTENING;
  if (_impl->listenFd < 0) return RPC_S_NO_PROTSEQS_REGISTERED;
  _impl->listening = true;
  // This server-wide limit stays in force after StopListening.
  _impl->serverMaxCalls = maxCalls == 0 ? RPC_C_LISTEN_MAX_CALLS_DEFAULT : maxCalls;
  _impl->StartServingLocked();
  if (dontWait) return RPC_S_OK;
  _impl->listenChanged.wait(lock, [&] { return !_impl->listening; });
  return RPC_S_OK;
}

DWORD RpcServer::StopListening() {
  std::lock_guard lock(_impl->setupLock);
  if (!_impl->listening) return RPC_S_NOT_LISTENING;
  _impl->listening = false;
  _impl->listenChanged.notify_all();
  return RPC_S_OK;
}

// Waits like a blocking Listen, for one started with dontWait.
DWORD RpcServer::WaitServerListen() {
  std::unique_lock lock(_impl->setupLock);
  if (!_impl->listening) return RPC_S_NOT_LISTENING;
  _impl->listenChanged.wait(lock, [&] { return !_impl->listening; });
  return RPC_S_OK;
}

std::size_t RpcServer::OpenContextCount() const {
  std::lock_guard lock(_impl->contextsLock);
  return _impl->contexts.size();
}

std::size_t RpcServer::ConnectionCount() const {
  std::lock_guard lock(_impl->connectionsLock);
  return _impl->connections.size();
}

std::size_t RpcServer::ThreadCount() const { return _impl->pool.ThreadCount(); }

}  // namespace corvane::platform::rpc
