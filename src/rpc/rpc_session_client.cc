/*
 * Typed client stubs for the session interface. Connect binds to the endpoint with the shared
 * description and wraps the progress routine as callback 0. Each method then places its arguments
 * in a WireValue vector at the slot positions of that procedure's parameter list and calls through
 * the one binding. Out-parameters are copied back only when the call returns RPC_S_OK. The handle
 * filled in by OpenSession is passed to every later call.
 */
#include "rpc/rpc_session_client.h"

#include <vector>

namespace corvane {

using platform::DWORD;
using platform::rpc::WireValue;

RpcSessionClient::RpcSessionClient(std::unique_ptr<platform::rpc::RpcClientBinding> binding)
    : _binding(std::move(binding)) {}

// On a failed bind, `client` is left as it was and the bind status is returned.
DWORD RpcSessionClient::Connect(std::unique_ptr<RpcSessionClient>& client, ProgressRoutine progress,
                                std::string_view endpoint,
                                platform::rpc::RpcClientOptions options) {
  std::vector<platform::rpc::CallbackRoutine> callbacks = {
      [progress = std::move(progress)](const std::vector<std::int64_t>& args) -> DWORD {
        // An empty routine, or a callback that does not carry exactly three integers, counts as
        // success. The monitoring call on the server therefore keeps looping.
        if (!progress || args.size() != 3) return platform::RPC_S_OK;
        return progress(args[0], args[1], args[2]);
      }};
  std::unique_ptr<platform::rpc::RpcClientBinding> binding;
  const DWORD status = platform::rpc::RpcClientBinding::Bind(
      endpoint, SessionInterfaceDescription(), std::move(callbacks), binding, options);
  if (status != platform::RPC_S_OK) return status;
  // new is used rather than make_unique because the constructor is private.
  client.reset(new RpcSessionClient(std::move(binding)));
  return platform::RPC_S_OK;
}

DWORD RpcSessionClient::OpenSession(SessionHandle& handle) {
  // One slot, for OpenSession's single out-context parameter.
  std::vector<WireValue> args(1);
  const DWORD status = _binding->Call(kOpenSession, args);
  if (status == platform::RPC_S_OK) handle = args[0].context;
  return status;
}

DWORD RpcSessionClient::CloseSession(SessionHandle& handle) {
  std::vector<WireValue> args(1);
  args[0].context = handle;
  const DWORD status = _binding->Call(kCloseSession, args);
  // On failure `handle` keeps its previous value.
  if (status == platform::RPC_S_OK) handle = args[0].context;
  return status;
}

DWORD RpcSessionClient::InstallService(const SessionHandle& handle, std::int64_t serviceId,
                                       std::int64_t& result, std::int64_t reserved) {
  // The slot order follows kInstallService: context, id, result, reserved. Slot 2 is the out
  // result and is not set here.
  std::vector<WireValue> args(4);
  args[0].context = handle;
  args[1].integer = serviceId;
  args[3].integer = reserved;
  const DWORD status = _binding->Call(kInstallService, args);
  if (status == platform::RPC_S_OK) result = args[2].integer;
  return status;
}

DWORD RpcSessionClient::IsServiceInstalled(const SessionHandle& handle, std::int64_t& result,
                                           std::int64_t serviceId) {
  // In this procedure the result comes before the id, so the id goes into slot 2 and the result is
  // read back from slot 1.
  std::vector<WireValue> args(3);
  args[0].context = handle;
  args[2].integer = serviceId;
  const DWORD status = _binding->Call(kIsServiceInstalled, args);
  if (status == platform::RPC_S_OK) result = args[1].integer;
  return status;
}

DWORD RpcSessionClient::StartDownloadMonitering(const SessionHandle& handle,
                                                std::int64_t clientCookie) {
  std::vector<WireValue> args(2);
  args[0].context = handle;
  args[1].integer = clientCookie;
  // Blocks until the server's loop ends, so StopDownloadMonitering has to be called from another
  // thread on the same client.
  return _binding->Call(kStartDownloadMonitering, args);
}

DWORD RpcSessionClient::StopDownloadMonitering(const SessionHandle& handle) {
  std::vector<WireValue> args(1);
  args[0].context = handle;
  return _binding->Call(kStopDownloadMonitering, args);
}

void RpcSessionClient::Abort() { _binding->Abort(); }

}  // namespace corvane
