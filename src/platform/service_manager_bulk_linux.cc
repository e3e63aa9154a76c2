// Bulk start and stop: what the manager does for all its services when the machine starts up and
// shuts down. Built on the single-service calls, so each service sees exactly the start and stop
// it would get from a person.
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/file_system.h"
#include "platform/service_database.h"
#include "platform/service_manager.h"

namespace corvane::platform {
namespace db = service_database;
namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(50);

// The names of the configuration records, in name order.
std::vector<std::string> ServiceNames() {
  std::vector<DirectoryEntry> entries;
  std::vector<std::string> names;
  if (ListDirectory(db::ConfigFolder(), &entries) != ERROR_SUCCESS) return names;
  constexpr std::string_view kSuffix = ".conf";
  for (const auto& entry : entries) {
    const std::string& file = entry.name;
    if (file.size() <= kSuffix.size() ||
        file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    std::string name = file.substr(0, file.size() - kSuffix.size());
    if (db::IsValidName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

ServiceOutcome Failed(const std::string& name, DWORD error) {
  ServiceOutcome outcome;
  outcome.name = name;
  outcome.result = ServiceOutcome::kFailed;
  outcome.error = error;
  outcome.status = db::CurrentStatus(name);
  return outcome;
}

ServiceOutcome StartAutomatic(ServiceControlManager& manager, const std::string& name) {
  std::unique_ptr<ServiceHandle> service;
  if (const DWORD error = manager.OpenService(name, SERVICE_START | SERVICE_QUERY_STATUS, &service))
    return Failed(name, error);
  ServiceOutcome outcome;
  outcome.name = name;
  const DWORD error = service->StartService();
  service->QueryServiceStatusEx(&outcome.status);
  if (error == ERROR_SERVICE_ALREADY_RUNNING) {
    outcome.result = ServiceOutcome::kAlreadyRunning;
  } else if (error != ERROR_SUCCESS) {
    outcome.error = error;
  } else if (outcome.status.dwCurrentState == SERVICE_STOPPED) {
    // Started and ended at once: its own exit code, or the abnormal end.
    outcome.error = outcome.status.dwWin32ExitCode != ERROR_SUCCESS ? outcome.status.dwWin32ExitCode
                                                                    : ERROR_PROCESS_ABORTED;
  } else {
    outcome.result = ServiceOutcome::kStarted;
  }
  return outcome;
}

}  // namespace

DWORD StartAutomaticServices(std::vector<ServiceOutcome>* outcomes) {
  outcomes->clear();
  std::unique_ptr<ServiceControlManager> manager;
  if (const DWORD error = ServiceControlManager::Open(SC_MANAGER_ALL_ACCESS, &manager))
    return error;
  for (const auto& name : ServiceNames()) {
    bool deletePending = false;
    DWORD error = ERROR_SUCCESS;
    const auto config = db::ReadConfig(name, &deletePending, &error);
    if (!config) {
      // A record that is no regular file is no service; a damaged one may be an automatic one.
      if (error == ERROR_INVALID_DATA) outcomes->push_back(Failed(name, error));
      continue;
    }
    if (deletePending || config->startType != SERVICE_AUTO_START) continue;
    outcomes->push_back(StartAutomatic(*manager, name));
  }
  return ERROR_SUCCESS;
}

DWORD StopAllServices(std::chrono::milliseconds wait, std::vector<ServiceOutcome>* outcomes) {
  outcomes->clear();
  std::unique_ptr<ServiceControlManager> manager;
  if (const DWORD error = ServiceControlManager::Open(SC_MANAGER_ALL_ACCESS, &manager))
    return error;

  struct Stopping {
    std::unique_ptr<ServiceHandle> service;
    size_t outcome;  // index into `outcomes`
    bool asked = false;
  };
  std::vector<Stopping> stopping;
  for (const auto& name : ServiceNames()) {
    if (db::CurrentStatus(name).dwCurrentState == SERVICE_STOPPED) continue;
    std::unique_ptr<ServiceHandle> service;
    // A service marked for deletion cannot be opened any more (ERROR_SERVICE_MARKED_FOR_DELETE):
    // it is reported, as it would be to a person stopping it. One that ended meanwhile is gone.
    const DWORD error = manager->OpenService(name, SERVICE_STOP | SERVICE_QUERY_STATUS, &service);
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) continue;
    if (error != ERROR_SUCCESS) {
      outcomes->push_back(Failed(name, error));
      continue;
    }
    outcomes->push_back(ServiceOutcome{name, ServiceOutcome::kStopped, ERROR_SUCCESS, {}});
    stopping.push_back(Stopping{std::move(service), outcomes->size() - 1});
  }

  // Every service is asked at once, so the wait is the slowest one's, not their sum. One that is
  // still starting cannot take the stop yet and is asked again on the next round.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool waiting = false;
    for (auto& entry : stopping) {
      ServiceOutcome& outcome = (*outcomes)[entry.outcome];
      if (outcome.result == ServiceOutcome::kFailed) continue;
      SERVICE_STATUS_PROCESS status;
      entry.service->QueryServiceStatusEx(&status);
      outcome.status = status;
      if (status.dwCurrentState == SERVICE_STOPPED) continue;
      if (!entry.asked && status.dwCurrentState != SERVICE_STOP_PENDING) {
        const DWORD error = entry.service->ControlService(SERVICE_CONTROL_STOP, &status);
        outcome.status = status;
        if (error == ERROR_SUCCESS || error == ERROR_SERVICE_NOT_ACTIVE) {
          entry.asked = true;
        } else if (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
          outcome.result = ServiceOutcome::kFailed;
          outcome.error = error;
          continue;
        }
      }
      if (outcome.status.dwCurrentState != SERVICE_STOPPED) waiting = true;
    }
    if (!waiting) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (auto& entry : stopping) {
        ServiceOutcome& outcome = (*outcomes)[entry.outcome];
        if (outcome.result == ServiceOutcome::kFailed ||
            outcome.status.dwCurrentState == SERVICE_STOPPED)
          continue;
        outcome.result = ServiceOutcome::kFailed;
        outcome.error = ERROR_SERVICE_REQUEST_TIMEOUT;
      }
      break;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
  return ERROR_SUCCESS;
}

}  // namespace corvane::platform
