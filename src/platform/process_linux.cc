#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/unique_fd.h"

extern char** environ;

namespace corvane::platform {
namespace {

// The file-creation mask every started program begins with.
constexpr mode_t kChildUmask = 022;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Everything the child uses, made before fork() so the child only makes async-signal-safe calls.
struct ChildPlan {
  std::string program;
  std::vector<char*> argv;
  char** envp = nullptr;
  std::vector<char*> ownEnv;
  const Credentials* credentials = nullptr;
  const char* workingDirectory = nullptr;
  bool detach = false;
  int devNull = -1;
};

// A started program begins as if started from a fresh session, whoever started it: no signal
// blocked or ignored (a caller that ignores SIGTERM would otherwise make its children unstoppable)
// and files created readable by all but writable by the owner only.
void ResetProcessState() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &byDefault, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::umask(kChildUmask);
}

// Runs in the child (or, when detached, the grandchild): never returns.
[[noreturn]] void ExecChild(const ChildPlan& plan, int errorPipe) {
  if (plan.detach) {
    ::setsid();
    ::dup2(plan.devNull, STDIN_FILENO);
    ::dup2(plan.devNull, STDOUT_FILENO);
    ::dup2(plan.devNull, STDERR_FILENO);
  }
  // Handles are not inherited: everything above stderr closes on exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ResetProcessState();
  int err = 0;
  if (plan.credentials) {
    const auto& c = *plan.credentials;
    if (::setgroups(c.groups.size(), c.groups.data()) != 0 || ::setgid(c.gid) != 0 ||
        ::setuid(c.uid) != 0)
      err = errno;
  }
  if (err == 0 && plan.workingDirectory && ::chdir(plan.workingDirectory) != 0) err = errno;
  if (err == 0) {
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp);
    err = errno;
  }
  (void)!::write(errorPipe, &err, sizeof err);
  ::_exit(127);
}

// Reads the child's exec report: 0 once exec succeeded (the pipe closed), else the errno.
int ReadExecReport(int fd) {
  int err = 0;
  ssize_t n;
  do n = ::read(fd, &err, sizeof err);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

ssize_t ReadFully(int fd, void* buffer, size_t size) {
  ssize_t n;
  do n = ::read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

DWORD LaunchError(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    default:
      return Win32ErrorFromErrno(err);
  }
}

// A close-on-exec pipe: [0] the reading end, [1] the writing end.
DWORD OpenPipe(UniqueFd ends[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
  ends[0].Reset(fds[0]);
  ends[1].Reset(fds[1]);
  return ERROR_SUCCESS;
}

// Blocks every signal for its lifetime, so that no handler of ours runs in a child between
// fork() and the reset of its signal state.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &_previous);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t _previous;
};

}  // namespace

std::string FindProgram(const std::string& name, const std::vector<std::string>& folders) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
  std::vector<std::string> candidates = folders;
  const char* path = std::getenv("PATH");
  std::stringstream pathList(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(pathList, dir, ':');)
    candidates.push_back(dir.empty() ? "." : dir);
  for (const auto& dir : candidates) {
    std::string full = dir + "/" + name;
    if (IsExecutableFile(full)) return full;
  }
  return {};
}

DWORD LaunchProcess(const LaunchOptions& options, pid_t* pid) {
  if (options.argv.empty()) return ERROR_INVALID_PARAMETER;
  ChildPlan plan;
  plan.program = FindProgram(options.argv[0], options.searchFolders);
  if (plan.program.empty()) return ERROR_FILE_NOT_FOUND;
  plan.argv = CStrings(options.argv);
  if (options.environment) {
    plan.ownEnv = CStrings(*options.environment);
    plan.envp = plan.ownEnv.data();
  } else {
    plan.envp = environ;
  }
  plan.credentials = options.credentials ? &*options.credentials : nullptr;
  plan.workingDirectory =
      options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  plan.detach = options.detach;
  UniqueFd devNull;
  if (plan.detach) {
    devNull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.valid()) return Win32ErrorFromErrno(errno);
    plan.devNull = devNull.get();
  }
  UniqueFd errorPipe[2];
  UniqueFd pidPipe[2];
  if (const DWORD error = OpenPipe(errorPipe); error != ERROR_SUCCESS) return error;
  if (plan.detach) {
    if (const DWORD error = OpenPipe(pidPipe); error != ERROR_SUCCESS) return error;
  }

  pid_t child;
  int forkErrno = 0;
  {
    const AllSignalsBlocked blocked;
    child = ::fork();
    forkErrno = errno;
    if (child == 0) {
      // The child's copies of the descriptors close on exec or at _exit.
      if (!plan.detach) ExecChild(plan, errorPipe[1].get());
      // Detached: the intermediate child starts the real one and ends, so init adopts it.
      const pid_t grandchild = ::fork();
      if (grandchild == 0) ExecChild(plan, errorPipe[1].get());
      (void)!::write(pidPipe[1].get(), &grandchild, sizeof grandchild);
      ::_exit(grandchild > 0 ? 0 : 1);
    }
  }
  // Only the children hold the writing ends now, so a read sees the end once they are gone.
  errorPipe[1].Reset();
  pidPipe[1].Reset();
  devNull.Reset();
  if (child < 0) return Win32ErrorFromErrno(forkErrno);

  pid_t started = child;
  if (plan.detach) {
    pid_t grandchild = -1;
    const bool gotPid = ReadFully(pidPipe[0].get(), &grandchild, sizeof grandchild) ==
                        static_cast<ssize_t>(sizeof grandchild);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!gotPid || grandchild <= 0) return ERROR_NOT_ENOUGH_MEMORY;
    started = grandchild;
  }
  const int execError = ReadExecReport(errorPipe[0].get());
  if (execError != 0) {
    if (!plan.detach) WaitForProcessExit(child);
    return LaunchError(execError);
  }
  *pid = started;
  return ERROR_SUCCESS;
}

DWORD WaitForProcessExit(pid_t pid) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r != pid) return 0xFFFFFFFFu;
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
  return 0xFFFFFFFFu;
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: fields resume after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  std::string skip;
  for (int field = 4; field < 22; ++field) fields >> skip;  // fields 4..21
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

bool IsProcessRunning(pid_t pid, std::uint64_t startTime) {
  if (pid <= 0) return false;
  const auto actual = ProcessStartTime(pid);
  return actual && *actual == startTime;
}

bool SignalProcess(pid_t pid, int signal) { return pid > 0 && ::kill(pid, signal) == 0; }

}  // namespace corvane::platform
