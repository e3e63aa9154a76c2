// The interface's server procedures: sessions that each own an installer, the check and the
// installation, the progress callback loop and its stop, and the rundown of a session whose
// client has gone. Procedures run on the RPC run time's worker threads; calls on one session may
// run at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/rpc/rpc_server.h"
#include "rpc/rpc_installer.h"

namespace corvane {

// Where the procedures write their console lines: one call per line, without the line end.
using RpcConsole = std::function<void(const std::string& line)>;

struct RpcSessionSettings {
  // Makes each session's installer; empty: the real ServiceInstaller on the system clock.
  std::function<std::unique_ptr<RpcInstaller>()> makeInstaller;
  // The monitoring loop's one-second pauses; null: the system clock.
  platform::Clock* clock = nullptr;
  // Empty: standard output, each line followed by a line end and a flush.
  RpcConsole console;
};

// What a SessionHandle holds. The record is shared: the handle holds it while the session is
// open, and every call on the session holds it while it runs, so a close or rundown that comes
// while another call still uses the installer frees the installer when that call ends.
struct SessionRecord {
  std::unique_ptr<RpcInstaller> installer;
};

class SessionProcedures {
 public:
  explicit SessionProcedures(RpcSessionSettings settings);

  // The interface with its six procedures and the rundown, for RpcServer::RegisterIf. The
  // routines refer to this object, which must outlive the server that serves them.
  platform::rpc::RpcServerInterface Interface();

  platform::DWORD OpenSession(platform::rpc::RpcServerCall& call);
  platform::DWORD CloseSession(platform::rpc::RpcServerCall& call);
  platform::DWORD InstallService(platform::rpc::RpcServerCall& call);
  platform::DWORD IsServiceInstalled(platform::rpc::RpcServerCall& call);
  platform::DWORD StartDownloadMonitering(platform::rpc::RpcServerCall& call);
  platform::DWORD StopDownloadMonitering(platform::rpc::RpcServerCall& call);
  void SessionRundown(std::shared_ptr<void> context);

 private:
  // Writes one console line whole, even when calls write at the same time.
  void Console(const std::string& line);
  platform::DWORD Guarded(
      platform::rpc::RpcServerCall& call,
      platform::DWORD (SessionProcedures::*procedure)(platform::rpc::RpcServerCall&));

  RpcSessionSettings _settings;
  platform::Clock& _clock;
  std::mutex _consoleLock;
};

}  // namespace corvane
