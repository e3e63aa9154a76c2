// links: corvane_platform
// What a started program inherits from its starter, and what a failed start leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/temp_root.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using test::RootTest;
using test::TestRoot;

// The signal and file-creation state of a process as the kernel reported it: "Umask" (octal),
// "SigBlk" and "SigIgn" (hexadecimal masks).
std::map<std::string, std::uint64_t> ReportedState(const std::string& path) {
  for (int i = 0; i < 500 && !fs::exists(path + ".done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(path);
  std::map<std::string, std::uint64_t> state;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    const std::string name = line.substr(0, colon);
    state[name] = std::stoull(line.substr(colon + 1), nullptr, name == "Umask" ? 8 : 16);
  }
  return state;
}

std::uint64_t SignalBit(int signal) { return std::uint64_t{1} << (signal - 1); }

// A caller in the worst state a service manager's user can leave: signals blocked and ignored,
// and a mask that keeps every new file private. Restored when the test ends.
class HostileCallerState {
 public:
  HostileCallerState() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &_term);
    sigaction(SIGHUP, &ignore, &_hup);
    _umask = umask(077);
  }
  ~HostileCallerState() {
    umask(_umask);
    sigaction(SIGHUP, &_hup, nullptr);
    sigaction(SIGTERM, &_term, nullptr);
    pthread_sigmask(SIG_SETMASK, &_mask, nullptr);
  }

 private:
  sigset_t _mask;
  struct sigaction _term {};
  struct sigaction _hup {};
  mode_t _umask;
};

class ProcessLaunchTest : public RootTest {};

TEST_F(ProcessLaunchTest, StartedProgramBeginsWithNoSignalBlockedOrIgnoredAndUmask022) {
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detached" : "a child");
    const std::string out = TestRoot() + (detach ? "/detached" : "/child");
    LaunchOptions options;
    // Perl, unlike a shell, leaves the signal mask it starts with as it is.
    options.argv = {"/usr/bin/perl", "-e",
                    "open(S, '/proc/self/status'); open(O, '>', $ARGV[0]);"
                    "print O grep(/^(SigBlk|SigIgn|Umask):/, <S>); close(O);"
                    "open(D, '>', \"$ARGV[0].done\");",
                    out};
    options.detach = detach;
    pid_t pid = 0;
    {
      const HostileCallerState hostile;
      ASSERT_EQ(LaunchProcess(options, &pid), ERROR_SUCCESS);
    }
    if (!detach) {
      EXPECT_EQ(WaitForProcessExit(pid), 0u);
    }
    const auto state = ReportedState(out);
    EXPECT_EQ(state.at("Umask"), 0022u);
    // Perl ignores SIGFPE itself, so only the signals the caller changed are looked at.
    const std::uint64_t callersSignals =
        SignalBit(SIGTERM) | SignalBit(SIGUSR1) | SignalBit(SIGHUP);
    EXPECT_EQ(state.at("SigBlk") & callersSignals, 0u) << "blocked";
    EXPECT_EQ(state.at("SigIgn") & callersSignals, 0u) << "ignored";
  }
}

TEST_F(ProcessLaunchTest, CallersSignalStateIsItsOwnAgainAfterALaunch) {
  const HostileCallerState hostile;
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  LaunchOptions options;
  options.argv = {"/bin/true"};
  pid_t pid = 0;
  ASSERT_EQ(LaunchProcess(options, &pid), ERROR_SUCCESS);
  WaitForProcessExit(pid);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (const int signal : {SIGTERM, SIGUSR1, SIGINT, SIGCHLD}) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal));
  }
}

int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(ProcessLaunchTest, LaunchThatRunsOutOfDescriptorsLeavesNoneOpen) {
  // Room for exactly three more descriptors: /dev/null and the error pipe of a detached launch
  // fit, its second pipe does not.
  int spare[4];
  for (int& fd : spare) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const rlim_t limit = static_cast<rlim_t>(spare[3]);
  for (const int fd : spare) ::close(fd);
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
  const int before = OpenDescriptorCount();

  LaunchOptions options;
  options.argv = {"/bin/true"};
  options.detach = true;
  pid_t pid = 0;
  rlimit tight = previous;
  tight.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const DWORD error = LaunchProcess(options, &pid);
  setrlimit(RLIMIT_NOFILE, &previous);

  EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace corvane::platform
