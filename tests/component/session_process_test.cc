// links: corvane_session corvane_platform
// Processes in the console user's session, run for real as the current user (root): the console
// user is named by the root, so no user account is created.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/sessions.h"
#include "session/user_session_process.h"
#include "support/file_tree.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::RootTest;
using test::TestRoot;
using test::WriteRootFile;

constexpr DWORD kNothingStarted = 0xFFFFFFFF;
constexpr const char* kConsoleSessionFile = "/run/corvane/console-session";
constexpr const char* kRecordFile = "/recorded";

// A program that records how it was started, then exits with its first argument or `exitCode`.
std::string RecordingScript(int exitCode) {
  return "#!/bin/sh\n"
         "{ echo \"program=$0\"; for a in \"$@\"; do echo \"arg=$a\"; done\n"
         "  echo \"uid=$(id -u)\"; echo \"HOME=$HOME\"; echo \"USER=$USER\"\n"
         "  echo \"VENDOR=${VENDOR-unset}\"; echo \"caller=${CORVANE_SESSION_TEST_CALLER-unset}\"\n"
         "} > \"$CORVANE_ROOT" +
         std::string(kRecordFile) + "\"\nexit " + std::to_string(exitCode) + "\n";
}

std::string WriteProgram(const std::string& relativePath, const std::string& script) {
  return WriteRootFile(relativePath, script, 0755);
}

// The recorded lines; empty when the program never ran.
std::vector<std::string> Recorded() {
  std::ifstream in(TestRoot() + kRecordFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Args(const std::vector<std::string>& recorded) {
  std::vector<std::string> args;
  for (const auto& line : recorded)
    if (line.rfind("arg=", 0) == 0) args.push_back(line.substr(4));
  return args;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class UserSessionProcessTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the full token runs as root, which needs root";
    WriteRootFile(kConsoleSessionFile, "root\n");
  }

  // True when this process runs on a desktop of its own, where the shell-token fallback works.
  static bool OnADesktop() {
    platform::UserToken token;
    return platform::QueryShellToken(&token);
  }
};

TEST_F(UserSessionProcessTest, InstallerRunsAsRootWithTheUsersEnvironmentAndItsExitCodeReturns) {
  WriteRootFile("/etc/environment", "VENDOR=velmora\n");
  const std::string program =
      WriteProgram("/opt/Package Dir/silentinstall.bat", RecordingScript(42));
  ::setenv("CORVANE_SESSION_TEST_CALLER", "leaked", 1);
  const DWORD exitCode = CreateProcessAndWait("\"" + program + "\"");
  ::unsetenv("CORVANE_SESSION_TEST_CALLER");

  EXPECT_EQ(exitCode, 42u);
  const auto recorded = Recorded();
  EXPECT_TRUE(Contains(recorded, "program=" + program));
  EXPECT_TRUE(Args(recorded).empty());
  EXPECT_TRUE(Contains(recorded, "uid=0"));
  EXPECT_TRUE(Contains(recorded, "HOME=/root"));
  EXPECT_TRUE(Contains(recorded, "USER=root"));
  EXPECT_TRUE(Contains(recorded, "VENDOR=velmora"));
  EXPECT_TRUE(Contains(recorded, "caller=unset"));
}

TEST_F(UserSessionProcessTest, ExitCodesComeBackAsTheProgramGaveThem) {
  // Linux exit codes are 0..255, so these are the whole range's edges and a middle value.
  const std::string program = WriteProgram("/opt/setup/setup.exe", "#!/bin/sh\nexit \"$1\"\n");
  for (const DWORD code : {0u, 3u, 255u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CreateProcessAndWait(program + " " + std::to_string(code)), code);
  }
}

TEST_F(UserSessionProcessTest, CommandLinesSplitByWindowsRulesAndRunWithoutAShell) {
  const std::string root = TestRoot();
  WriteProgram("/usr/lib/corvane/system32/msiexec", RecordingScript(0));
  WriteProgram("/usr/lib/corvane/system32/true", RecordingScript(5));
  const std::string setup = WriteProgram("/opt/Package Dir/silentinstall.bat", RecordingScript(0));
  struct Case {
    const char* name;
    std::string commandLine;
    DWORD exitCode;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"bare name from the system folder",
       "msiexec /i \"" + root + "/pkg dir/x.msi\" /quiet",
       0,
       root + "/usr/lib/corvane/system32/msiexec",
       {"/i", root + "/pkg dir/x.msi", "/quiet"}},
      {"system folder before PATH", "true", 5, root + "/usr/lib/corvane/system32/true", {}},
      {"quotes, escapes and shell characters",
       "\"" + setup + "\" a\\\"b \"c d\" $HOME;echo >x",
       0,
       setup,
       {"a\"b", "c d", "$HOME;echo", ">x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root + kRecordFile);
    EXPECT_EQ(CreateProcessAndWait(c.commandLine), c.exitCode);
    const auto recorded = Recorded();
    EXPECT_TRUE(Contains(recorded, "program=" + c.program));
    EXPECT_EQ(Args(recorded), c.args);
  }
}

TEST_F(UserSessionProcessTest, NothingRunsWithoutAnAdministratorAtTheConsole) {
  const std::string program =
      "\"" + WriteProgram("/opt/setup/setup.exe", RecordingScript(0)) + "\"";
  // Open to every user, so that a program started as the wrong user would run and be noticed.
  fs::permissions(TestRoot(), fs::perms(0755));
  struct Case {
    const char* name;
    const char* consoleUser;
    bool skipOnADesktop;
  };
  const Case cases[] = {
      {"nobody at the console", "", false},
      {"a user who is no administrator", "nobody", false},
      // No token for the session: the shell-token fallback, which has no desktop here.
      {"a session without a known user", "no-such-user-corvane", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.skipOnADesktop && OnADesktop()) continue;
    WriteRootFile(kConsoleSessionFile, c.consoleUser);
    EXPECT_EQ(CreateProcessAndWait(program), kNothingStarted);
    EXPECT_TRUE(Recorded().empty());
  }
  fs::permissions(TestRoot(), fs::perms(0700));
}

TEST_F(UserSessionProcessTest, ProgramThatCannotStartGivesNothingStarted) {
  WriteRootFile("/opt/setup/not-executable.exe", "#!/bin/sh\nexit 0\n", 0644);
  for (const std::string& line :
       {TestRoot() + "/opt/setup/missing.exe", TestRoot() + "/opt/setup/not-executable.exe",
        std::string("corvane-no-such-program"), std::string()}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(CreateProcessAndWait(line), kNothingStarted);
  }
}

TEST_F(UserSessionProcessTest, LinesOver511Utf16UnitsAreRefusedNotCut) {
  const std::string program = WriteProgram("/opt/setup/setup.exe", RecordingScript(0));
  const std::string head = "\"" + program + "\" ";
  struct Case {
    const char* name;
    std::string padding;  // fills the line to its length in UTF-16 units
    size_t units;
    bool runs;
  };
  const auto ascii = [&](size_t units) { return std::string(units - head.size(), 'a'); };
  const Case cases[] = {
      {"511 units", ascii(511), 511, true},
      {"512 units", ascii(512), 512, false},
      {"511 units of two-byte characters",
       [&] {
         std::string s;
         for (size_t i = head.size(); i < 511; ++i) s += "\xC3\xA9";  // é
         return s;
       }(),
       511, true},
      // A character beyond the basic plane takes two units.
      {"510 units and one four-byte character", ascii(510) + "\xF0\x9F\x98\x80", 512, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(TestRoot() + kRecordFile);
    EXPECT_EQ(CreateProcessAndWait(head + c.padding), c.runs ? 0u : kNothingStarted);
    const auto args = Args(Recorded());
    if (c.runs) {
      EXPECT_EQ(args, std::vector<std::string>{c.padding});
    } else {
      EXPECT_TRUE(Recorded().empty());
    }
  }
}

TEST_F(UserSessionProcessTest, TerminateEndsEveryProcessOfExactlyThatImageName) {
  // Longer than the 15 characters the kernel keeps of a command name, and unique to this run.
  const std::string name = "CorvaneTerminateProbe" + std::to_string(::getpid()) + ".exe";
  std::string lowerName = name;
  for (auto& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string sleep = platform::FindProgram("sleep", {});
  ASSERT_FALSE(sleep.empty());
  // The last runs on another machine root: not this machine's process.
  const std::vector<std::string> paths = {TestRoot() + "/one/" + name, TestRoot() + "/two/" + name,
                                          TestRoot() + "/one/" + lowerName,
                                          TestRoot() + "/three/" + name};
  std::vector<pid_t> pids;
  for (const auto& path : paths) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(sleep, path);
    platform::LaunchOptions options;
    options.argv = {path, "30"};
    if (path == paths.back()) options.environment = {"CORVANE_ROOT=" + TestRoot() + "/three"};
    pid_t pid = 0;
    ASSERT_EQ(platform::LaunchProcess(options, &pid), platform::ERROR_SUCCESS);
    pids.push_back(pid);
  }
  const auto otherCaseStart = platform::ProcessStartTime(pids[2]);
  const auto otherRootStart = platform::ProcessStartTime(pids[3]);

  TerminateProcessesByName(name);

  EXPECT_EQ(platform::WaitForProcessExit(pids[0]), 128u + SIGKILL);
  EXPECT_EQ(platform::WaitForProcessExit(pids[1]), 128u + SIGKILL);
  ASSERT_TRUE(otherCaseStart && otherRootStart);
  EXPECT_TRUE(platform::IsProcessRunning(pids[2], *otherCaseStart));
  EXPECT_TRUE(platform::IsProcessRunning(pids[3], *otherRootStart));
  for (const pid_t survivor : {pids[2], pids[3]}) {
    platform::SignalProcess(survivor, SIGKILL);
    platform::WaitForProcessExit(survivor);
  }
}

TEST_F(UserSessionProcessTest, KeyControlStartsFromTheExecutablesFolderAndIsNotAwaited) {
  const std::string module = platform::GetModuleFileName();
  const std::string helper = module.substr(0, module.rfind('/')) + "/" + kKeyControlImageName;
  const std::string root = TestRoot();
  {
    std::ofstream out(helper);
    out << "#!/bin/sh\n"
           "echo \"$0 $(id -u) $HOME\" > \"$CORVANE_ROOT/keycontrol.tmp\"\n"
           "mv \"$CORVANE_ROOT/keycontrol.tmp\" \"$CORVANE_ROOT/keycontrol.started\"\n"
           "i=0\n"
           "while [ ! -e \"$CORVANE_ROOT/keycontrol.release\" ] && [ $i -lt 500 ]; do\n"
           "  sleep 0.02; i=$((i+1))\n"
           "done\n"
           "touch \"$CORVANE_ROOT/keycontrol.ended\"\n";
  }
  fs::permissions(helper, fs::perms(0755));

  LaunchKeyControl();
  const bool started = test::WaitForFile(root + "/keycontrol.started");
  // Still waiting for its release: the launch returned without awaiting it.
  EXPECT_FALSE(fs::exists(root + "/keycontrol.ended"));
  WriteRootFile("/keycontrol.release", "");
  const bool ended = test::WaitForFile(root + "/keycontrol.ended");
  fs::remove(helper);

  ASSERT_TRUE(started);
  EXPECT_TRUE(ended);
  std::ifstream in(root + "/keycontrol.started");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, helper + " 0 /root");
}

// Run by the test below in a copy of this program: the launch alone, from wherever the copy lies.
TEST_F(UserSessionProcessTest, KeyControlLaunchOnly) {
  if (std::getenv("CORVANE_KEY_CONTROL_LAUNCH_ONLY") == nullptr) GTEST_SKIP() << "run by a test";
  LaunchKeyControl();
}

// The quoted line that names the helper must fit the 511 units a command line may hold: from a
// folder whose path makes it longer, nothing is started (the line is refused, not cut).
TEST_F(UserSessionProcessTest, KeyControlFromAFolderTooLongForTheCommandLineStartsNothing) {
  const std::string module = platform::GetModuleFileName();
  const std::string programName = module.substr(module.rfind('/') + 1);
  const std::string longName(200, 'k');
  struct Case {
    const char* what;
    std::string folder;
    bool starts;
  };
  const Case cases[] = {
      {"a short folder", TestRoot() + "/short", true},
      {"a folder past the limit", TestRoot() + "/" + longName + "/" + longName + "/" + longName,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.folder);
    const std::string copy = c.folder + "/" + programName;
    std::error_code linked;
    fs::create_hard_link(module, copy, linked);
    if (linked) fs::copy_file(module, copy);
    const std::string marker = c.folder + "/started";
    {
      std::ofstream out(c.folder + "/" + kKeyControlImageName);
      out << "#!/bin/sh\ntouch '" << marker << "'\n";
    }
    fs::permissions(c.folder + "/" + kKeyControlImageName, fs::perms(0755));

    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("CORVANE_KEY_CONTROL_LAUNCH_ONLY", "1", 1);
      ::execl(copy.c_str(), copy.c_str(), "--gtest_filter=*.KeyControlLaunchOnly", nullptr);
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(platform::WaitForProcessExit(child), 0u);
    // The helper is not awaited: give it the time the short case shows to be enough.
    EXPECT_EQ(test::WaitForFile(marker), c.starts);
  }
}

TEST_F(UserSessionProcessTest, ShellTokenFallbackStartsNothingOutsideADesktop) {
  if (OnADesktop()) GTEST_SKIP() << "this process runs on a desktop of its own";
  const std::string program = WriteProgram("/opt/setup/setup.exe", RecordingScript(0));
  pid_t pid = 0;
  EXPECT_FALSE(LaunchWithShellToken("\"" + program + "\"", ProcessDisposition::kAwaited, &pid));
  EXPECT_TRUE(Recorded().empty());
}

}  // namespace
}  // namespace corvane
