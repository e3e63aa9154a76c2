/*
 * Implements the service object. OnStart reads a device status under the start lock and the WMI
 * lock, and may stop the service there. Otherwise it initialises the cloud settings, builds and
 * starts the local command server around a channel installer, and relaunches the key-control
 * process. Logon and unlock session events relaunch that process again. Event entries can be
 * echoed to standard output. The nested host turns the command server's errors into event entries
 * and its diagnostics into debug output.
 */
#include "service/sample_service.h"

#include <fmt/printf.h>

#include <cstdio>
#include <new>

#include "channel/channel_installer.h"
#include "cloud/cloud_settings.h"
#include "cloud/cloud_variables.h"
#include "platform/debug_output.h"
#include "session/user_session_process.h"
#include "wmi/acpi_wmi.h"

namespace corvane {

using namespace platform;

namespace {

// Maps a settings error to the phrase printed after the file path; e.g. ERROR_PATH_NOT_FOUND
// yields "<path> is missing". Any code not listed reads "cannot be read".
const char* SettingsFailureReason(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "is missing";
    case ERROR_ACCESS_DENIED:
      return "is open to other users or may not be read";
    case ERROR_INVALID_DATA:
      return "is not valid";
    default:
      return "cannot be read";
  }
}

// Ends every process with that image name before launching a new one.
void RestartKeyControl() {
  TerminateProcessesByName(kKeyControlImageName);
  LaunchKeyControl();
}

}  // namespace

CSampleService::CSampleService(const LocalCommandServerOptions& serverOptions,
                               const std::string& providerId)
    : CServiceBase(kServiceName, providerId), _serverOptions(serverOptions) {}

// Resetting in the body ends the server before any member or the base is destroyed.
CSampleService::~CSampleService() { _commandServer.reset(); }

void CSampleService::WriteEventEntry(const std::string& message, std::uint8_t level) {
  // Printed as the level, then the text; e.g. level 2 with "x" prints "2: x".
  if (_consoleEcho) {
    std::fputs(fmt::sprintf("%d: %s\n", level, message).c_str(), stdout);
    std::fflush(stdout);
  }
  CServiceBase::WriteEventEntry(message, level);
}

void CSampleService::StartCommandServer() {
  std::unique_ptr<ChannelInstaller> installer = MakeChannelInstaller();
  // Without usable settings every cloud request fails; say why, once, where an administrator
  // looks, rather than let it look like an outage of the token service later.
  const DWORD settings = InitializeCloud();
  // The failure is reported, but start-up goes on and the server is created either way.
  if (settings != ERROR_SUCCESS) {
    const std::string path = CloudSettingsPath();
    const char* reason = SettingsFailureReason(settings);
    // The code is printed as eight hex digits, e.g. ERROR_ACCESS_DENIED (5) as 0x00000005.
    WriteEventEntry(fmt::sprintf("InitializeCloud failed w/err 0x%08lx: the cloud settings file "
                                 "%s %s",
                                 static_cast<unsigned long>(settings), path, reason),
                    TRACE_LEVEL_ERROR);
    installer->WriteLogLine(fmt::sprintf("InitializeCloud: the cloud settings file %s %s (0x%08lx)",
                                         path, reason, static_cast<unsigned long>(settings)));
  }
  // The installer moves into the server here, so any logging through it has to happen before this
  // line.
  _commandServer =
      std::make_unique<LocalCommandServer>(_serverOptions, std::move(installer), _channelHost);
  // A failed start has reported itself through the host.
  _commandServer->Start();
}

void CSampleService::OnStart(DWORD, char**) {
  WriteEventEntry("CppWindowsService in OnStart", TRACE_LEVEL_INFORMATION);
  bool stopped = false;
  {
    std::lock_guard start(_startLock);
    // The installer's edition check uses the device too; the two never overlap.
    platform::MutexLock device(g_WmiLock);
    if (WMI_Open()) {
      std::int32_t deviceStatus = 0;
      // Stops only when the read succeeds, the status is not -2, and its low 16 bits are zero. For
      // example, 0x00010000 stops the service, while 0x00010001 and 0xFFFFFFFE do not.
      if (WMI_DSTS(kStartDeviceId, &deviceStatus) && deviceStatus != kDeviceStatusNeverStops &&
          (static_cast<std::uint32_t>(deviceStatus) & 0xFFFF) == 0) {
        Stop();
        // Start-up is abandoned only if Stop actually reached SERVICE_STOPPED; otherwise the
        // command server still starts.
        stopped = status().dwCurrentState == SERVICE_STOPPED;
      }
      WMI_Close();
    }
  }
  if (stopped) return;
  StartCommandServer();
  RestartKeyControl();
}

void CSampleService::OnStop() {
  WriteEventEntry("CppWindowsService in OnStop", TRACE_LEVEL_INFORMATION);
}

void CSampleService::OnSessionChange(DWORD eventType, void*) {
  // Other session events are ignored.
  if (eventType == WTS_SESSION_LOGON || eventType == WTS_SESSION_UNLOCK) RestartKeyControl();
}

// Command-server errors become error-level event entries, which are also echoed in console mode.
void CSampleService::EventChannelHost::WriteErrorEvent(const std::string& text) {
  _service.WriteEventEntry(text, TRACE_LEVEL_ERROR);
}

void CSampleService::EventChannelHost::OutputDebug(const std::string& text) {
  OutputDebugString(text);
}

}  // namespace corvane
