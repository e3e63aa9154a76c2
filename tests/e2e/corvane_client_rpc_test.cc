// links: corvane_rpc
// corvane-client rpc as a user runs it, against RunRpcServer on the test root: the answers and
// exit codes, the progress fed by callbacks, a client killed in the middle of an installation,
// and a bad command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "rpc/rpc_installer.h"
#include "support/rpc_fixtures.h"
#include "support/temp_root.h"

// Passed to posix_spawn so that the client gets the test's environment.
extern char** environ;

namespace corvane {
namespace {

// Takes the tools folder from CORVANE_TOOLS_DIR when it is set, else the relative folder tools.
std::string ClientProgram() {
  const char* tools = std::getenv("CORVANE_TOOLS_DIR");
  return std::string(tools ? tools : "tools") + "/corvane_client/corvane-client";
}

struct Outcome {
  // Stays -1 when popen fails or the client does not exit normally, for example when it is killed
  // by a signal.
  int exitCode = -1;
  std::string out, err;
};

// Runs corvane-client, as `user` when one is named (which needs root).
Outcome RunClient(const std::string& arguments, const std::string& user = "") {
  // popen captures only stdout, so stderr is appended to a file; the file is removed first, so it
  // holds only this run's text.
  const std::string errFile = test::TestRoot() + "/client-stderr";
  // setpriv sets the user, group nogroup and no supplementary groups before running the client.
  const std::string runAs =
      user.empty() ? "" : "setpriv --reuid=" + user + " --regid=nogroup --clear-groups -- ";
  ::unlink(errFile.c_str());
  FILE* pipe = ::popen((runAs + ClientProgram() + " " + arguments + " 2>>" + errFile).c_str(), "r");
  Outcome outcome;
  if (!pipe) return outcome;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.out.append(buffer, n);
  const int status = ::pclose(pipe);
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errFile);
  std::stringstream text;
  text << err.rdbuf();
  outcome.err = text.str();
  return outcome;
}

// Pauses of a fiftieth of what is asked, so the once-a-second callbacks come every 20 ms.
class QuickClock : public platform::Clock {
 public:
  platform::DWORD GetTickCount() override { return 0; }
  void Sleep(platform::DWORD milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 50));
  }
};

class CorvaneClientRpcTest : public test::RootTest {
 protected:
  void SetUp() override {
    test::RootTest::SetUp();
    // The first connection waits for the server's endpoint to be up before any client runs.
    server_ = std::make_unique<test::RpcServerThread>(script_, &clock_);
    std::unique_ptr<RpcSessionClient> probe;
    ASSERT_EQ(server_->Connect(probe), platform::RPC_S_OK);
  }
  void TearDown() override {
    server_->Stop();
    // After the server stops, no installer made for a session may still be alive.
    EXPECT_EQ(script_.live, 0);
  }

  test::InstallerScript script_;
  QuickClock clock_;
  std::unique_ptr<test::RpcServerThread> server_;
};

TEST_F(CorvaneClientRpcTest, TellsEachResultByItsExitCode) {
  struct Case {
    std::string arguments;
    std::int32_t code;
    int exitCode;
    std::string out;
  };
  // Exit codes: 0 on success, 2 when isinstalled reports StartFail or NotExist, 1 on an error. In
  // JSON, 0x80070057 is shown as signed: 2147942487 - 4294967296 = -2147024809; 1060, which has no
  // name, prints as 0x00000424 (4*256 + 2*16 + 4).
  const std::vector<Case> cases = {
      {"rpc isinstalled 0", 0, 0, "IsServiceInstalled 0: StartSuccess\n"},
      {"rpc isinstalled 1", 1, 2, "IsServiceInstalled 1: StartFail\n"},
      {"rpc isinstalled 1", 1060, 2, "IsServiceInstalled 1: NotExist\n"},
      {"rpc isinstalled 0", static_cast<std::int32_t>(0x80070057u), 1,
       "IsServiceInstalled 0: Error 0x80070057 (E_INVALIDARG)\n"},
      {"--json rpc isinstalled 1", static_cast<std::int32_t>(0x80070057u), 1,
       "{\"Procedure\":\"IsServiceInstalled\",\"Result\":\"Error\",\"ReturnValue\":-2147024809,"
       "\"ServiceId\":1}\n"},
      {"rpc install 1", static_cast<std::int32_t>(0x80004005u), 1,
       "InstallService 1: Error 0x80004005 (E_FAIL)\n"},
      {"rpc install 0", 1060, 1, "InstallService 0: Error 0x00000424\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Both results are set, so a row works for whichever procedure it calls.
    script_.isInstalledResult = c.code;
    script_.installResult = c.code;
    const Outcome outcome = RunClient(c.arguments);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    // An installation may show a progress line or two before its result.
    ASSERT_GE(outcome.out.size(), c.out.size());
    // Compares only the tail, so any progress lines before the result are ignored.
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - c.out.size()), c.out) << outcome.out;
  }
}

TEST_F(CorvaneClientRpcTest, ShowsTheProgressTheCallbacksBring) {
  script_.installResult = 0;
  // Each step is a state and a percent; in the expected output, states 0, 1, 4 and 6 print as
  // BeforeDownload, Downloading, Installing and Complete.
  script_.duringInstall = [this] {
    script_.Step(0, 0);
    script_.Step(1, 25);
    script_.Step(4, 0);
    script_.Step(6, 100);
  };
  const Outcome plain = RunClient("rpc install 1");
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "BeforeDownload 0%\nDownloading 25%\nInstalling 0%\nComplete 100%\n"
            "InstallService 1: DownloadSuccess\n");

  const Outcome json = RunClient("--json rpc install 0");
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"Progress\":0,\"Status\":\"BeforeDownload\"}\n"
            "{\"Progress\":25,\"Status\":\"Downloading\"}\n"
            "{\"Progress\":0,\"Status\":\"Installing\"}\n"
            "{\"Progress\":100,\"Status\":\"Complete\"}\n"
            "{\"Procedure\":\"InstallService\",\"Result\":\"DownloadSuccess\",\"ReturnValue\":0,"
            "\"ServiceId\":0}\n");
  EXPECT_TRUE(server_->WaitForLine("done StartDownloadMonitering", 2));
}

TEST_F(CorvaneClientRpcTest, AClientKilledDuringAnInstallationIsRunDown) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The installation blocks on the shared future until the test releases it, so the client can be
  // killed while the call is still running.
  script_.duringInstall = [released] { released.wait(); };

  const std::string program = ClientProgram();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("rpc"),
                             const_cast<char*>("install"), const_cast<char*>("1"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to /dev/null, so no pipe has to be read.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  ASSERT_TRUE(server_->WaitForLine("Start InstallService serviceID:1"));
  ASSERT_TRUE(server_->WaitForLine("Start StartDownloadMonitering"));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(server_->WaitForLine("client died"));
  ASSERT_TRUE(server_->WaitForLine("closing rpc endpoint"));
  // The server has dropped the dead client's endpoint, but its installer stays alive while the
  // blocked call runs.
  EXPECT_EQ(script_.live, 1) << "the installation still runs on its installer";

  release.set_value();
  // Waits at most 500 × 10 ms = 5 s for the released call to end and its installer to be
  // destroyed.
  for (int i = 0; i < 500 && script_.live != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(script_.live, 0) << "the installer is destroyed once its last call ends";
  script_.isInstalledResult = 0;
  // A new client is still served after the killed one.
  const Outcome after = RunClient("rpc isinstalled 1");
  EXPECT_EQ(after.exitCode, 0) << after.err;
}

TEST_F(CorvaneClientRpcTest, RefusesABadCommandLineAndReportsAMissingServer) {
  // Each malformed command line exits with 64, prints the usage to stderr and nothing to stdout;
  // once the server is stopped, a valid command exits with 3 and names the endpoint.
  for (const char* arguments : {"rpc", "rpc isinstalled", "rpc isinstalled 2", "rpc remove 0",
                                "rpc install 0 1", "rpc install CVN"}) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = RunClient(arguments);
    EXPECT_EQ(outcome.exitCode, 64);
    EXPECT_NE(outcome.err.find("\nUsage: corvane-client"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  server_->Stop();
  const Outcome missing = RunClient("rpc isinstalled 0");
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("cannot reach the RPC endpoint CVNRpcEndpoint"), std::string::npos)
      << missing.err;
}

// The endpoint's descriptor admits every local user through its Everyone entry, and the sandboxed
// front-end app only through its capability entry.
TEST_F(CorvaneClientRpcTest, AdmitsOrdinaryUsersAndTheAppOnlyWithItsCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  // The test root is made traversable, so the unprivileged user can reach it; the test is skipped
  // when that user cannot run the built client.
  ASSERT_EQ(::chmod(test::TestRoot().c_str(), 0755), 0);
  if (RunClient("--help", "nobody").exitCode != 0) {
    GTEST_SKIP() << "nobody cannot run the built corvane-client";
  }
  struct Case {
    const char* what;
    std::string appContainers;
    int exitCode;
  };
  // The app-containers file lists uid 65534 with a capability; only the matching capability entry
  // lets it in, and a refusal exits with 3 and reports RPC status 5.
  const std::vector<Case> cases = {
      {"an ordinary user", "", 0},
      {"the app without the capability", "65534 Velmora.SomeOtherCapability_0\n", 3},
      {"the app with the capability", "65534 Velmora.CorvaneControlInterface_h4rk2nd8xw0pe\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteRootFile("etc/corvane/app-containers", c.appContainers);
    const Outcome outcome = RunClient("rpc isinstalled 1", "nobody");
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    if (c.exitCode == 3) {
      EXPECT_NE(outcome.err.find("RPC status 5"), std::string::npos) << outcome.err;
    }
  }
}

TEST_F(CorvaneClientRpcTest, AsksTheRealInstallerOnAnEmptyMachine) {
  server_->Stop();
  RpcServerSettings settings;
  // This server makes the real installer, and it runs on a root with no services, so service 1 is
  // reported as NotExist with exit code 2.
  settings.sessions.makeInstaller = [] { return MakeRpcInstaller(); };
  test::RpcServerThread server(script_, nullptr, settings);
  std::unique_ptr<RpcSessionClient> probe;
  ASSERT_EQ(server.Connect(probe), platform::RPC_S_OK);
  const Outcome outcome = RunClient("rpc isinstalled 1");
  EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
  EXPECT_EQ(outcome.out, "IsServiceInstalled 1: NotExist\n");
}

}  // namespace
}  // namespace corvane
