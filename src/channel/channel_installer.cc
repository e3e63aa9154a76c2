/*
 * Adapts ServiceInstaller to the ChannelInstaller interface the command server uses. Each call
 * forwards to one owned installer built on the given clock, and progress snapshots are copied into
 * ChannelProgress pairs. MakeChannelInstaller hands the adapter out behind the interface, and
 * ChannelProgressName forwards to ProgressStatusName.
 */
#include "channel/channel_installer.h"

#include "installer/service_installer.h"

namespace corvane {
namespace {

class ServiceInstallerForChannel : public ChannelInstaller {
 public:
  explicit ServiceInstallerForChannel(platform::Clock& clock) : _installer(clock) {}

  std::int32_t IsServiceInstalled(int serviceId) override {
    return _installer.IsServiceInstalled(serviceId);
  }
  std::int32_t InstallService(int serviceId) override {
    return _installer.InstallService(serviceId);
  }
  void ResetProgressStatus() override { _installer.ResetProgressStatus(); }
  ChannelProgress GetProgressStatus() override {
    const ProgressSnapshot snapshot = _installer.GetProgressStatus();
    return {snapshot.status, snapshot.progress};
  }
  ChannelProgress CurrentProgress() const override {
    const ProgressSnapshot snapshot = _installer.CurrentProgress();
    return {snapshot.status, snapshot.progress};
  }
  void WriteLogLine(const std::string& message) override { _installer.WriteLog("%s", message); }

 private:
  ServiceInstaller _installer;
};

}  // namespace

std::unique_ptr<ChannelInstaller> MakeChannelInstaller(platform::Clock& clock) {
  return std::make_unique<ServiceInstallerForChannel>(clock);
}

const char* ChannelProgressName(std::int64_t status) { return ProgressStatusName(status); }

}  // namespace corvane
