// The installer's view of the service manager: whether a companion service exists, and bringing
// a stopped (or stopping) companion service to the running state.
#include <memory>

#include "installer/service_installer.h"
#include "platform/service_manager.h"

namespace corvane {
namespace {

using namespace platform;

// The two names StartServiceStatus brings to the running state; any other name is only opened and
// queried, then reported as 0.
constexpr const char* kCvnServiceName = "CorvaneService";
constexpr const char* kZlsServiceName = "Zephra Live Service";

// A stop or start that makes no progress for this long is given up.
constexpr DWORD kStallTimeoutMs = 100000;

// The code for a pending stop that stalled: not 0 (running), 1 (failed start) or 1060 (not
// installed), and what the manager itself reports for a service that does not answer in time.
constexpr DWORD kStopTimeoutCode = ERROR_SERVICE_REQUEST_TIMEOUT;

// A tenth of the service's own hint, between one and ten seconds.
DWORD PollInterval(const SERVICE_STATUS_PROCESS& status) {
  // For example a hint of 30000 ms waits 3000 ms, 5000 ms is raised to 1000 ms, and 200000 ms is
  // capped at 10000 ms.
  const DWORD wait = status.dwWaitHint / 10;
  if (wait < 1000) return 1000;
  if (wait > 10000) return 10000;
  return wait;
}

bool IsCompanionService(const std::string& name) {
  return name == kCvnServiceName || name == kZlsServiceName;
}

}  // namespace

// A failure to open the manager or the service returns its error at once without the closing
// result line; every later exit goes through finish.
DWORD ServiceInstaller::StartServiceStatus(const std::string& name) {
  WriteLog("StartServiceStatus name: %s", name);

  std::unique_ptr<ServiceControlManager> manager;
  if (const DWORD error = ServiceControlManager::Open(SC_MANAGER_ALL_ACCESS, &manager)) {
    WriteLog("StartServiceStatus OpenSCManager fail");
    return error;
  }
  std::unique_ptr<ServiceHandle> service;
  if (const DWORD error = manager->OpenService(name, SERVICE_ALL_ACCESS, &service)) {
    WriteLog("StartServiceStatus OpenService fail");
    return error;
  }
  // Closes the service handle before the manager handle, the reverse of the order they were opened
  // in, and logs the code being returned.
  auto finish = [&](DWORD code) {
    service.reset();
    manager.reset();
    WriteLog("StartServiceStatus return result: %d", code);
    return code;
  };

  SERVICE_STATUS_PROCESS status;
  if (const DWORD error = service->QueryServiceStatusEx(&status)) {
    WriteLog("StartServiceStatus QueryServiceStatusEx fail");
    return finish(error);
  }
  if (!IsCompanionService(name)) {
    WriteLog("name != CorvaneService && name != Zephra Live Service");
    return finish(ERROR_SUCCESS);
  }
  // A running, starting or paused companion service counts as running: only a stopped or stopping
  // one is started.
  if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
    WriteLog(
        "ssStatus.dwCurrentState != SERVICE_STOPPED && ssStatus.dwCurrentState != "
        "SERVICE_STOP_PENDING");
    return finish(ERROR_SUCCESS);
  }

  // The stall clock restarts whenever the service advances its checkpoint, so a stop that keeps
  // reporting progress may wait past 100 s in total; the unsigned subtraction stays correct across
  // a tick-count wrap.
  DWORD start = _clock.GetTickCount();
  DWORD oldCheckPoint = status.dwCheckPoint;
  WriteLog("Wait for the service to stop before attempting to start it.");
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    _clock.Sleep(PollInterval(status));
    if (const DWORD error = service->QueryServiceStatusEx(&status)) {
      WriteLog("QueryServiceStatusEx failed (%d)\n", error);
      return finish(error);
    }
    if (status.dwCheckPoint > oldCheckPoint) {
      start = _clock.GetTickCount();
      oldCheckPoint = status.dwCheckPoint;
    } else if (_clock.GetTickCount() - start > kStallTimeoutMs) {
      WriteLog("Timeout waiting for service to stop\n");
      return finish(kStopTimeoutCode);
    }
  }

  WriteLog("StartService");
  if (const DWORD error = service->StartService()) return finish(error);
  WriteLog("QueryServiceStatusEx");
  if (const DWORD error = service->QueryServiceStatusEx(&status)) return finish(error);

  start = _clock.GetTickCount();
  oldCheckPoint = status.dwCheckPoint;
  WriteLog("wait Service");
  // Unlike the stop wait, a failed query or a stall here does not return: the last status read
  // decides the result below.
  while (status.dwCurrentState == SERVICE_START_PENDING) {
    _clock.Sleep(PollInterval(status));
    if (const DWORD error = service->QueryServiceStatusEx(&status)) {
      WriteLog("QueryServiceStatusEx failed (%d)\n", error);
      break;
    }
    if (status.dwCheckPoint > oldCheckPoint) {
      start = _clock.GetTickCount();
      oldCheckPoint = status.dwCheckPoint;
    } else if (_clock.GetTickCount() - start > kStallTimeoutMs) {
      break;
    }
  }

  if (status.dwCurrentState == SERVICE_RUNNING) {
    WriteLog("SERVICE_RUNNING");
    return finish(ERROR_SUCCESS);
  }
  WriteLog("status != SERVICE_RUNNING");
  // ERROR_INVALID_FUNCTION is 1, the started-but-not-running code; it covers a start that stalled,
  // stopped again or left the service in any state other than running.
  return finish(ERROR_INVALID_FUNCTION);
}

// The status code is returned unchanged as a signed value, so 1060 stays 1060 and a Windows error
// keeps its number.
std::int32_t ServiceInstaller::IsServiceInstalled(int serviceId) {
  WriteLog("IsServiceInstalled serviceID: %d", serviceId);
  switch (serviceId) {
    case kServiceCvn: {
      const DWORD code = StartServiceStatus(kCvnServiceName);
      WriteLog("IsServiceInstalled StartServiceStatus(CorvaneService) result: %d", code);
      // Only the CVN service triggers the updater, and only for code 1; the updater's outcome does
      // not change the returned code.
      if (code == ERROR_INVALID_FUNCTION) RunOmahaUpdateTask();
      return static_cast<std::int32_t>(code);
    }
    case kServiceZls: {
      const DWORD code = StartServiceStatus(kZlsServiceName);
      WriteLog("IsServiceInstalled StartServiceStatus(Zephra Live Service) result: %d", code);
      return static_cast<std::int32_t>(code);
    }
    default:
      // An unknown id reaches no service and logs nothing beyond the entry line.
      return E_INVALIDARG;
  }
}

}  // namespace corvane
