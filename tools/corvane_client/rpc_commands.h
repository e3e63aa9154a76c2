// corvane-client rpc: the front-end app's requests over the local RPC endpoint.
#pragma once

#include <cstdint>

namespace corvane::client {

struct RpcCommand {
  bool install = false;  // InstallService, else IsServiceInstalled
  std::int64_t serviceId = 0;
  bool json = false;
};

// Opens a session, asks or installs (following the installation by a monitoring call on a
// thread of its own), closes the session; returns the exit code.
int RunRpcCommand(const RpcCommand& command);

}  // namespace corvane::client
