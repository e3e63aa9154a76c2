// The client side of the session interface, as the front-end app uses it: a binding to the
// endpoint, the six procedures with typed parameters, and the progress callback. Calls may be
// made from several threads at once (a monitoring call stays in progress while others run).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/errors.h"
#include "platform/rpc/rpc_client.h"
#include "platform/rpc/rpc_wire.h"
#include "rpc/rpc_interface.h"

namespace corvane {

using SessionHandle = platform::rpc::ContextHandleWire;

class RpcSessionClient {
 public:
  // Receives every ReportProgress, on the thread whose StartDownloadMonitering is in progress. A
  // status other than RPC_S_OK fails the callback, which ends the monitoring call with it.
  using ProgressRoutine = std::function<platform::DWORD(
      std::int64_t status, std::int64_t percentage, std::int64_t clientCookie)>;

  // Binds to the interface on `endpoint`; the run time's statuses (RPC_S_SERVER_UNAVAILABLE,
  // ERROR_ACCESS_DENIED, ...) as RpcClientBinding::Bind gives them.
  static platform::DWORD Connect(std::unique_ptr<RpcSessionClient>& client,
                                 ProgressRoutine progress,
                                 std::string_view endpoint = kRpcEndpointName,
                                 platform::rpc::RpcClientOptions options = {});

  // Each returns the call's status: RPC_S_OK, the fault it ended with, or RPC_S_CALL_FAILED when
  // the connection broke.
  platform::DWORD OpenSession(SessionHandle& handle);
  // Sets `handle` to null when the server closed it.
  platform::DWORD CloseSession(SessionHandle& handle);
  platform::DWORD InstallService(const SessionHandle& handle, std::int64_t serviceId,
                                 std::int64_t& result, std::int64_t reserved = 0);
  platform::DWORD IsServiceInstalled(const SessionHandle& handle, std::int64_t& result,
                                     std::int64_t serviceId);
  // Stays in the call, receiving ReportProgress, until monitoring is stopped.
  platform::DWORD StartDownloadMonitering(const SessionHandle& handle, std::int64_t clientCookie);
  platform::DWORD StopDownloadMonitering(const SessionHandle& handle);

  // Breaks the connection as a dying process would; calls in progress end with
  // RPC_S_CALL_FAILED.
  void Abort();

 private:
  explicit RpcSessionClient(std::unique_ptr<platform::rpc::RpcClientBinding> binding);
  std::unique_ptr<platform::rpc::RpcClientBinding> _binding;
};

}  // namespace corvane
