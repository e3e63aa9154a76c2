// What the command server needs of the installer: the checks, the installation and its progress,
// and the log. The product passes the real ServiceInstaller through MakeChannelInstaller; tests
// may pass an installer whose progress they drive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace corvane {

struct ChannelProgress {
  std::int64_t status = 0;
  std::int64_t progress = 0;
};

class ChannelInstaller {
 public:
  virtual ~ChannelInstaller() = default;
  // 0 running, 1 started but not running, 1060 not installed, or a failure code.
  virtual std::int32_t IsServiceInstalled(int serviceId) = 0;
  // 0 when the service was installed; waits for the whole installation.
  virtual std::int32_t InstallService(int serviceId) = 0;
  virtual void ResetProgressStatus() = 0;
  // Writes the log line of a progress poll and returns the pair.
  virtual ChannelProgress GetProgressStatus() = 0;
  // The pair as it stands, without a log line.
  virtual ChannelProgress CurrentProgress() const = 0;
  // One line in the installer log.
  virtual void WriteLogLine(const std::string& message) = 0;
};

// The real ServiceInstaller behind the interface.
std::unique_ptr<ChannelInstaller> MakeChannelInstaller(
    platform::Clock& clock = platform::SystemClock());

// The name a progress message shows for a status value ("unknown" for any other value).
const char* ChannelProgressName(std::int64_t status);

}  // namespace corvane
