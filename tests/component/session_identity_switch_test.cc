// links: corvane_platform
// Programs started in a user's session for real: as the unprivileged console user `nobody`, the
// identity switch and the environment it gets; which process is a script helper; and the console
// user of a real machine, where no test root may name it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sessions.h"
#include "support/temp_root.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using test::RootTest;
using test::TestRoot;
using test::WriteRootFile;

constexpr const char* kConsoleSessionFile = "/run/corvane/console-session";

// "NAME=value" lines a program recorded, by name.
std::map<std::string, std::string> RecordedVariables(const std::string& path) {
  std::map<std::string, std::string> variables;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return variables;
}

class SessionIdentitySwitchTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    // The unprivileged user must reach its program and the folder it records into.
    fs::permissions(TestRoot(), fs::perms(0755));
  }
  void TearDown() override { fs::permissions(TestRoot(), fs::perms(0700)); }
};

TEST_F(SessionIdentitySwitchTest, ProgramRunsAsTheUnprivilegedConsoleUserWithItsOwnProfile) {
  WriteRootFile(kConsoleSessionFile, "nobody\n");
  const auto nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string runtime = TestRoot() + "/run/user/" + std::to_string(nobody->pw_uid);
  fs::create_directories(runtime);
  const std::string program = WriteRootFile("/opt/helper/record",
                                            "#!/bin/sh\n"
                                            "{ echo \"uid=$(id -u)\"; echo \"gid=$(id -g)\"\n"
                                            "  echo \"groups=$(id -G)\"; echo \"HOME=$HOME\"\n"
                                            "  echo \"USER=$USER\"\n"
                                            "  echo \"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR\"\n"
                                            "} > \"$1\"\n",
                                            0755);
  fs::create_directories(TestRoot() + "/out");
  fs::permissions(TestRoot() + "/out", fs::perms::all);
  const std::string out = TestRoot() + "/out/recorded";

  const auto session = GetActiveConsoleSession();
  ASSERT_TRUE(session);
  UserToken token;
  ASSERT_TRUE(QueryUserToken(*session, &token));
  UserToken linked;
  EXPECT_FALSE(GetLinkedToken(token, &linked)) << "nobody is no administrator";
  pid_t pid = 0;
  ASSERT_EQ(CreateProcessAsUser(token, "\"" + program + "\" \"" + out + "\"",
                                CreateEnvironmentBlock(token), false, &pid),
            ERROR_SUCCESS);
  EXPECT_EQ(WaitForProcessExit(pid), 0u);

  const auto recorded = RecordedVariables(out);
  EXPECT_EQ(recorded.at("uid"), std::to_string(nobody->pw_uid));
  EXPECT_EQ(recorded.at("gid"), std::to_string(nobody->pw_gid));
  EXPECT_EQ(recorded.at("groups"), std::to_string(nobody->pw_gid)) << "none of root's groups";
  EXPECT_EQ(recorded.at("HOME"), nobody->pw_dir);
  EXPECT_EQ(recorded.at("USER"), "nobody");
  EXPECT_EQ(recorded.at("XDG_RUNTIME_DIR"), runtime);
}

TEST_F(SessionIdentitySwitchTest, UserWithoutARuntimeFolderGetsNoRuntimeVariable) {
  WriteRootFile(kConsoleSessionFile, "nobody\n");
  const auto session = GetActiveConsoleSession();
  ASSERT_TRUE(session);
  UserToken token;
  ASSERT_TRUE(QueryUserToken(*session, &token));
  const auto block = CreateEnvironmentBlock(token);
  EXPECT_TRUE(std::none_of(block.begin(), block.end(), [](const std::string& entry) {
    return entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=");
  }));
}

// A helper that is a "#!" script runs as its interpreter; it is still found by its own name,
// and a program that only has the script's path among its arguments is not.
TEST_F(SessionIdentitySwitchTest, ScriptHelperIsFoundByTheScriptsFileName) {
  const std::string helperName = "CorvaneKeyControl.exe";
  struct Case {
    const char* name;
    std::string interpreterLine;
    std::vector<std::string> argvBeforeScript;  // empty: the script is run itself
    bool found;
  };
  const Case cases[] = {
      {"a script", "#!/bin/sh", {}, true},
      {"a script whose interpreter takes an argument", "#!/bin/sh -e", {}, true},
      {"a program that only names the script", "#!/bin/sh", {"/usr/bin/tail", "-f"}, false},
      {"an interpreter told to read the script", "#!/bin/sh", {"/bin/sh", "-e"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script =
        // The sleep keeps none of the test's output open once its shell is killed.
        WriteRootFile("/opt/Velmora/" + helperName,
                      c.interpreterLine + "\nsleep 10 </dev/null >/dev/null 2>&1\n", 0755);
    LaunchOptions options;
    options.argv = c.argvBeforeScript;
    options.argv.push_back(script);
    pid_t pid = 0;
    ASSERT_EQ(LaunchProcess(options, &pid), ERROR_SUCCESS);
    const auto found = FindProcessesByImageName(helperName);
    EXPECT_EQ(std::count(found.begin(), found.end(), pid), c.found ? 1 : 0);
    ::kill(pid, SIGKILL);
    WaitForProcessExit(pid);
  }
}

// Without a root given for tests, a console-session file at the machine's real place is never
// read: it would pin (or hide) the console user of a real machine. The real place is shadowed by
// a private /run in a mount namespace of a child process, so the host is not touched.
TEST_F(SessionIdentitySwitchTest, ConsoleSessionFileIsIgnoredWithoutATestRoot) {
  constexpr int kSkipped = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0)
      ::_exit(kSkipped);
    fs::create_directories("/run/corvane");
    std::ofstream(kConsoleSessionFile) << "root\n";
    ::unsetenv("CORVANE_ROOT");
    const auto session = GetActiveConsoleSession();
    const bool honoured = session && session->id == "console";
    ::_exit(honoured ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the console-session file was honoured";
}

}  // namespace
}  // namespace corvane::platform
