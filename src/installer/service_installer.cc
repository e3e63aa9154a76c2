/*
 * Sets up the process-wide download root and implements the installer's log writing, progress
 * reporting and download callbacks, along with thin forwards of the cloud requests. The root is
 * computed once per process; a constructor creates the Uncompression subfolder only when the root
 * folder is missing. Log lines are timestamped, given CR LF line ends and appended under _logLock,
 * with bounded retries when access is denied. Download callbacks record the failed step, store the
 * transfer percent, move progress to Unzipping and log unpacked files under _collectLock.
 */
#include "installer/service_installer.h"

#include <ctime>

#include "cloud/cloud_requests.h"
#include "cloud/cloud_variables.h"
#include "platform/directory_tree.h"
#include "platform/file_system.h"
#include "platform/root.h"

namespace corvane {

// Written once, by the first constructor, and read afterwards by the install plans and
// FetchPackage.
std::string g_DownloadRoot;

namespace {

constexpr const char* kDownloadRootSuffix = "/Velmora/CORVANE Download Service";
constexpr const char* kLogFolderSuffix = "/Velmora/CORVANE Service";
constexpr const char* kLogFileName = "/Corvane.Driver.log";

// A failed open for lack of access is tried this many times, this far apart, before the line is
// given up: enough for a transient lock-out, bounded so a log that can never be opened does not
// hold the log lock.
constexpr int kLogOpenAttempts = 3;
constexpr platform::DWORD kLogOpenRetryMs = 50;

std::once_flag g_downloadRootOnce;

// localtime_r fills a local struct instead of a shared one. The 21 characters of "YYYY-MM-DD
// HH:MM:SS] " plus the terminator fit in 32 bytes.
std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S] ", &local);
  return text;
}

// Every line end in the log file is CR LF, the form its readers expect; a "\n" inside a message
// therefore also becomes CR LF.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

// Maps a progress value to its name for the log; a value outside the enumeration gives "unknown".
const char* ProgressStatusName(std::int64_t status) {
  switch (status) {
    case BeforeDownload:
      return "BeforeDownload";
    case Downloading:
      return "Downloading";
    case Unzipping:
      return "Unzipping";
    case ConfigDownloading:
      return "ConfigDownloading";
    case Installing:
      return "Installing";
    case DeleteFiles:
      return "DeleteFiles";
    case Complete:
      return "Complete";
    default:
      return "unknown";
  }
}

ServiceInstaller::ServiceInstaller(platform::Clock& clock) : _clock(clock) {
  // call_once keeps constructors on different threads from computing the root at the same time.
  std::call_once(g_downloadRootOnce,
                 [] { g_DownloadRoot = platform::CommonAppDataFolder() + kDownloadRootSuffix; });
  // Creating Uncompression recursively also creates the root. If the root already exists, a
  // missing Uncompression folder is not created here.
  if (!platform::PathIsDirectory(g_DownloadRoot)) {
    platform::CreateDirectoryRecursively(g_DownloadRoot + "/" + "Uncompression");
  }
  SetProgress(BeforeDownload);
}

int ServiceInstaller::WriteLogLine(const std::string& message) {
  std::lock_guard lock(_logLock);
  // The returned size is taken from this LF form, so the CR characters added by WithCrLf are not
  // counted.
  const std::string line = Timestamp() + message + "\n";

  const std::string folder = platform::CommonAppDataFolder() + kLogFolderSuffix;
  if (!platform::PathIsDirectory(folder)) {
    const DWORD error = platform::CreateDirectory(folder);
    // ERROR_ALREADY_EXISTS is accepted because another writer may create the folder between the
    // check and the create.
    if (error != platform::ERROR_SUCCESS && error != platform::ERROR_ALREADY_EXISTS) return 0;
  }

  const std::string path = folder + kLogFileName;
  const std::string bytes = WithCrLf(line);
  // Only ERROR_ACCESS_DENIED is retried. With 3 attempts there are at most two 50 ms sleeps before
  // 0 is returned, and any other error gives up at once.
  for (int attempt = 1;; ++attempt) {
    const DWORD error = platform::AppendToFile(path, bytes, 0644);
    if (error == platform::ERROR_SUCCESS) return static_cast<int>(line.size());
    if (error != platform::ERROR_ACCESS_DENIED || attempt == kLogOpenAttempts) return 0;
    _clock.Sleep(kLogOpenRetryMs);
  }
}

ProgressSnapshot ServiceInstaller::GetProgressStatus() {
  const ProgressSnapshot snapshot = CurrentProgress();
  WriteLog("GetProgressStatus _progressStatus: %d, _progress: %d", snapshot.status,
           snapshot.progress);
  return snapshot;
}

void ServiceInstaller::ResetProgressStatus() {
  WriteLog("ResetProgressStatus");
  SetProgress(BeforeDownload);
}

// The HRESULT is ignored. Only the latest failed step and a running count are kept; FetchPackage
// compares the count to learn whether its own download set the step.
void ServiceInstaller::StepFailed(const std::string& step, HRESULT) {
  _errorStep = step;
  ++_failedSteps;
}

void ServiceInstaller::TransferProgressed(std::int64_t percent) {
  _progress.store(percent, std::memory_order_relaxed);
}

// A verified package means unpacking comes next.
void ServiceInstaller::PackageVerified() { SetProgress(Unzipping); }

void ServiceInstaller::PackageUnpacked(const std::string& folder) {
  // One unpacked tree is walked and logged at a time.
  std::lock_guard lock(_collectLock);
  CollectUnzippedFiles(folder);
}

// Each forward hands this installer, and where needed the cloud settings current at call time, to
// the namespace-level request of the same name.
pplx::task<void> ServiceInstaller::GetLimitedTimeToken() {
  return ::corvane::GetLimitedTimeToken(*this);
}

pplx::task<void> ServiceInstaller::GetNewestIdbyModelname(std::string modelname,
                                                          std::string other_key,
                                                          std::string other_value) {
  return ::corvane::GetNewestIdbyModelname(*this, std::move(modelname), std::move(other_key),
                                           std::move(other_value));
}

pplx::task<void> ServiceInstaller::GetDownloadPath(std::string id) {
  return ::corvane::GetDownloadPath(*this, CurrentCloudSettings(), std::move(id));
}

pplx::task<void> ServiceInstaller::IsChina() {
  return ::corvane::IsChina(*this, CurrentCloudSettings());
}

}  // namespace corvane
