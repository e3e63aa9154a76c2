// LocalCommandServer::ProgressThread: while its download runs, reports the installer's state and
// percentage to the requesting connection whenever either changed since the last report.
#include "channel/local_command_server.h"

namespace corvane {

void LocalCommandServer::ProgressThread(std::int32_t id, ProgressRun& run) {
  ChannelProgress last{0, 0};
  std::unique_lock<std::mutex> hold(run.lock);
  while (run.running) {
    hold.unlock();
    VelmoraValueSet::AEFValueSet set;
    set.SetString("Sender", _senderName);
    set.SetString("Version", _version);
    _installer->GetProgressStatus();  // the poll's log line
    const ChannelProgress current = _installer->CurrentProgress();
    if (current.status != last.status || current.progress != last.progress) {
      set.SetString("Status", VelmoraValueSet::Utf8ToUtf16(ChannelProgressName(current.status)));
      set.SetInt64("Progress", current.progress);
      auto copy = std::make_unique<VelmoraValueSet::AEFValueSet>();
      copy->CopyFrom(set);
      SendValueSet(id, std::move(copy));
      last = current;
    }
    hold.lock();
    // Sleeps between polls, but wakes at once when the download ends.
    run.stopped.wait_for(hold, _options.progressInterval, [&run] { return !run.running; });
  }
}

}  // namespace corvane
