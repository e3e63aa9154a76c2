#include "session/user_session_process.h"

#include <fmt/printf.h>

#include <csignal>

#include "platform/process.h"
#include "platform/sessions.h"
#include "platform/utf16_length.h"

namespace corvane {
namespace {

constexpr DWORD kNothingStarted = 0xFFFFFFFF;
// The callers hand over lines of at most 511 UTF-16 units; a longer one is refused, not cut.
constexpr size_t kMaxCommandLineUnits = 511;

// The folder of a path: everything before its last '/' (on Linux '\' is part of a name).
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

DWORD StartAsUser(const platform::UserToken& token, const std::string& commandLine,
                  ProcessDisposition disposition, pid_t* processId) {
  return platform::CreateProcessAsUser(token, commandLine, platform::CreateEnvironmentBlock(token),
                                       disposition == ProcessDisposition::kDetached, processId);
}

}  // namespace

void TerminateProcessesByName(const std::string& imageName) {
  for (const pid_t pid : platform::FindProcessesByImageName(imageName))
    platform::SignalProcess(pid, SIGKILL);
}

void LaunchKeyControl() {
  const std::string module = platform::GetModuleFileName();
  if (module.empty()) return;
  const std::string program = FolderOf(module) + "/" + kKeyControlImageName;
  // The quoted line could not name a path that holds a quote itself.
  if (program.find('"') != std::string::npos) return;
  const std::string commandLine = fmt::sprintf("\"%s\"", program);
  if (platform::Utf16Length(commandLine) > kMaxCommandLineUnits) return;

  const auto session = platform::GetActiveConsoleSession();
  if (!session) return;
  platform::UserToken token;
  pid_t processId = 0;
  if (!platform::QueryUserToken(*session, &token)) {
    LaunchWithShellToken(commandLine, ProcessDisposition::kDetached, &processId);
    return;
  }
  StartAsUser(token, commandLine, ProcessDisposition::kDetached, &processId);
}

DWORD CreateProcessAndWait(const std::string& commandLine) {
  if (platform::Utf16Length(commandLine) > kMaxCommandLineUnits) return kNothingStarted;
  const auto session = platform::GetActiveConsoleSession();
  if (!session) return kNothingStarted;

  platform::UserToken token;
  pid_t processId = 0;
  if (!platform::QueryUserToken(*session, &token)) {
    if (!LaunchWithShellToken(commandLine, ProcessDisposition::kAwaited, &processId))
      return kNothingStarted;
    return platform::WaitForProcessExit(processId);
  }
  platform::UserToken linked;
  if (!platform::GetLinkedToken(token, &linked)) return kNothingStarted;
  if (StartAsUser(linked, commandLine, ProcessDisposition::kAwaited, &processId) !=
      platform::ERROR_SUCCESS)
    return kNothingStarted;
  return platform::WaitForProcessExit(processId);
}

bool LaunchWithShellToken(const std::string& commandLine, ProcessDisposition disposition,
                          pid_t* processId) {
  // Starting a program as another user needs root; a caller without it fails at the start
  // itself, so there is no privilege to switch on first.
  platform::UserToken shellToken;
  if (!platform::QueryShellToken(&shellToken)) return false;
  return StartAsUser(shellToken, commandLine, disposition, processId) == platform::ERROR_SUCCESS;
}

}  // namespace corvane
