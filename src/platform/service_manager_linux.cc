#include "platform/service_manager.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/service_database.h"
#include "platform/service_dispatcher.h"

namespace corvane::platform {
namespace db = service_database;
namespace {

// A start returns once the new process has run this long, ended, or reported its state: the
// stand-in for the manager's wait until a service process has connected to it.
constexpr auto kStartSettleTime = std::chrono::milliseconds(200);
constexpr auto kStartSettlePoll = std::chrono::milliseconds(5);
// How long a service's handler may take to answer a control.
constexpr int kControlTimeoutMs = 30000;

// Every right beyond looking things up needs a database this process may write: the stand-in
// for the administrator rights the real manager checks when a handle is opened.
constexpr DWORD kManagerReadRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
constexpr DWORD kServiceReadRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                     READ_CONTROL;

// 0 when `desiredAccess` holds only `readRights` or the database may be written; otherwise
// ERROR_ACCESS_DENIED.
DWORD CheckRights(DWORD desiredAccess, DWORD readRights) {
  const bool writes = (desiredAccess & ~readRights) != 0;
  return db::Prepare(writes) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// A deleted service disappears once it is seen stopped. Requires the database lock.
void CollectIfDeleted(const std::string& name) {
  bool deletePending = false;
  DWORD error = ERROR_SUCCESS;
  const auto config = db::ReadConfig(name, &deletePending, &error);
  if ((!config && error != ERROR_INVALID_DATA) || !deletePending) return;
  if (db::CurrentStatus(name).dwCurrentState == SERVICE_STOPPED) db::Remove(name);
}

void AwaitSettle(const std::string& name, pid_t pid, std::uint64_t startTime) {
  const auto deadline = std::chrono::steady_clock::now() + kStartSettleTime;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!IsProcessRunning(pid, startTime)) return;
    const auto record = db::ReadRunRecord(name);
    if (record && record->reported) return;
    std::this_thread::sleep_for(kStartSettlePoll);
  }
}

}  // namespace

DWORD ServiceControlManager::Open(DWORD desiredAccess,
                                  std::unique_ptr<ServiceControlManager>* manager) {
  // A database that cannot be made or written means the caller lacks the rights.
  if (const DWORD error = CheckRights(desiredAccess, kManagerReadRights); error != ERROR_SUCCESS)
    return error;
  manager->reset(new ServiceControlManager(desiredAccess));
  return ERROR_SUCCESS;
}

DWORD ServiceControlManager::CreateService(const std::string& name, const ServiceConfig& config,
                                           DWORD desiredAccess,
                                           std::unique_ptr<ServiceHandle>* service) {
  if ((_access & SC_MANAGER_CREATE_SERVICE) == 0) return ERROR_ACCESS_DENIED;
  if (!db::IsValidName(name)) return ERROR_INVALID_NAME;
  if (HasLineBreak(config.displayName) || HasLineBreak(config.binaryPathName) ||
      config.binaryPathName.empty())
    return ERROR_INVALID_PARAMETER;
  db::Lock lock;
  if (!lock.locked()) return ERROR_ACCESS_DENIED;
  if (const auto existing = db::FindService(name)) {
    CollectIfDeleted(*existing);
    if (db::FindService(name)) return ERROR_SERVICE_EXISTS;
  }
  const DWORD error = db::WriteConfig(name, config, false);
  if (error != ERROR_SUCCESS) return error;
  service->reset(new ServiceHandle(name, desiredAccess));
  return ERROR_SUCCESS;
}

DWORD ServiceControlManager::OpenService(const std::string& name, DWORD desiredAccess,
                                         std::unique_ptr<ServiceHandle>* service) {
  if (!db::IsValidName(name)) return ERROR_INVALID_NAME;
  const auto stored = db::FindService(name);
  if (!stored) return ERROR_SERVICE_DOES_NOT_EXIST;
  bool deletePending = false;
  DWORD error = ERROR_SUCCESS;
  // A damaged configuration can still be opened, so that it can be deleted or replaced.
  if (!db::ReadConfig(*stored, &deletePending, &error) && error != ERROR_INVALID_DATA) return error;
  if (const DWORD denied = CheckRights(desiredAccess, kServiceReadRights); denied != ERROR_SUCCESS)
    return denied;
  if (deletePending) {
    // Collecting needs the lock; a reader that cannot take it sees the service as it is.
    db::Lock lock;
    if (lock.locked()) CollectIfDeleted(*stored);
    return db::FindService(*stored) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                    : ERROR_SERVICE_DOES_NOT_EXIST;
  }
  service->reset(new ServiceHandle(*stored, desiredAccess));
  return ERROR_SUCCESS;
}

DWORD ServiceHandle::QueryServiceStatusEx(SERVICE_STATUS_PROCESS* status) {
  if (!Allows(SERVICE_QUERY_STATUS)) return ERROR_ACCESS_DENIED;
  // The state of a service with a damaged configuration can still be told.
  DWORD error = ERROR_SUCCESS;
  if (!db::ReadConfig(_name, nullptr, &error) && error != ERROR_INVALID_DATA) return error;
  *status = db::CurrentStatus(_name);
  return ERROR_SUCCESS;
}

DWORD ServiceHandle::QueryServiceConfig(ServiceConfig* config) {
  if (!Allows(SERVICE_QUERY_CONFIG)) return ERROR_ACCESS_DENIED;
  DWORD error = ERROR_SUCCESS;
  const auto stored = db::ReadConfig(_name, nullptr, &error);
  if (!stored) return error;
  *config = *stored;
  return ERROR_SUCCESS;
}

DWORD ServiceHandle::StartService() {
  if (!Allows(SERVICE_START)) return ERROR_ACCESS_DENIED;
  pid_t pid = 0;
  std::uint64_t startTime = 0;
  {
    db::Lock lock;
    if (!lock.locked()) return ERROR_ACCESS_DENIED;
    bool deletePending = false;
    DWORD error = ERROR_SUCCESS;
    const auto config = db::ReadConfig(_name, &deletePending, &error);
    if (deletePending) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (!config) return error;
    if (config->startType == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    if (db::CurrentStatus(_name).dwCurrentState != SERVICE_STOPPED)
      return ERROR_SERVICE_ALREADY_RUNNING;

    LaunchOptions options;
    options.argv = SplitCommandLine(config->binaryPathName);
    options.detach = true;
    const DWORD launched = LaunchProcess(options, &pid);
    if (launched != ERROR_SUCCESS) return launched;
    // A process that is already gone has no start time, and is seen stopped.
    startTime = ProcessStartTime(pid).value_or(0);
    db::RunRecord record;
    record.pid = pid;
    record.startTime = startTime;
    const DWORD written = db::WriteRunRecord(_name, record);
    if (written != ERROR_SUCCESS) {
      SignalProcess(pid, SIGKILL);
      return written;
    }
  }
  AwaitSettle(_name, pid, startTime);
  return ERROR_SUCCESS;
}

DWORD ServiceHandle::ControlService(DWORD control, SERVICE_STATUS_PROCESS* status) {
  return ControlService(control, 0, 0, status);
}

DWORD ServiceHandle::ControlService(DWORD control, DWORD eventType, DWORD sessionId,
                                    SERVICE_STATUS_PROCESS* status) {
  DWORD right = 0;
  DWORD accept = 0;  // what the service must accept to be sent the control
  switch (control) {
    case SERVICE_CONTROL_STOP:
      right = SERVICE_STOP;
      accept = SERVICE_ACCEPT_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      right = SERVICE_PAUSE_CONTINUE;
      accept = SERVICE_ACCEPT_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      right = SERVICE_INTERROGATE;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      right = SERVICE_USER_DEFINED_CONTROL;
      accept = SERVICE_ACCEPT_SHUTDOWN;
      break;
    case SERVICE_CONTROL_SESSIONCHANGE:
      right = SERVICE_USER_DEFINED_CONTROL;
      accept = SERVICE_ACCEPT_SESSIONCHANGE;
      break;
    default:
      if (control < 128 || control > 255) return ERROR_INVALID_SERVICE_CONTROL;
      right = SERVICE_USER_DEFINED_CONTROL;
      break;
  }
  if (!Allows(right)) return ERROR_ACCESS_DENIED;
  db::RunRecord record;
  {
    // Interrogating changes nothing, so it needs no lock (and a reader may not be able to take
    // it).
    std::optional<db::Lock> lock;
    if (control != SERVICE_CONTROL_INTERROGATE) {
      lock.emplace();
      if (!lock->locked()) return ERROR_ACCESS_DENIED;
    }
    DWORD error = ERROR_SUCCESS;
    if (!db::ReadConfig(_name, nullptr, &error) && error != ERROR_INVALID_DATA) return error;
    *status = db::CurrentStatus(_name);
    if (status->dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
    // No control reaches a service while it starts or stops.
    if (status->dwCurrentState == SERVICE_START_PENDING ||
        status->dwCurrentState == SERVICE_STOP_PENDING)
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if ((status->dwControlsAccepted & accept) != accept) return ERROR_INVALID_SERVICE_CONTROL;
    record = *db::ReadRunRecord(_name);
    if (control == SERVICE_CONTROL_STOP) {
      record.stopRequested = true;
      const DWORD written = db::WriteRunRecord(_name, record);
      if (written != ERROR_SUCCESS) return written;
    }
  }
  // The service's handler runs without the database lock: it reports its state, which takes it.
  bool delivered = false;
  const DWORD result = SendServiceControl(_name, record.pid, control, eventType, sessionId,
                                          kControlTimeoutMs, &delivered);
  if (!delivered) {
    // A program that never registered a handler: a stop is a SIGTERM, nothing else reaches it.
    if (control != SERVICE_CONTROL_STOP) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    SignalProcess(record.pid, SIGTERM);
  } else if (result != ERROR_SUCCESS) {
    *status = db::CurrentStatus(_name);
    return result;
  }
  *status = db::CurrentStatus(_name);
  return ERROR_SUCCESS;
}

DWORD ServiceHandle::ChangeStartType(DWORD startType) {
  if (!Allows(SERVICE_CHANGE_CONFIG)) return ERROR_ACCESS_DENIED;
  if (startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED)
    return ERROR_INVALID_PARAMETER;
  db::Lock lock;
  if (!lock.locked()) return ERROR_ACCESS_DENIED;
  bool deletePending = false;
  DWORD error = ERROR_SUCCESS;
  auto config = db::ReadConfig(_name, &deletePending, &error);
  if (!config) return error;
  config->startType = startType;
  return db::WriteConfig(_name, *config, deletePending);
}

DWORD ServiceHandle::DeleteService() {
  if (!Allows(SERVICE_DELETE)) return ERROR_ACCESS_DENIED;
  db::Lock lock;
  if (!lock.locked()) return ERROR_ACCESS_DENIED;
  bool deletePending = false;
  DWORD error = ERROR_SUCCESS;
  auto config = db::ReadConfig(_name, &deletePending, &error);
  if (!config && error != ERROR_INVALID_DATA) return error;
  if (deletePending) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (db::CurrentStatus(_name).dwCurrentState == SERVICE_STOPPED) return db::Remove(_name);
  // A damaged configuration of a running service cannot be rewritten with the mark.
  if (!config) return error;
  return db::WriteConfig(_name, *config, true);
}

DWORD ReportServiceStatus(const std::string& name, const SERVICE_STATUS_PROCESS& status) {
  const DWORD prepared = db::Prepare(true);
  if (prepared != ERROR_SUCCESS) return prepared;
  db::Lock lock;
  if (!lock.locked()) return ERROR_ACCESS_DENIED;
  const auto stored = db::FindService(name);
  if (!stored) return ERROR_SERVICE_DOES_NOT_EXIST;
  db::RunRecord record = db::ReadRunRecord(*stored).value_or(db::RunRecord{});
  const pid_t self = ::getpid();
  if (record.pid != self) {
    record = db::RunRecord{};
    record.pid = self;
    record.startTime = ProcessStartTime(self).value_or(0);
  }
  record.reported = true;
  record.state = status.dwCurrentState;
  record.checkPoint = status.dwCheckPoint;
  record.waitHint = status.dwWaitHint;
  record.controlsAccepted = status.dwControlsAccepted;
  record.exitCode = status.dwWin32ExitCode;
  return db::WriteRunRecord(*stored, record);
}

}  // namespace corvane::platform
