#include "rpc_commands.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client_output.h"
#include "installer/service_installer.h"
#include "rpc/rpc_session_client.h"

namespace corvane::client {
namespace {

using platform::DWORD;

constexpr int kStopAttempts = 10;
constexpr auto kStopWait = std::chrono::milliseconds(1500);

// What the result of a procedure means, in the words the channel commands use.
std::string ResultWord(bool install, std::int64_t result) {
  if (install) return result == 0 ? "DownloadSuccess" : "Error";
  if (result == 0) return "StartSuccess";
  if (result == 1) return "StartFail";
  if (result == 1060) return "NotExist";
  return "Error";
}

int ConnectionFailure(const std::string& what, DWORD status) {
  std::fprintf(stderr, "corvane-client: %s: RPC status %lu\n", what.c_str(),
               static_cast<unsigned long>(status));
  return kExitConnection;
}

// Shows each change of the reported pair; the callbacks come every second whether or not
// anything changed.
class ProgressPrinter {
 public:
  ProgressPrinter(bool json, std::int64_t cookie)
      : _view{json, ::isatty(STDOUT_FILENO) == 1}, _cookie(cookie) {}

  DWORD Report(std::int64_t status, std::int64_t percentage, std::int64_t cookie) {
    std::lock_guard<std::mutex> hold(_lock);
    if (cookie != _cookie) return platform::RPC_S_OK;  // not one of our monitoring calls
    if (_shown && status == _status && percentage == _percentage) return platform::RPC_S_OK;
    _shown = true;
    _status = status;
    _percentage = percentage;
    const std::string name = ProgressStatusName(status);
    if (_view.json) {
      std::printf("{\"Progress\":%lld,\"Status\":%s}\n", static_cast<long long>(percentage),
                  JsonString(name).c_str());
      std::fflush(stdout);
    } else {
      DrawProgress(_view, name, percentage);
    }
    return platform::RPC_S_OK;
  }

  // Ends a bar drawn on a terminal.
  void Finish() {
    std::lock_guard<std::mutex> hold(_lock);
    if (_view.drawn) std::printf("\n");
  }

 private:
  std::mutex _lock;
  ProgressView _view;
  const std::int64_t _cookie;
  bool _shown = false;
  std::int64_t _status = 0;
  std::int64_t _percentage = 0;
};

}  // namespace

int RunRpcCommand(const RpcCommand& command) {
  const std::int64_t cookie = ::getpid();
  ProgressPrinter printer(command.json, cookie);
  std::unique_ptr<RpcSessionClient> client;
  DWORD status = RpcSessionClient::Connect(
      client, [&printer](std::int64_t state, std::int64_t percentage, std::int64_t from) {
        return printer.Report(state, percentage, from);
      });
  if (status != platform::RPC_S_OK) {
    return ConnectionFailure(std::string("cannot reach the RPC endpoint ") + kRpcEndpointName,
                             status);
  }
  SessionHandle session;
  status = client->OpenSession(session);
  if (status != platform::RPC_S_OK) return ConnectionFailure("OpenSession failed", status);

  const char* procedure = command.install ? "InstallService" : "IsServiceInstalled";
  std::int64_t result = 0;
  if (command.install) {
    // The monitoring call stays in the server until it is stopped, receiving the progress.
    std::promise<DWORD> monitorEnded;
    std::future<DWORD> monitorStatus = monitorEnded.get_future();
    std::thread monitor(
        [&] { monitorEnded.set_value(client->StartDownloadMonitering(session, cookie)); });
    status = client->InstallService(session, command.serviceId, result);
    // A monitoring call clears the stop flag when it begins, so a stop that reaches the server
    // before the call does (a quick installation) is forgotten: stop again until it ends. The
    // server sees a stop within a second.
    bool ended = false;
    for (int attempt = 0; attempt < kStopAttempts && !ended; ++attempt) {
      if (client->StopDownloadMonitering(session) != platform::RPC_S_OK) break;
      ended = monitorStatus.wait_for(kStopWait) == std::future_status::ready;
    }
    if (!ended) client->Abort();  // the server will run the session down
    monitor.join();
    printer.Finish();
  } else {
    status = client->IsServiceInstalled(session, result, command.serviceId);
  }
  if (status != platform::RPC_S_OK)
    return ConnectionFailure(std::string(procedure) + " failed", status);
  client->CloseSession(session);

  const std::string word = ResultWord(command.install, result);
  if (command.json) {
    std::printf("{\"Procedure\":\"%s\",\"Result\":%s,\"ReturnValue\":%lld,\"ServiceId\":%lld}\n",
                procedure, JsonString(word).c_str(), static_cast<long long>(result),
                static_cast<long long>(command.serviceId));
  } else if (word == "Error") {
    const auto value = static_cast<std::uint32_t>(result);
    const char* name = ErrorName(value);
    std::printf("%s %lld: Error 0x%08X%s%s%s\n", procedure,
                static_cast<long long>(command.serviceId), value, name ? " (" : "",
                name ? name : "", name ? ")" : "");
  } else {
    std::printf("%s %lld: %s\n", procedure, static_cast<long long>(command.serviceId),
                word.c_str());
  }
  if (word == "StartSuccess" || word == "DownloadSuccess") return kExitSuccess;
  if (word == "StartFail" || word == "NotExist") return kExitNotRunning;
  return kExitError;
}

}  // namespace corvane::client
