// What a session needs of its installer: the check, the installation, the progress pair, the
// monitoring flag and the log. Sessions get the real ServiceInstaller through MakeRpcInstaller;
// tests may give them an installer whose answers and progress they script.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace corvane {

class RpcInstaller {
 public:
  virtual ~RpcInstaller() = default;
  // 0 running, 1 started but not running, 1060 not installed, or a failure code.
  virtual std::int32_t IsServiceInstalled(int serviceId) = 0;
  // 0 when the service was installed; waits for the whole installation.
  virtual std::int32_t InstallService(int serviceId) = 0;
  // _progressStatus and _progress as they stand, read without a lock.
  virtual std::int64_t ProgressStatus() const = 0;
  virtual std::int64_t Progress() const = 0;
  // The installer's monitorStopRequested, written and read from any thread.
  virtual std::atomic<bool>& MonitorStopRequested() = 0;
  // One line in the installer log.
  virtual void WriteLogLine(const std::string& message) = 0;
};

// A new ServiceInstaller behind the interface. Null when it cannot be made.
std::unique_ptr<RpcInstaller> MakeRpcInstaller(platform::Clock& clock = platform::SystemClock());

}  // namespace corvane
