// The server side of the local RPC run time: an endpoint (a Unix socket under the root) guarded
// by a security descriptor, interfaces registered by UUID and version with their procedures by
// number, context handles with a rundown routine, callbacks to the caller during a call, and a
// call limit. Procedures run on the run time's worker threads; calls on one context handle are
// not serialised.
//
// The steps mirror the platform's server set-up: UseProtseqEp, RegisterIf, InqBindings,
// EpRegister, Listen. One RpcServer serves one process; tests make several, one per endpoint.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/rpc/rpc_wire.h"
#include "platform/rpc/security_descriptor.h"

namespace corvane::platform::rpc {

inline constexpr unsigned RPC_IF_AUTOLISTEN = 0x0001;
inline constexpr unsigned RPC_IF_ALLOW_LOCAL_ONLY = 0x0020;
inline constexpr unsigned RPC_C_PROTSEQ_MAX_REQS_DEFAULT = 10;
inline constexpr unsigned RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;

// One call in progress, handed to the procedure. Valid for the duration of the procedure only;
// the procedure may hand it to no other thread.
class RpcServerCall {
 public:
  virtual ~RpcServerCall() = default;
  // The integer parameter at `param` (an [in] value, or the [out] value to send back).
  virtual std::int64_t& Int64(std::size_t param) = 0;
  // The context handle's value at `param`. For an [in] handle the value the handle was opened
  // with; the call keeps it alive while it runs, even when the handle is closed or run down
  // meanwhile. Set an [out] or [in, out] handle to open it; reset an [in, out] one to close it.
  virtual std::shared_ptr<void>& Context(std::size_t param) = 0;
  // Calls callback procedure `number` on the client that made this call, and waits for it.
  // RPC_S_OK, the client routine's failure status, or RPC_S_CALL_FAILED when the client has gone
  // or did not answer in time. A procedure turns a failure into its fault by returning it.
  virtual DWORD CallBack(std::uint32_t number, const std::vector<std::int64_t>& args) = 0;
  // The calling process, read with SO_PEERCRED when it connected.
  virtual pid_t PeerPid() const = 0;
  virtual uid_t PeerUid() const = 0;
};

// A server procedure: RPC_S_OK sends the [out] parameters back; any other value ends the call
// with that status as its fault (nothing else is sent, and no handle is opened or closed).
using ServerRoutine = std::function<DWORD(RpcServerCall& call)>;
// Runs once for each context handle still open when its client's connection goes away (the
// client closed its binding, exited or was killed), on a run-time thread.
using ContextRundown = std::function<void(std::shared_ptr<void> context)>;

struct RpcServerInterface {
  RpcInterfaceDescription description;
  std::vector<ServerRoutine> routines;  // one per procedure, by number
  ContextRundown rundown;               // may be empty when the interface has no context handles
};

struct RpcServerOptions {
  int messageTimeoutMs = 10000;   // a peer that stops in the middle of a message
  int bindTimeoutMs = 10000;      // a new connection that does not bind
  int callbackTimeoutMs = 60000;  // a client that does not answer a callback
  std::size_t maxConnections = 2048;
};

class RpcServer {
 public:
  explicit RpcServer(RpcServerOptions options = {});
  // Stops serving: the endpoint is closed, every connection is closed (its context handles run
  // down), running procedures are awaited and every thread is joined.
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Opens the endpoint: protocol sequence "ncalrpc" only (RPC_S_PROTSEQ_NOT_SUPPORTED), a valid
  // endpoint name (RPC_S_INVALID_ENDPOINT_FORMAT), not served by another live process
  // (RPC_S_DUPLICATE_ENDPOINT); `maxCalls` is the connection backlog. A null descriptor admits
  // every local peer. The descriptor is copied.
  DWORD UseProtseqEp(std::string_view protseq, unsigned maxCalls, std::string_view endpoint,
                     const SecurityDescriptor* descriptor);
  // Registers an interface: RPC_S_ALREADY_REGISTERED for the same UUID and major version twice,
  // ERROR_INVALID_PARAMETER when the routines do not match the procedures or a callback has
  // other than [in] integers. With RPC_IF_AUTOLISTEN the interface is served at once; otherwise
  // from Listen on. `maxCalls` bounds the calls running on it (beyond: RPC_S_SERVER_TOO_BUSY);
  // the descriptor, when given, is checked at bind time besides the endpoint's.
  DWORD RegisterIf(const RpcServerInterface& served, unsigned flags, unsigned maxCalls,
                   const SecurityDescriptor* descriptor);
  // The bindings the server can be reached on ("ncalrpc:[<endpoint>]"); RPC_S_NO_BINDINGS
  // before UseProtseqEp.
  DWORD InqBindings(std::vector<std::string>& bindings) const;
  // Records the interface with its bindings for clients; a local endpoint has a fixed name, so
  // this only checks that the interface is registered and the bindings are ours.
  DWORD EpRegister(const RpcInterfaceId& id, const std::vector<std::string>& bindings);
  // Serves until StopListening (or, with dontWait, returns at once). RPC_S_ALREADY_LISTENING
  // while another Listen is active, RPC_S_NO_PROTSEQS_REGISTERED without an endpoint. `maxCalls`
  // bounds the calls running on the whole server.
  DWORD Listen(unsigned minThreads, unsigned maxCalls, bool dontWait);
  // Ends listening: Listen (or WaitServerListen) returns. RPC_S_NOT_LISTENING when not listening.
  DWORD StopListening();
  DWORD WaitServerListen();

  // For tests and leak checks.
  std::size_t OpenContextCount() const;
  std::size_t ConnectionCount() const;
  std::size_t ThreadCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace corvane::platform::rpc
