// The service side of the service manager: a service process started by the manager registers
// with it, receives controls and reports its state.
//
// A process started by the manager (its run-time record names this process) opens the control
// socket $CORVANE_ROOT/run/corvane/services/<name>.control (mode 0600) and serves it on the
// thread that called StartServiceCtrlDispatcher; the service's main function runs on a thread of
// its own. The manager sends one control per connection (control code, event type, session id,
// each a little-endian 32-bit number) and reads back the handler's 32-bit result. Status reports
// land in the service's run-time record, where queries read them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/service_manager.h"

namespace corvane::platform {

// Controls a service may be sent, and what it accepts, beyond those of service_manager.h.
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

// Session-change event types.
inline constexpr DWORD WTS_CONSOLE_CONNECT = 1;
inline constexpr DWORD WTS_SESSION_LOGON = 5;
inline constexpr DWORD WTS_SESSION_LOGOFF = 6;
inline constexpr DWORD WTS_SESSION_LOCK = 7;
inline constexpr DWORD WTS_SESSION_UNLOCK = 8;

struct SERVICE_STATUS {
  DWORD dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD dwCurrentState = SERVICE_STOPPED;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

// The event data of a session change.
struct WTSSESSION_NOTIFICATION {
  DWORD cbSize = sizeof(WTSSESSION_NOTIFICATION);
  DWORD dwSessionId = 0;
};

using ServiceMainFunction = void (*)(DWORD argumentCount, char** arguments);
using HandlerFunctionEx = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);

struct SERVICE_TABLE_ENTRY {
  const char* serviceName;
  ServiceMainFunction serviceProc;
};

// Opaque; null means none.
using SERVICE_STATUS_HANDLE = struct ServiceStatusRegistration*;

// Connects the process to the manager and serves controls until the service reports
// SERVICE_STOPPED (or its main function returns without having registered a handler); the
// service's main function runs on another thread, which is joined before this returns. Only the
// first entry of the table is used. Returns 0 when the service ran,
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the manager did not start this process,
// ERROR_SERVICE_ALREADY_RUNNING when called a second time, or the error of the control socket.
DWORD StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// Registers the control handler of the service the dispatcher runs; null when `serviceName`
// is not that service or no dispatcher runs. Controls reach `handler` on the dispatcher's
// thread, one at a time.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* serviceName,
                                                   HandlerFunctionEx handler, void* context);

// Reports the service's state to the manager; 0 or the error. SERVICE_STOPPED ends the
// dispatcher's loop once the current control (if any) has been answered.
DWORD SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

// Where the service `name` (as the database holds it) receives its controls.
std::string ServiceControlSocketPath(const std::string& name);

// Sends one control over the service's control socket and returns the handler's result, or
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL when no registered process of id `pid` listens there, or
// ERROR_SERVICE_REQUEST_TIMEOUT when the handler does not answer within `timeoutMs`. Used by the
// manager (internal to the platform layer).
DWORD SendServiceControl(const std::string& name, std::int32_t pid, DWORD control, DWORD eventType,
                         DWORD sessionId, int timeoutMs, bool* delivered);

}  // namespace corvane::platform
