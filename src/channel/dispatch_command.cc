// LocalCommandServer::DispatchCommand: one request in, one reply out, on the requesting
// connection's thread.
#include <system_error>

#include "channel/local_command_server.h"

namespace corvane {
namespace {

using VelmoraValueSet::AEFValueSet;

int ServiceIdFor(const std::u16string& name) {
  if (name == u"CVN") return 0;
  if (name == u"ZLS") return 1;
  return -1;
}

}  // namespace

std::int32_t LocalCommandServer::DispatchCommand(std::unique_ptr<AEFValueSet> request,
                                                 std::int32_t id) {
  AEFValueSet reply;
  reply.SetString("Sender", _senderName);
  reply.SetString("Version", _version);
  const std::u16string command = request->GetString("Command");
  reply.SetString("Command", command);
  std::int32_t result = 1;

  const auto fail = [&](std::int32_t status) {
    reply.SetString("Result", u"Error");
    reply.SetInt64("ErrorCode", static_cast<std::int64_t>(status));  // sign-extended
    result = 0;
  };

  const int serviceId = ServiceIdFor(request->GetString("ServiceName"));
  if (command == u"IsExist") {
    const std::int32_t status =
        serviceId < 0 ? platform::E_NOTIMPL : _installer->IsServiceInstalled(serviceId);
    if (status == 0) {
      reply.SetString("Result", u"StartSuccess");
    } else if (status == 1) {
      reply.SetString("Result", u"StartFail");
    } else if (status == 1060) {
      reply.SetString("Result", u"NotExist");
    } else {
      fail(status);
    }
  } else if (command == u"Download") {
    std::int32_t status = platform::E_NOTIMPL;
    if (serviceId >= 0) {
      // This download's own progress stream, stopped and joined before the reply goes out, so
      // the reply is always the last frame of the download.
      ProgressRun run;
      std::thread progress;
      {
        std::lock_guard<std::mutex> hold(_progressLock);
        _progressConnection = id;
        _installer->ResetProgressStatus();
        try {
          progress = std::thread([this, id, &run] { ProgressThread(id, run); });
        } catch (const std::system_error&) {
          // No progress reports for this download; it runs all the same.
        }
      }
      status = _installer->InstallService(serviceId);
      {
        std::lock_guard<std::mutex> hold(run.lock);
        run.running = false;
      }
      run.stopped.notify_all();
      if (progress.joinable()) progress.join();
    }
    if (status == 0) {
      reply.SetString("Result", u"DownloadSuccess");
    } else {
      fail(status);
    }
  } else {
    reply.SetString("Result", u"Not Supported");
  }

  auto copy = std::make_unique<AEFValueSet>();
  copy->CopyFrom(reply);
  SendValueSet(id, std::move(copy));
  return result;
}

}  // namespace corvane
