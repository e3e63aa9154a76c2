// Programs on the signed-in user's desktop, started by a service that runs as root outside every
// user session: the key-control helper (restarted at start-up, logon and unlock) and package
// installers (run one at a time and awaited). The operations keep no state between calls and
// report nothing: each looks up the console session and the tokens afresh.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/errors.h"

namespace corvane {

using platform::DWORD;

// The key-control helper's image name; it lives in the folder of the service's executable.
inline constexpr const char* kKeyControlImageName = "CorvaneKeyControl.exe";

// What a caller of LaunchWithShellToken does with the process: waits for it, or leaves it to run
// on its own (then it is never left behind as a zombie).
enum class ProcessDisposition { kAwaited, kDetached };

// Ends (SIGKILL) every process on the computer whose image name is exactly `imageName`,
// whatever its user or session. Failures are silent.
void TerminateProcessesByName(const std::string& imageName);

// Starts the key-control helper from the executable's folder as the console user, with the
// user's environment, and does not wait for it. Starts nothing without a console session.
void LaunchKeyControl();

// Runs `commandLine` (Windows quoting, no shell; a bare program name is looked up in the system
// folder first) in the console session with the user's full token, i.e. as root with the user's
// environment, and waits without a time limit. Returns the exit code (0..255 on Linux), or
// 0xFFFFFFFF when nothing was started: no console session, a user who is no administrator, a
// program that cannot run, or a line over 511 UTF-16 units (refused, never cut).
DWORD CreateProcessAndWait(const std::string& commandLine);

// The fallback when the console user's token cannot be had: starts `commandLine` as the user
// of the caller's own desktop, that is of the graphical login session the calling process runs
// in, with that user's environment. A service runs in no such session, so there it answers
// false. On true, `processId` holds the started process.
bool LaunchWithShellToken(const std::string& commandLine, ProcessDisposition disposition,
                          pid_t* processId);

}  // namespace corvane
