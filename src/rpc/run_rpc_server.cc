#include "rpc/run_rpc_server.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/rpc/security_descriptor.h"

namespace corvane {

using platform::DWORD;
namespace rpc = platform::rpc;

namespace {

std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in signal handlers");

std::mutex g_bindingLock;
std::vector<std::string> g_bindingVector;

constexpr auto kStopPoll = std::chrono::milliseconds(50);

}  // namespace

void RequestRpcServerStop() { g_stopRequested.store(true); }

std::vector<std::string> RpcBindingVector() {
  std::lock_guard<std::mutex> hold(g_bindingLock);
  return g_bindingVector;
}

DWORD RunRpcServer() { return RunRpcServer(RpcServerSettings{}); }

DWORD RunRpcServer(const RpcServerSettings& settings) {
  // Declared before the server so that they outlive it: the SIDs and the list are released
  // after the server has stopped (in reverse order of declaration), and the procedures outlive
  // every call.
  std::vector<rpc::Sid> capabilityGroupSids;
  std::vector<rpc::Sid> capabilitySids;
  rpc::Sid everyone;
  rpc::Acl acl;
  rpc::SecurityDescriptor descriptor;
  SessionProcedures procedures(settings.sessions);

  // 1. The capability SID of the front-end app. The group SIDs are not used.
  DWORD status = rpc::DeriveCapabilitySidsFromName(settings.capabilityName, capabilityGroupSids,
                                                   capabilitySids);
  if (status != 0) return status;
  if (capabilitySids.size() != 1) return platform::ERROR_INVALID_PARAMETER;

  // 2. Everyone: the world authority with the one sub-authority SECURITY_WORLD_RID.
  everyone.authority = 1;
  everyone.subAuthorities = {0};

  // 3. Everyone first, then the capability, each with full access.
  std::vector<rpc::ExplicitAccess> entries(2);
  for (auto& entry : entries) {
    entry.permissions = rpc::GENERIC_ALL;
    entry.mode = rpc::SET_ACCESS;
    entry.inheritance = rpc::NO_INHERITANCE;
    entry.trustee.multipleTrusteeOperation = rpc::NO_MULTIPLE_TRUSTEE;
    entry.trustee.form = rpc::TRUSTEE_IS_SID;
  }
  entries[0].trustee.type = rpc::TRUSTEE_IS_WELL_KNOWN_GROUP;
  entries[0].trustee.sid = everyone;
  entries[1].trustee.type = rpc::TRUSTEE_IS_UNKNOWN;
  entries[1].trustee.sid = capabilitySids[0];
  status = rpc::SetEntriesInAcl(entries, nullptr, acl);
  if (status != 0) return status;

  // 4. An absolute descriptor with that DACL and nothing else.
  status = rpc::InitializeSecurityDescriptor(descriptor, rpc::SECURITY_DESCRIPTOR_REVISION);
  if (status == 0) status = rpc::SetSecurityDescriptorDacl(descriptor, true, &acl, false);
  if (status != 0) return status;

  rpc::RpcServer server(settings.runtime);
  // 5. The local endpoint.
  status = server.UseProtseqEp("ncalrpc", rpc::RPC_C_PROTSEQ_MAX_REQS_DEFAULT, settings.endpoint,
                               &descriptor);
  if (status != 0) return status;

  // 6. The interface, served from here on (calls may arrive before listening begins).
  const rpc::RpcServerInterface served = procedures.Interface();
  status = server.RegisterIf(served, rpc::RPC_IF_AUTOLISTEN | rpc::RPC_IF_ALLOW_LOCAL_ONLY,
                             rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, &descriptor);
  if (status != 0) return status;

  // 7 and 8. The bindings, recorded with the interface.
  std::vector<std::string> bindings;
  status = server.InqBindings(bindings);
  if (status != 0) return status;
  {
    std::lock_guard<std::mutex> hold(g_bindingLock);
    g_bindingVector = bindings;
  }
  status = server.EpRegister(served.description.id, bindings);
  if (status != 0) return status;

  // 9. Listen until a stop is requested. Listening is started without waiting so that this
  // thread can watch the stop flag, which a signal handler may set; the status is Listen's.
  status = server.Listen(1, rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, true);
  if (status == platform::RPC_S_ALREADY_LISTENING) return 0;
  if (status != 0) return status;
  while (!g_stopRequested.exchange(false)) std::this_thread::sleep_for(kStopPoll);
  server.StopListening();
  server.WaitServerListen();
  // 10. The server stops serving as it goes (endpoint closed, sessions run down, calls awaited),
  // then the descriptor, the ACL and the SIDs are released.
  return 0;
}

}  // namespace corvane
