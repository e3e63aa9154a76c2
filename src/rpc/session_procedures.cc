#include "rpc/session_procedures.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <new>

#include "rpc/rpc_interface.h"

namespace corvane {

using platform::DWORD;
using platform::rpc::RpcServerCall;

namespace {

// Sessions answer with the platform's out-of-memory status when one cannot be made.
constexpr DWORD kRpcOutOfMemory = 14;  // RPC_S_OUT_OF_MEMORY

// The installer takes a 32-bit id; an id beyond that range is no service at all, and must not
// wrap onto one (2^32 would otherwise become 0).
int ServiceIdArgument(std::int64_t serviceId) {
  if (serviceId < std::numeric_limits<int>::min() || serviceId > std::numeric_limits<int>::max()) {
    return -1;
  }
  return static_cast<int>(serviceId);
}

SessionRecord* RecordOf(RpcServerCall& call) {
  return static_cast<SessionRecord*>(call.Context(0).get());
}

}  // namespace

SessionProcedures::SessionProcedures(RpcSessionSettings settings)
    : _settings(std::move(settings)),
      _clock(_settings.clock ? *_settings.clock : platform::SystemClock()) {
  if (!_settings.makeInstaller) {
    _settings.makeInstaller = [] { return MakeRpcInstaller(); };
  }
}

platform::rpc::RpcServerInterface SessionProcedures::Interface() {
  platform::rpc::RpcServerInterface served;
  served.description = SessionInterfaceDescription();
  const auto routine = [this](DWORD (SessionProcedures::*procedure)(RpcServerCall&)) {
    return [this, procedure](RpcServerCall& call) { return Guarded(call, procedure); };
  };
  served.routines = {
      routine(&SessionProcedures::OpenSession),
      routine(&SessionProcedures::CloseSession),
      routine(&SessionProcedures::InstallService),
      routine(&SessionProcedures::IsServiceInstalled),
      routine(&SessionProcedures::StartDownloadMonitering),
      routine(&SessionProcedures::StopDownloadMonitering),
  };
  served.rundown = [this](std::shared_ptr<void> context) {
    try {
      SessionRundown(std::move(context));
    } catch (const std::exception&) {
      // Only the console line can fail here; the record is released all the same.
    }
  };
  return served;
}

// No exception leaves a procedure: whatever escapes (an allocation, a console write) ends the
// call with the out-of-memory status instead of taking the worker thread down.
DWORD SessionProcedures::Guarded(RpcServerCall& call,
                                 DWORD (SessionProcedures::*procedure)(RpcServerCall&)) {
  try {
    return (this->*procedure)(call);
  } catch (const std::exception&) {
    return kRpcOutOfMemory;
  }
}

void SessionProcedures::Console(const std::string& line) {
  std::lock_guard<std::mutex> hold(_consoleLock);
  if (_settings.console) {
    _settings.console(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

DWORD SessionProcedures::OpenSession(RpcServerCall& call) {
  Console("opening rpc endpoint");
  std::shared_ptr<SessionRecord> record;
  try {
    record = std::make_shared<SessionRecord>();
    record->installer = _settings.makeInstaller();
  } catch (const std::bad_alloc&) {
    return kRpcOutOfMemory;
  }
  if (!record->installer) return kRpcOutOfMemory;
  call.Context(0) = std::move(record);
  return platform::RPC_S_OK;
}

DWORD SessionProcedures::CloseSession(RpcServerCall& call) {
  Console("closing rpc endpoint");
  // Clearing the handle closes it. The installer goes with the last reference to the record,
  // which is this call's unless another call of the session is still running.
  if (call.Context(0)) call.Context(0).reset();
  return platform::RPC_S_OK;
}

void SessionProcedures::SessionRundown(std::shared_ptr<void> context) {
  Console("client died");
  Console("closing rpc endpoint");
  context.reset();
}

DWORD SessionProcedures::InstallService(RpcServerCall& call) {
  const std::int64_t serviceId = call.Int64(1);
  Console("Start InstallService serviceID:" + std::to_string(serviceId));
  SessionRecord* record = RecordOf(call);
  if (!record) return platform::RPC_X_SS_CONTEXT_MISMATCH;
  // Sign-extended: 0x80070057 travels as -2147024809.
  call.Int64(2) =
      static_cast<std::int64_t>(record->installer->InstallService(ServiceIdArgument(serviceId)));
  Console("done InstallService");
  return platform::RPC_S_OK;
}

DWORD SessionProcedures::IsServiceInstalled(RpcServerCall& call) {
  const std::int64_t serviceId = call.Int64(2);
  Console("Start IsServiceInstalled serviceID:" + std::to_string(serviceId));
  SessionRecord* record = RecordOf(call);
  if (!record) return platform::RPC_X_SS_CONTEXT_MISMATCH;
  call.Int64(1) = static_cast<std::int64_t>(
      record->installer->IsServiceInstalled(ServiceIdArgument(serviceId)));
  Console("done IsServiceInstalled");
  return platform::RPC_S_OK;
}

DWORD SessionProcedures::StartDownloadMonitering(RpcServerCall& call) {
  Console("Start StartDownloadMonitering");
  SessionRecord* record = RecordOf(call);
  if (!record) return platform::RPC_X_SS_CONTEXT_MISMATCH;
  RpcInstaller& installer = *record->installer;
  const std::int64_t cookie = call.Int64(1);
  std::atomic<bool>& stopRequested = installer.MonitorStopRequested();
  stopRequested = false;
  installer.WriteLogLine("StartGetProgressgData");
  _clock.Sleep(1000);
  while (!stopRequested) {
    // A failed callback (the client has gone, or its routine failed) is this call's fault.
    const DWORD status =
        call.CallBack(kReportProgress, {installer.ProgressStatus(), installer.Progress(), cookie});
    if (status != platform::RPC_S_OK) return status;
    _clock.Sleep(1000);
  }
  installer.WriteLogLine("StartGetProgressgData end");
  Console("done StartDownloadMonitering");
  return platform::RPC_S_OK;
}

DWORD SessionProcedures::StopDownloadMonitering(RpcServerCall& call) {
  Console("Start StopDownloadMonitering");
  SessionRecord* record = RecordOf(call);
  if (!record) return platform::RPC_X_SS_CONTEXT_MISMATCH;
  record->installer->WriteLogLine("StopGetProgressgData");
  record->installer->MonitorStopRequested() = true;
  Console("done StopDownloadMonitering");
  return platform::RPC_S_OK;
}

}  // namespace corvane
