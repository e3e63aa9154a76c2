// links: corvane_session corvane_platform
// corvane-control-interface as an administrator uses it, on a private root: the course each
// first argument selects, -install leaving a real service that answers on the channel, session
// changes sent with corvane-sc restarting the key-control helper, and -remove stopping it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "session/user_session_process.h"
#include "support/loopback_port.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::TestRoot;
using test::WaitFor;
using test::WriteRootFile;

constexpr const char* kName = "CorvaneControlInterface";

// The usage text, which each test below expects after some messages and alone for a malformed
// switch.
const char* const kUsage =
    "Parameters:\n"
    " -install  to install the service.\n"
    " -remove   to remove the service.\n"
    " -console  to run in console mode.\n";

struct Outcome {
  int status;
  std::string output;
};

// 2>&1 merges standard error into the output, so tests compare all printed text at once; -1 marks
// an end by signal.
Outcome Shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string output;
  std::array<char, 512> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Tool(const std::string& folder, const std::string& program) {
  return std::string(std::getenv("CORVANE_TOOLS_DIR")) + "/" + folder + "/" + program;
}

// SO_REUSEADDR lets the bind succeed past connections in TIME_WAIT, so a false result means a
// socket still holds the port.
bool PortIsFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// A missing file gives no lines, so a helper that never started counts as zero.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Signal 0 only checks that the pid exists; a process that has ended but is not yet reaped still
// counts as alive.
bool ProcessAlive(const std::string& pid) { return ::kill(std::stoi(pid), 0) == 0; }

// The executable is copied into the root, so that the key-control helper can sit beside it.
class CommandLineTest : public test::RootTest {
 protected:
  // A fresh loopback port per test goes into CORVANE_CHANNEL_PORT, which the programs started from
  // this process inherit.
  void SetUp() override {
    test::RootTest::SetUp();
    _port = test::FreeLoopbackPort();
    ::setenv("CORVANE_CHANNEL_PORT", std::to_string(_port).c_str(), 1);
    fs::create_directories(TestRoot() + "/opt/corvane");
    _program = TestRoot() + "/opt/corvane/corvane-control-interface";
    fs::copy_file(Tool("corvane_control_interface", "corvane-control-interface"), _program);
  }
  // Runs after every test, even a failed one: the service is removed and any helper left over is
  // ended; their output is ignored.
  void TearDown() override {
    Shell(_program + " -remove");
    TerminateProcessesByName(kKeyControlImageName);
  }

  Outcome Cci(const std::string& args) { return Shell(_program + " " + args); }
  Outcome Sc(const std::string& args) {
    return Shell(Tool("corvane_sc", "corvane-sc") + " " + args);
  }
  Outcome IsExist() {
    return Shell(Tool("corvane_client", "corvane-client") + " isexist CVN --plain --port " +
                 std::to_string(_port));
  }
  // Takes the number after "PID :" in the query output; empty when the service has no such line.
  std::string ServicePid() {
    const Outcome query = Sc(std::string("query ") + kName);
    std::smatch match;
    static const std::regex kPid("PID +: (\\d+)");
    return std::regex_search(query.output, match, kPid) ? match[1].str() : "";
  }

  std::uint16_t _port = 0;
  std::string _program;
};

// The client is retried until it exits 2, because the service may not be answering yet when
// -install returns.
TEST_F(CommandLineTest, InstallLeavesARunningServiceThatAnswersAndRemoveStopsAndDeletesIt) {
  const Outcome install = Cci("-install");
  EXPECT_EQ(install.status, 0);
  EXPECT_EQ(install.output,
            "CorvaneControlInterface is installed.\n"
            "CorvaneControlInterface is started.\n");
  // NotExist: the service answered, and the companion service is not installed here.
  Outcome isExist;
  EXPECT_TRUE(WaitFor([&] { return (isExist = IsExist()).status == 2; })) << isExist.output;
  EXPECT_EQ(isExist.output, "IsExist CVN: NotExist\n");
  EXPECT_NE(Sc(std::string("query ") + kName).output.find("4  RUNNING"), std::string::npos);
  const std::string pid = ServicePid();
  ASSERT_FALSE(pid.empty());

  // A second install fails with 0x431 and exit 0, the service already being there.
  const Outcome again = Cci("-Install");
  EXPECT_EQ(again.output, "CreateService failed w/err 0x00000431\n");

  const Outcome remove = Cci("-remove");
  EXPECT_EQ(remove.status, 0);
  // The number of dots after "Stopping" varies with how long the stop takes, so the pattern
  // accepts any count of one or more.
  EXPECT_TRUE(
      std::regex_match(remove.output, std::regex("Stopping CorvaneControlInterface\\.\\.*\n"
                                                 "CorvaneControlInterface is stopped\\.\n"
                                                 "CorvaneControlInterface is removed\\.\n")))
      << remove.output;
  // The process ends, every thread joined, and the port is free for the next start.
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(pid); }));
  EXPECT_TRUE(PortIsFree(_port));

  // Once the service is gone, a second remove fails with 0x424.
  EXPECT_EQ(Cci("-remove").output, "OpenService failed w/err 0x00000424\n");
}

// A remove that finds the service already stopped prints only the removal line; "/REMOVE" shows
// that a slash and upper case are accepted too.
TEST_F(CommandLineTest, RemovingAStoppedServicePrintsNoStoppingLine) {
  ASSERT_EQ(Cci("-install").status, 0);
  // The start returns while the service is still starting; no control reaches it until then.
  EXPECT_TRUE(WaitFor([&] {
    return Sc(std::string("query ") + kName).output.find("4  RUNNING") != std::string::npos;
  }));
  EXPECT_EQ(Sc(std::string("stop ") + kName).status, 0);
  const Outcome remove = Cci("/REMOVE");
  EXPECT_EQ(remove.output, "CorvaneControlInterface is removed.\n");
}

// Only a first argument of "-" or "/" followed by install or remove in any case selects a course;
// other dashed words print usage. Without a prefix the program runs as a service, which fails with
// 0x427 when no manager started it. Every case exits 0.
TEST_F(CommandLineTest, TheFirstArgumentSelectsTheCourse) {
  struct Case {
    std::string args;
    std::string output;
  };
  const std::string notByTheManager =
      std::string("Service failed to run w/err 0x00000427\n") + kUsage;
  const std::string installed =
      "CorvaneControlInterface is installed.\nCorvaneControlInterface is started.\n";
  const Case cases[] = {
      {"", notByTheManager},
      {"install", notByTheManager},  // no prefix: service mode
      {"install -console", notByTheManager},
      {"/INSTALL", installed},
      {"-Install", installed},
      {"-installer", kUsage},
      {"-", kUsage},
      {"--install", kUsage},
      {"/", kUsage},
      {"--help", kUsage},
      {"-remove", "OpenService failed w/err 0x00000424\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome run = Cci(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, c.output);
    // Removing after each install keeps the next install case from failing with an existing
    // service.
    if (c.output == installed) Cci("-remove");
  }
}

// Mode 0755 lets nobody reach the program in the root; the manager then refuses with 5, and the
// exit code is still 0.
TEST_F(CommandLineTest, InstallWithoutTheRightsIsRefusedAtTheManager) {
  fs::permissions(TestRoot(), fs::perms(0755));
  const Outcome run =
      Shell("setpriv --reuid=nobody --regid=nogroup --clear-groups -- " + _program + " -install");
  EXPECT_EQ(run.output, "OpenSCManager failed w/err 0x00000005\n");
  EXPECT_EQ(run.status, 0);
}

// The child sends standard output to a file before exec, and "w" empties it for each signal. Both
// front ends must answer before the signal; WNOHANG polling bounds the wait for the exit. The
// output must begin with the cloud setup failure, since no cloud settings exist in the root.
TEST_F(CommandLineTest, ConsoleModeServesBothFrontEndsAndStopsCleanlyOnSigintAndSigterm) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string output = TestRoot() + "/console.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen(output.c_str(), "w", stdout);
      ::execl(_program.c_str(), _program.c_str(), "-console", nullptr);
      ::_exit(127);
    }
    Outcome isExist;
    EXPECT_TRUE(WaitFor([&] { return (isExist = IsExist()).status == 2; })) << isExist.output;
    // The front end's RPC endpoint answers beside the channel: the live service is not there.
    Outcome isInstalled;
    EXPECT_TRUE(WaitFor([&] {
      return (isInstalled =
                  Shell(Tool("corvane_client", "corvane-client") + " rpc isinstalled 1 --json"))
                 .status == 2;
    })) << isInstalled.output;
    ::kill(pid, signal);
    int status = -1;
    EXPECT_TRUE(WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(PortIsFree(_port));
    // Every event entry is echoed; here the one for the missing cloud settings.
    std::ifstream in(output);
    const std::string printed((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(printed.rfind("2: InitializeCloud failed w/err 0x0000000", 0), 0u) << printed;
    EXPECT_NE(printed.find("\n4: Starting Rpc Server..\n"), std::string::npos) << printed;
  }
}

TEST_F(CommandLineTest, LogonAndUnlockSentWithCorvaneScRestartTheKeyControlHelper) {
  WriteRootFile("/run/corvane/console-session",
                ::getenv("USER") ? std::string(::getenv("USER")) : std::string("root"));
  const std::string pids = TestRoot() + "/keycontrol.pids";
  WriteRootFile("/opt/corvane/CorvaneKeyControl.exe",
                "#!/bin/sh\n"
                "echo $$ >> \"$CORVANE_ROOT/keycontrol.pids\"\n"
                "while :; do sleep 0.05; done\n",
                0755);
  ASSERT_EQ(Cci("-install").status, 0);
  // Install starts the first helper at once, before any session event.
  ASSERT_TRUE(WaitFor([&] { return Lines(pids).size() == 1; }));

  // Someone who may not manage services sends nothing.
  fs::permissions(TestRoot(), fs::perms(0755));
  const Outcome refused =
      Shell("setpriv --reuid=nobody --regid=nogroup --clear-groups -- " +
            Tool("corvane_sc", "corvane-sc") + " control " + kName + " sessionchange logon 2");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("error 5"), std::string::npos) << refused.output;
  EXPECT_EQ(Lines(pids).size(), 1u);

  struct Step {
    const char* event;
    std::size_t helpersStarted;  // in all, after the step
  };
  // The last column is the total number of helpers started so far: lock and logoff start none,
  // logon and unlock each start one more, and the unknown event 7 starts none.
  const Step steps[] = {{"lock", 1}, {"logon", 2}, {"logoff", 2}, {"unlock", 3}, {"7", 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event);
    const Outcome control =
        Sc(std::string("control ") + kName + " sessionchange " + step.event + " 2");
    EXPECT_EQ(control.status, 0) << control.output;
    // Steps that start a helper are waited for; steps that start none are checked against the
    // count at once.
    if (step.helpersStarted > 1) {
      EXPECT_TRUE(WaitFor([&] { return Lines(pids).size() == step.helpersStarted; }));
    }
    const auto started = Lines(pids);
    ASSERT_EQ(started.size(), step.helpersStarted);
    // Only the newest helper runs: each restart ended the one before.
    for (std::size_t i = 0; i + 1 < started.size(); ++i)
      EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(started[i]); })) << started[i];
    EXPECT_TRUE(ProcessAlive(started.back()));
  }

  // A stop leaves the helper running.
  Cci("-remove");
  EXPECT_TRUE(ProcessAlive(Lines(pids).back()));
}

}  // namespace
}  // namespace corvane
