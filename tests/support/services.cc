/*
 * Drives services through the platform's service control manager for tests: it registers, starts
 * and queries them, reports a status as though this process were the service, and kills the
 * processes named in the run folder's state files. Each helper opens its own manager connection
 * with full access and keeps the handles only in local unique_ptrs. Calls therefore share no state
 * besides the service manager itself, and their order is left to the test. Create and Report fail
 * the running test through gtest assertions. Start returns the manager's code.
 */
#include "support/services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/root.h"

namespace corvane::test {
namespace fs = std::filesystem;
using namespace platform;

namespace {

// Returns nullptr when either the manager or the service cannot be opened, and discards the error
// code, so callers cannot tell the two failures apart.
std::unique_ptr<ServiceHandle> OpenTestService(const std::string& name, DWORD access) {
  std::unique_ptr<ServiceControlManager> manager;
  std::unique_ptr<ServiceHandle> service;
  if (ServiceControlManager::Open(SC_MANAGER_ALL_ACCESS, &manager) != ERROR_SUCCESS) return nullptr;
  if (manager->OpenService(name, access, &service) != ERROR_SUCCESS) return nullptr;
  return service;
}

}  // namespace

void CreateTestService(const std::string& name, const std::string& commandLine, DWORD startType) {
  std::unique_ptr<ServiceControlManager> manager;
  ASSERT_EQ(ServiceControlManager::Open(SC_MANAGER_ALL_ACCESS, &manager), ERROR_SUCCESS);
  ServiceConfig config;
  config.displayName = name;
  config.binaryPathName = commandLine;
  config.startType = startType;
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(manager->CreateService(name, config, SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
}

DWORD StartTestService(const std::string& name) {
  auto service = OpenTestService(name, SERVICE_ALL_ACCESS);
  // A missing handle maps to ERROR_SERVICE_DOES_NOT_EXIST even when the manager itself failed to
  // open.
  return service ? service->StartService() : ERROR_SERVICE_DOES_NOT_EXIST;
}

SERVICE_STATUS_PROCESS QueryTestService(const std::string& name) {
  SERVICE_STATUS_PROCESS status;
  // The service is opened with only SERVICE_QUERY_STATUS, which is all this query asks for.
  if (auto service = OpenTestService(name, SERVICE_QUERY_STATUS))
    service->QueryServiceStatusEx(&status);
  return status;
}

void ReportTestServiceState(const std::string& name, DWORD state, DWORD checkPoint,
                            DWORD waitHint) {
  SERVICE_STATUS_PROCESS status;
  status.dwCurrentState = state;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  // Only a running service advertises that it accepts stop; every other state accepts no controls.
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  ASSERT_EQ(ReportServiceStatus(name, status), ERROR_SUCCESS);
}

void KillTestServices() {
  const fs::path runFolder = RootPath("/run/corvane/services");
  std::error_code error;
  // The error_code overload turns a missing run folder into an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(runFolder, error)) {
    if (entry.path().extension() != ".state") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // rfind at position 0 is a prefix test; substr(4) then skips the four characters of "Pid=".
      if (line.rfind("Pid=", 0) != 0) continue;
      const pid_t pid = std::stoi(line.substr(4));
      // Zero or negative values would make kill signal process groups, and a state file may name
      // this test program itself, so both are skipped.
      if (pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace corvane::test
