// The service manager: a file-backed service database with real processes behind it.
//
// Each service has a configuration record (name, display name, command line, start type) and a
// run-time record (process id and start time, a pending stop, and the state the service
// process reported of itself, if it did). A service is stopped when its process has ended; a
// running process that never reported is seen running (or stop-pending once asked to stop);
// one that reports is seen in the state it reported. Records are replaced by rename under an
// exclusive file lock, so several processes may use the database at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace corvane::platform {

// Service states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

// Start types.
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

// Controls and the controls a service accepts.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;

// Access rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x1;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x2;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x4;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x10;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x8;
inline constexpr DWORD SERVICE_START = 0x10;
inline constexpr DWORD SERVICE_STOP = 0x20;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x40;
inline constexpr DWORD SERVICE_INTERROGATE = 0x80;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x100;
inline constexpr DWORD SERVICE_DELETE = 0x10000;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr DWORD READ_CONTROL = 0x20000;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD dwCurrentState = SERVICE_STOPPED;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
  DWORD dwProcessId = 0;
  DWORD dwServiceFlags = 0;
};

struct ServiceConfig {
  std::string displayName;
  std::string binaryPathName;  // a command line; the program runs without a shell
  DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
};

class ServiceHandle;

// An open connection to the service database. Every call returns 0 or the Win32 error; a change
// is made under the database's lock or not at all (ERROR_ACCESS_DENIED when the lock cannot be
// taken). A damaged configuration (ERROR_INVALID_DATA) is never started.
class ServiceControlManager {
 public:
  // ERROR_ACCESS_DENIED when more than connect rights are asked for and this process may not
  // write the database (the stand-in for administrator rights).
  static DWORD Open(DWORD desiredAccess, std::unique_ptr<ServiceControlManager>* manager);

  // ERROR_SERVICE_EXISTS when a service of that name (in any letter case) exists,
  // ERROR_INVALID_NAME for an empty name, one with a path separator or one longer than 228 bytes.
  DWORD CreateService(const std::string& name, const ServiceConfig& config, DWORD desiredAccess,
                      std::unique_ptr<ServiceHandle>* service);
  // Names are matched without regard to case. ERROR_SERVICE_DOES_NOT_EXIST when missing,
  // ERROR_SERVICE_MARKED_FOR_DELETE for a deleted service whose process still runs,
  // ERROR_ACCESS_DENIED when `desiredAccess` asks for more than querying and interrogating and
  // this process may not write the database: a caller without the rights is refused here, before
  // anything is done. A service whose configuration is damaged can still be opened.
  DWORD OpenService(const std::string& name, DWORD desiredAccess,
                    std::unique_ptr<ServiceHandle>* service);

 private:
  explicit ServiceControlManager(DWORD access) : _access(access) {}
  DWORD _access;
};

class ServiceHandle {
 public:
  const std::string& name() const { return _name; }

  DWORD QueryServiceStatusEx(SERVICE_STATUS_PROCESS* status);
  DWORD QueryServiceConfig(ServiceConfig* config);
  // Spawns the command line. ERROR_SERVICE_DISABLED, ERROR_SERVICE_ALREADY_RUNNING, or the
  // launch error (ERROR_FILE_NOT_FOUND for a missing program). Returns once the process has run
  // briefly, ended, or reported its state, so a program that ends at once is seen stopped.
  DWORD StartService();
  // Sends a control. A process that registered a handler (service_dispatcher.h) gets it over its
  // control socket and the handler's result is returned (ERROR_SERVICE_REQUEST_TIMEOUT after
  // 30 s); a stop to a process that never registered is a SIGTERM. SERVICE_CONTROL_INTERROGATE
  // only reports. `status` receives the state after the control. ERROR_SERVICE_NOT_ACTIVE when
  // stopped, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while the service starts or stops,
  // ERROR_INVALID_SERVICE_CONTROL for a control it does not accept or an unknown code. Session
  // changes, shutdown and the user codes 128..255 need SERVICE_USER_DEFINED_CONTROL (only the
  // manager sends the first two on a real machine; here its command line may).
  DWORD ControlService(DWORD control, SERVICE_STATUS_PROCESS* status);
  DWORD ControlService(DWORD control, DWORD eventType, DWORD sessionId,
                       SERVICE_STATUS_PROCESS* status);
  DWORD ChangeStartType(DWORD startType);
  // Removes the service now when it is stopped, otherwise as soon as it is seen stopped.
  DWORD DeleteService();

 private:
  friend class ServiceControlManager;
  ServiceHandle(std::string name, DWORD access) : _name(std::move(name)), _access(access) {}
  bool Allows(DWORD right) const { return (_access & right) == right; }

  std::string _name;  // the name as the database holds it
  DWORD _access;
};

// Called by a service process to report its own state (the dispatcher's status report). The
// calling process becomes the service's process.
DWORD ReportServiceStatus(const std::string& name, const SERVICE_STATUS_PROCESS& status);

// Starting and stopping services in bulk, as the manager does when the machine starts and shuts
// down (service_manager_bulk_linux.cc).

// What became of one service in a bulk start or stop.
struct ServiceOutcome {
  enum Result { kStarted, kAlreadyRunning, kStopped, kFailed };
  std::string name;
  Result result = kFailed;
  DWORD error = ERROR_SUCCESS;    // why it failed; 0 otherwise
  SERVICE_STATUS_PROCESS status;  // the state it was left in
};

// Starts, one after another in name order, every service whose start type is auto and that is
// not running. A program that ends at once failed (its exit code, or ERROR_PROCESS_ABORTED). A
// service marked for deletion is left alone; a damaged configuration is a failure, since it
// cannot tell whether the service should start. One failure never keeps the others from
// starting. Returns ERROR_ACCESS_DENIED, before anything is done, when this process may not write
// the database; otherwise 0, with one outcome per automatic or damaged service.
DWORD StartAutomaticServices(std::vector<ServiceOutcome>* outcomes);

// Asks every service that is not stopped to stop, all at once, then waits up to `wait` for them
// to end. A service still starting is asked again once it has started; one that does not accept
// a stop, or is still there when the wait is over, failed (ERROR_SERVICE_REQUEST_TIMEOUT for the
// latter). Returns ERROR_ACCESS_DENIED, before anything is done, when this process may not write
// the database; otherwise 0, with one outcome per service that was not stopped, in name order.
DWORD StopAllServices(std::chrono::milliseconds wait, std::vector<ServiceOutcome>* outcomes);

}  // namespace corvane::platform
