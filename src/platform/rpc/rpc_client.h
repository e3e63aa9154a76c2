// The client side of the local RPC run time: a binding to one interface on an endpoint, calls by
// procedure number from any number of threads at once, and the client's callback routines, which
// run on the thread whose call the server calls back during.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/rpc/rpc_wire.h"

namespace corvane::platform::rpc {

// A callback routine: receives the callback's [in] integers; a status other than RPC_S_OK is the
// callback's failure, which the server procedure sees.
using CallbackRoutine = std::function<DWORD(const std::vector<std::int64_t>& args)>;

struct RpcClientOptions {
  int messageTimeoutMs = 10000;  // a server that stops in the middle of a message
  int bindTimeoutMs = 10000;     // waiting for the server to accept the binding
};

class RpcClientBinding {
 public:
  // Connects to `endpoint` (a name under the root, see EndpointPath) and binds the interface.
  // RPC_S_SERVER_UNAVAILABLE when nothing serves the endpoint, ERROR_ACCESS_DENIED when its
  // security descriptor refuses this process, RPC_S_UNKNOWN_IF when the interface is not served,
  // RPC_S_INVALID_ENDPOINT_FORMAT for a bad name. `callbacks` are by callback number.
  static DWORD Bind(std::string_view endpoint, const RpcInterfaceDescription& description,
                    std::vector<CallbackRoutine> callbacks,
                    std::unique_ptr<RpcClientBinding>& binding, RpcClientOptions options = {});

  // Closes the connection; the server then runs down this binding's open context handles. No
  // call may be in progress.
  ~RpcClientBinding();
  RpcClientBinding(const RpcClientBinding&) = delete;
  RpcClientBinding& operator=(const RpcClientBinding&) = delete;

  // Calls procedure `number`. `args` has one value per parameter of the procedure: [in] values
  // are sent, [out] values are filled in (context handles in their wire form). Returns RPC_S_OK,
  // the fault the call ended with (the procedure's status, RPC_X_SS_IN_NULL_CONTEXT, ...), or
  // RPC_S_CALL_FAILED when the connection broke. Waits for as long as the procedure runs.
  DWORD Call(std::uint32_t number, std::vector<WireValue>& args);

  // Breaks the connection as a dying process would, without waiting for calls in progress;
  // they end with RPC_S_CALL_FAILED.
  void Abort();

 private:
  struct Impl;
  explicit RpcClientBinding(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
};

}  // namespace corvane::platform::rpc
