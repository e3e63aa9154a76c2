/*
 * Adapts ServiceInstaller to the RpcInstaller interface so that each RPC session can own one
 * through MakeRpcInstaller. Every method forwards to the wrapped installer, and the progress pair
 * is read one field at a time from CurrentProgress.
 */
#include "rpc/rpc_installer.h"

#include "installer/service_installer.h"

namespace corvane {
namespace {

class ServiceInstallerForRpc : public RpcInstaller {
 public:
  explicit ServiceInstallerForRpc(platform::Clock& clock) : _installer(clock) {}

  std::int32_t IsServiceInstalled(int serviceId) override {
    return _installer.IsServiceInstalled(serviceId);
  }
  std::int32_t InstallService(int serviceId) override {
    return _installer.InstallService(serviceId);
  }
  // Each accessor calls CurrentProgress on its own, so a status and a progress read one after the
  // other come from two separate calls.
  std::int64_t ProgressStatus() const override { return _installer.CurrentProgress().status; }
  std::int64_t Progress() const override { return _installer.CurrentProgress().progress; }
  std::atomic<bool>& MonitorStopRequested() override { return _installer.monitorStopRequested; }
  // The message goes in as the argument of "%s", so a '%' inside it is printed as text rather than
  // read as a format.
  void WriteLogLine(const std::string& message) override { _installer.WriteLog("%s", message); }

 private:
  ServiceInstaller _installer;
};

}  // namespace

std::unique_ptr<RpcInstaller> MakeRpcInstaller(platform::Clock& clock) {
  // make_unique throws on a failed allocation instead of returning, so a pointer returned from
  // here is never null.
  return std::make_unique<ServiceInstallerForRpc>(clock);
}

}  // namespace corvane
