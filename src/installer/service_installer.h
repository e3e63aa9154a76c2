// ServiceInstaller: the worker object behind every check, start and installation of a companion
// service, and the top of the installation libraries: it implements the log the cloud and
// download code write to and the report a download makes, and it carries the progress state
// that the front ends report.
//
// Lock order: the process-wide installation lock, then _installLock, then g_WmiLock (the device's)
// or _collectLock, then _logLock (WriteLog takes no other lock, so it may be called with any of
// them held). The object's locks are re-entrant.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "download/download_report.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace pplx {
template <typename T>
class task;
}

namespace corvane {

using platform::DWORD;
using platform::HRESULT;

// The values of _progressStatus; readers show any other value as "unknown".
enum ProgressStatus : std::int64_t {
  BeforeDownload = 0,
  Downloading = 1,
  Unzipping = 2,
  ConfigDownloading = 3,
  Installing = 4,
  DeleteFiles = 5,
  Complete = 6,
};

// The name a progress reader shows for a status value.
const char* ProgressStatusName(std::int64_t status);

// The companion services, by the number callers name them with.
enum ServiceId : int {
  kServiceCvn = 0,  // "CorvaneService"
  kServiceZls = 1,  // "Zephra Live Service"
};

// The process-wide download working folder: the common application-data folder followed by
// "/Velmora/CORVANE Download Service". Set once per process by the first ServiceInstaller
// construction and never changed afterwards, so readers on any thread that use an installer see
// a settled value.
extern std::string g_DownloadRoot;

struct ProgressSnapshot {
  std::int64_t status;
  std::int64_t progress;
};

class ServiceInstaller : public DownloadReport {
 public:
  // Creates the download root (with "Uncompression") when it is missing. The clock serves every
  // wait of the object (service start and stop waits, the updater's pause, log retries).
  explicit ServiceInstaller(platform::Clock& clock = platform::SystemClock());
  ServiceInstaller(const ServiceInstaller&) = delete;
  ServiceInstaller& operator=(const ServiceInstaller&) = delete;
  ~ServiceInstaller() override = default;

  // WriteLog (platform::Logger) appends one line "YYYY-mm-dd HH:MM:SS] " + message + CR LF to the
  // installer log.

  // Logs the pair, then returns it.
  ProgressSnapshot GetProgressStatus();
  // The pair as it stands, without a log line: for readers that poll (the progress streams).
  ProgressSnapshot CurrentProgress() const {
    return {_progressStatus.load(std::memory_order_relaxed),
            _progress.load(std::memory_order_relaxed)};
  }
  // Logs, then sets both fields to 0.
  void ResetProgressStatus();

  // Service status and start (service_status.cc): 0 running, 1 started but not running,
  // 1060 not installed, or the failing call's Windows error.
  DWORD StartServiceStatus(const std::string& name);
  // 0/1/1060/error as above for the companion service, E_INVALIDARG for an unknown id.
  std::int32_t IsServiceInstalled(int serviceId);
  // Runs the maker's updater task with its two settings raised for the run; outcome only logged.
  void RunOmahaUpdateTask();

  // Installs the companion service when it is missing (install_service.cc): the first
  // IsServiceInstalled code when it is not 1060, E_FAIL when no token or no main package was
  // found, otherwise the final IsServiceInstalled code (0 with the status Complete). Only one
  // installation runs in the process at a time; a second caller waits.
  std::int32_t InstallService(int serviceId);

  // File-system operations on the working folders (file_operations.cc).
  void CollectUnzippedFiles(const std::string& folder);
  // Empties `folder` (keeps the folder itself); nonzero when it could be listed.
  int DeleteRecursively(const std::string& folder);

  // The cloud requests (cloud/cloud_requests.h) with this installer's log and the settings in
  // force: each task completes normally; answers land in the process-wide cloud variables.
  pplx::task<void> GetLimitedTimeToken();
  pplx::task<void> GetNewestIdbyModelname(std::string modelname, std::string other_key,
                                          std::string other_value);
  pplx::task<void> GetDownloadPath(std::string id);
  pplx::task<void> IsChina();

  // The step at which the last download failed, empty when none has.
  const std::string& ErrorStep() const { return _errorStep; }

  platform::Clock& clock() { return _clock; }

  // Set by the RPC stop-monitoring call, cleared when monitoring starts.
  std::atomic<bool> monitorStopRequested{false};

 protected:
  void SetProgress(std::int64_t status) {
    _progressStatus.store(status, std::memory_order_relaxed);
    _progress.store(0, std::memory_order_relaxed);
  }

  int WriteLogLine(const std::string& message) override;

  // What a download reports (download/download_report.h).
  void StepFailed(const std::string& step, HRESULT result) override;
  void TransferProgressed(std::int64_t percent) override;
  void PackageVerified() override;
  void PackageUnpacked(const std::string& folder) override;

  // Protected, not private, so that a test can set a state and look at it directly.
  // Progress, written by the installing thread and read without a lock by CurrentProgress.
  std::atomic<std::int64_t> _progressStatus{BeforeDownload};
  std::atomic<std::int64_t> _progress{0};
  // The step at which the last download failed; written and read on the installing thread.
  std::string _errorStep;
  // How often a download step failed so far, to tell whether _errorStep is this download's.
  // Written and read on the installing thread.
  std::size_t _failedSteps = 0;

 private:
  // The installation's steps (install_service.cc, install_plans.cc). Each returns S_OK to go
  // on, or the code InstallService returns.
  std::int32_t RunInstallation(int serviceId);
  // Looks up the newest package of `modelName` in `category` and downloads it to the target
  // that `makeTarget` forms from the answers (nullopt: no safe target). S_OK when a download
  // was attempted, S_FALSE when there was nothing to download, a failure for a checksum text
  // that is not a digest.
  HRESULT FetchPackage(const std::string& modelName, const std::string& category,
                       const std::function<std::optional<std::string>()>& makeTarget, bool unzip);
  HRESULT RunCvnPlan();
  HRESULT RunCvnLitePlan();
  HRESULT RunCvnFullPlan();
  HRESULT RunZlsPlan();
  // Runs the package's installer and empties the working folder.
  void RunInstallerAndCleanUp(const std::string& commandLine);
  bool IsCVNLite();
  std::string GetModelName();

  platform::Clock& _clock;
  // Held for a whole installation.
  std::recursive_mutex _installLock;
  // Held while the files of an unpacked package are collected into the log.
  std::recursive_mutex _collectLock;
  std::recursive_mutex _logLock;
};

}  // namespace corvane
