// The installation flow: check that the service is really missing, obtain a token and the
// country answer, run the service's plan, check the service again.
#include <pplx/pplxtasks.h>

#include <exception>

#include "cloud/cloud_variables.h"
#include "cloud/test_mode.h"
#include "download/download.h"
#include "installer/hex_to_bytes.h"
#include "installer/service_installer.h"

namespace corvane {
namespace {

using namespace platform;

// A checksum text that is not a digest ends the installation with this code.
constexpr HRESULT kInvalidChecksum = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// The cloud variables and the working folders are shared by every installer of the process, so
// installations run one at a time, whichever object they run on.
std::mutex& InstallationLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::int32_t ServiceInstaller::InstallService(int serviceId) {
  // The process-wide lock is the outermost one: nothing is ever held while waiting for it.
  std::lock_guard processLock(InstallationLock());
  std::lock_guard objectLock(_installLock);
  try {
    return RunInstallation(serviceId);
  } catch (const std::exception& e) {
    WriteLog("InstallService failed: %s", e.what());
    return E_UNEXPECTED;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

std::int32_t ServiceInstaller::RunInstallation(int serviceId) {
  WriteLog("InstallService serviceID: %d", serviceId);
  const std::int32_t before = IsServiceInstalled(serviceId);
  if (before != static_cast<std::int32_t>(ERROR_SERVICE_DOES_NOT_EXIST)) {
    WriteLog("result != ERROR_SERVICE_DOES_NOT_EXIST");
    return before;
  }

  ApplyTestMode(*this, g_DownloadRoot);
  g_Jwt.clear();
  GetLimitedTimeToken().wait();
  SetProgress(Downloading);
  if (g_Jwt.empty()) {
    WriteLog("GetLimitedTimeToken == null");
    return E_FAIL;
  }
  IsChina().wait();
  WriteLog("IsChina g_IsChina: %s", g_IsChina);

  const HRESULT plan = serviceId == kServiceCvn ? RunCvnPlan() : RunZlsPlan();
  if (plan != S_OK) return plan;

  const std::int32_t after = IsServiceInstalled(serviceId);
  if (after == 0) _progressStatus.store(Complete, std::memory_order_relaxed);
  return after;
}

HRESULT ServiceInstaller::FetchPackage(
    const std::string& modelName, const std::string& category,
    const std::function<std::optional<std::string>()>& makeTarget, bool unzip) {
  g_NewestId = -1;
  GetNewestIdbyModelname(modelName, "category", category).wait();
  WriteLog("GetNewestIdbyModelname g_NewestId: %d", g_NewestId);
  if (g_NewestId < 0) return S_FALSE;

  GetDownloadPath(std::to_string(g_NewestId)).wait();
  WriteLog("GetDownloadPath g_DownloadPath: %s, g_Checksum: %s, g_Version: %s", g_DownloadPath,
           g_Checksum, g_Version);
  if (g_DownloadPath.empty()) return S_FALSE;

  const auto target = makeTarget();
  if (!target) {
    WriteLog("FetchPackage no safe target for version %s", g_Version);
    return S_FALSE;
  }
  DownloadRequest request;
  request.rootFolder = g_DownloadRoot;
  request.target = *target;
  request.url = g_DownloadPath;
  request.unzip = unzip;
  request.minimumBytesPerSecond = CurrentCloudSettings().minimumDownloadBytesPerSecond;
  if (!HexToBytes(g_Checksum, request.checksum)) {
    WriteLog("FetchPackage invalid checksum %s", g_Checksum);
    return kInvalidChecksum;
  }
  // The final service check decides the result. The log says what failed on the way, as the
  // failed step is read back nowhere else.
  const std::size_t failedStepsBefore = _failedSteps;
  const HRESULT result = Download(*this, request);
  if (platform::FAILED(result)) {
    WriteLog("FetchPackage Download failed w/err 0x%08x, step: %s",
             static_cast<std::uint32_t>(result),
             _failedSteps != failedStepsBefore ? _errorStep : std::string());
  }
  return S_OK;
}

}  // namespace corvane
