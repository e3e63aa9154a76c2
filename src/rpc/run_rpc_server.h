// RunRpcServer: opens the local endpoint "CVNRpcEndpoint" under a security descriptor that admits
// ordinary local processes (Everyone) and the front-end app's capability, registers the session
// interface on it and serves it on the calling thread until a stop is requested.
#pragma once

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/rpc/rpc_server.h"
#include "rpc/rpc_interface.h"
#include "rpc/session_procedures.h"

namespace corvane {

struct RpcServerSettings {
  std::string endpoint = kRpcEndpointName;
  std::string capabilityName = kRpcCapabilityName;
  RpcSessionSettings sessions;
  platform::rpc::RpcServerOptions runtime;
};

// Returns 0 after listening has ended, or the status of the first failing set-up step (the
// capability SID, the descriptor, the endpoint, the registration, the listening). Nothing is
// logged here. On return the endpoint is closed, open sessions are run down, and calls still
// running have ended (a monitoring call ends at its next callback, an installation when it is
// done).
platform::DWORD RunRpcServer();
platform::DWORD RunRpcServer(const RpcServerSettings& settings);

// Ends the listening of a running RunRpcServer within about 50 ms; it returns 0 once the calls
// in progress have ended. Safe to call from any thread and from a signal handler (it only sets a
// lock-free flag), e.g. console mode's SIGINT handler. A request made while no RunRpcServer
// listens is kept and ends the next one as soon as it listens, so a Ctrl-C during start-up is not
// lost. One request ends one RunRpcServer.
void RequestRpcServerStop();

// The bindings the last RunRpcServer serves ("ncalrpc:[CVNRpcEndpoint]"); kept for the rest of
// the process, as the platform keeps its binding vector.
std::vector<std::string> RpcBindingVector();

}  // namespace corvane
