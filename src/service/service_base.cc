/*
 * Runs one service object under the service manager. The dispatcher calls ServiceMain, which
 * registers ControlHandler and then runs Start on the same thread. ControlHandler passes each
 * control on to Stop, Pause, Continue, Shutdown or SessionChange. Each of these wraps its On*
 * hook: it reports a pending state, runs the hook and reports the final state. If the hook throws
 * a DWORD or anything else, it writes an event entry and reports a fallback state instead. Every
 * report goes through ReportStatus and SubmitStatus, and event entries go to the provider that the
 * constructor registered.
 */
#include "service/service_base.h"

#include <fmt/printf.h>

#include <cstdio>

namespace corvane {

using namespace platform;

// Shared by every report in the process: each pending report takes the current value and then
// increments it, so successive pending reports carry 1, 2, 3 and so on.
DWORD g_checkPoint = 1;
CServiceBase* CServiceBase::s_service = nullptr;

namespace {

// Formatted entries are cut to this many UTF-16 units (a buffer of 260 with its terminator).
constexpr std::size_t kMaxEntryUnits = 259;

// The longest prefix of the UTF-8 `text` that takes at most `units` UTF-16 units, never ending
// inside a character.
std::string CutToUtf16Units(const std::string& text, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: one byte below 0x80, two below 0xE0, three below
    // 0xF0, otherwise four. Only a four-byte sequence needs a surrogate pair, which is two UTF-16
    // units.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t need = length == 4 ? 2 : 1;
    // Stops before a character that would exceed the budget or whose bytes run past the end.
    // Example with units 3 and the text "aé" plus a four-byte emoji: 'a' uses 1, 'é' brings the
    // total to 2, and the emoji would make it 4, so the result is "aé".
    if (used + need > units || i + length > text.size()) break;
    used += need;
    i += length;
  }
  return text.substr(0, i);
}

}  // namespace

CServiceBase::CServiceBase(const char* serviceName, const std::string& providerId)
    : _serviceName(serviceName) {
  _status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  _status.dwCurrentState = SERVICE_START_PENDING;
  _status.dwControlsAccepted =
      SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;
  // On failure the handle is zeroed, so WriteEventEntry and the destructor treat the provider as
  // absent; construction still completes.
  const DWORD registered = EventRegister(providerId, &_eventProvider);
  if (registered != ERROR_SUCCESS) {
    _eventProvider = 0;
    std::fputs(
        fmt::sprintf("Provider not registered. EventRegister failed with %d\n", registered).c_str(),
        stdout);
    std::fflush(stdout);
  }
}

CServiceBase::~CServiceBase() {
  if (_eventProvider != 0) EventUnregister(_eventProvider);
}

void CServiceBase::ServiceMain(DWORD argumentCount, char** arguments) {
  CServiceBase* service = s_service;
  if (service == nullptr) return;
  // The handle must exist before Start runs, because SubmitStatus drops every report while the
  // handle is null.
  service->_statusHandle =
      RegisterServiceCtrlHandlerEx(service->_serviceName, ControlHandler, nullptr);
  // Without a status handle nothing can be reported.
  if (service->_statusHandle == nullptr) return;
  service->Start(argumentCount, arguments);
}

DWORD CServiceBase::ControlHandler(DWORD control, DWORD eventType, void* eventData, void*) {
  CServiceBase* service = s_service;
  if (service == nullptr) return ERROR_SUCCESS;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      service->Stop();
      break;
    case SERVICE_CONTROL_PAUSE:
      service->Pause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      service->Continue();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      service->Shutdown();
      break;
    case SERVICE_CONTROL_SESSIONCHANGE:
      service->SessionChange(eventType, eventData);
      break;
    default:  // the status query (4) and every other code
      break;
  }
  return ERROR_SUCCESS;
}

void CServiceBase::Start(DWORD argumentCount, char** arguments) {
  try {
    WriteEventEntry("Service trying to start.", TRACE_LEVEL_ERROR);
    ReportStatus(SERVICE_START_PENDING);
    OnStart(argumentCount, arguments);
    // A service that stopped itself in OnStart reports nothing after SERVICE_STOPPED.
    if (_status.dwCurrentState != SERVICE_STOPPED) ReportStatus(SERVICE_RUNNING);
  } catch (DWORD error) {
    WriteErrorEntry("Service Start", error);
    ReportStatus(SERVICE_STOPPED, error);
  } catch (...) {
    WriteEventEntry("Service failed to start.", TRACE_LEVEL_ERROR);
    ReportStatus(SERVICE_STOPPED);
  }
}

void CServiceBase::Stop() {
  // Kept so that a failed stop reports the state the service had before, such as SERVICE_RUNNING
  // or SERVICE_PAUSED, rather than the pending state.
  const DWORD original = _status.dwCurrentState;
  try {
    ReportStatus(SERVICE_STOP_PENDING);
    OnStop();
    ReportStatus(SERVICE_STOPPED);
  } catch (DWORD error) {
    WriteErrorEntry("Service Stop", error);
    ReportStatus(original);
  } catch (...) {
    WriteEventEntry("Service failed to stop.", TRACE_LEVEL_ERROR);
    ReportStatus(original);
  }
}

void CServiceBase::Pause() {
  try {
    ReportStatus(SERVICE_PAUSE_PENDING);
    OnPause();
    ReportStatus(SERVICE_PAUSED);
  } catch (DWORD error) {
    WriteErrorEntry("Service Pause", error);
    // A failed pause falls back to running, and a failed continue falls back to paused: the state
    // each operation started from.
    ReportStatus(SERVICE_RUNNING);
  } catch (...) {
    WriteEventEntry("Service failed to pause.", TRACE_LEVEL_ERROR);
    ReportStatus(SERVICE_RUNNING);
  }
}

void CServiceBase::Continue() {
  try {
    ReportStatus(SERVICE_CONTINUE_PENDING);
    OnContinue();
    ReportStatus(SERVICE_RUNNING);
  } catch (DWORD error) {
    WriteErrorEntry("Service Continue", error);
    ReportStatus(SERVICE_PAUSED);
  } catch (...) {
    WriteEventEntry("Service failed to resume.", TRACE_LEVEL_ERROR);
    ReportStatus(SERVICE_PAUSED);
  }
}

void CServiceBase::Shutdown() {
  try {
    // No pending state is reported before OnShutdown, and a failure reports nothing, so the last
    // reported state stays in place.
    OnShutdown();
    ReportStatus(SERVICE_STOPPED);
  } catch (DWORD error) {
    WriteErrorEntry("Service Shutdown", error);
  } catch (...) {
    WriteEventEntry("Service failed to shut down.", TRACE_LEVEL_ERROR);
  }
}

void CServiceBase::SessionChange(DWORD eventType, void* eventData) {
  try {
    OnSessionChange(eventType, eventData);
  } catch (DWORD error) {
    WriteErrorEntry("Service SessionChange", error);
  } catch (...) {
    WriteEventEntry("Service failed to SessionChange.", TRACE_LEVEL_ERROR);
  }
}

void CServiceBase::OnStart(DWORD, char**) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}
void CServiceBase::OnSessionChange(DWORD, void*) {}

void CServiceBase::ReportStatus(DWORD state, DWORD exitCode) {
  _status.dwCurrentState = state;
  _status.dwWin32ExitCode = exitCode;
  _status.dwWaitHint = 0;
  // Only pending states take a check point. SERVICE_RUNNING and SERVICE_STOPPED report 0 and leave
  // g_checkPoint unchanged.
  _status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : g_checkPoint++;
  SubmitStatus(_status);
}

void CServiceBase::SubmitStatus(const SERVICE_STATUS& status) {
  // The result is not examined: there is no one to tell.
  if (_statusHandle != nullptr) SetServiceStatus(_statusHandle, status);
}

void CServiceBase::WriteEventEntry(const std::string& message, std::uint8_t level) {
  if (_eventProvider != 0) EventWriteString(_eventProvider, level, 0, message);
}

void CServiceBase::WriteErrorEntry(const std::string& operation, DWORD error) {
  const std::string text =
      fmt::sprintf("%s failed w/err 0x%08lx", operation, static_cast<unsigned long>(error));
  // The formatted text is cut to fit kMaxEntryUnits UTF-16 units without splitting a character.
  WriteEventEntry(CutToUtf16Units(text, kMaxEntryUnits), TRACE_LEVEL_ERROR);
}

}  // namespace corvane
