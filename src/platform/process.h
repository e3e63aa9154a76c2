// Starting, waiting for and ending real processes. Everything the child needs (argv, environment,
// identity) is prepared before fork(); the child only changes identity and execs, and reports an
// exec failure back through a close-on-exec pipe, so a launch either runs the program or fails
// with a Windows error code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace corvane::platform {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct LaunchOptions {
  // argv[0] is a path or a bare name looked up in `searchFolders` and then in PATH.
  std::vector<std::string> argv;
  std::vector<std::string> searchFolders;
  // Entries "NAME=value"; unset: the caller's environment.
  std::optional<std::vector<std::string>> environment;
  // Unset: the caller's identity.
  std::optional<Credentials> credentials;
  // Empty: the caller's working directory.
  std::string workingDirectory;
  // A detached process is not our child: it outlives us, runs in a session of its own with
  // stdin/stdout/stderr on /dev/null, and is never left behind as a zombie.
  bool detach = false;
};

// Starts the program. It begins with no signal blocked or ignored and umask 022, whatever the
// caller's own state. On success returns 0 and stores the process id; otherwise the Win32 error
// (ERROR_FILE_NOT_FOUND for a program that does not exist, ERROR_ACCESS_DENIED for one that may
// not be run, ERROR_BAD_EXE_FORMAT, ...); a failed launch leaves no descriptor open.
DWORD LaunchProcess(const LaunchOptions& options, pid_t* pid);

// Waits without a time limit for a (non-detached) child and returns its exit code; a child
// ended by a signal gives 128 + the signal's number, as shells report it. Returns 0xFFFFFFFF
// when `pid` is not our child.
DWORD WaitForProcessExit(pid_t pid);

// The kernel's start time of a process (clock ticks since boot), to tell a process from a later
// one that reuses its id; nullopt when no such process exists.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

// True while the process with this id and start time runs (a zombie counts as ended).
bool IsProcessRunning(pid_t pid, std::uint64_t startTime);

// Finds a program: a name with a '/' is taken as it stands; a bare name is looked up in
// `folders` first, then in PATH. Empty when nothing executable is found.
std::string FindProgram(const std::string& name, const std::vector<std::string>& folders);

// Sends `signal` to the process; false when it does not exist or may not be signalled.
bool SignalProcess(pid_t pid, int signal);

}  // namespace corvane::platform
