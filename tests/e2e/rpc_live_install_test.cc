// links: corvane_rpc corvane_cloud corvane_cloud_stand_in
// The whole road through the RPC front end: corvane-client rpc install 1 against RunRpcServer with
// the real installer, on a stand-in machine whose cloud serves the live service's fixture package;
// the package's installer registers the service for real, and the progress comes by callback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "cloud/cloud_variables.h"
#include "rpc/rpc_installer.h"
#include "support/fixture_machine.h"
#include "support/rpc_fixtures.h"
#include "support/services.h"
#include "support/stand_in_cloud_test.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

// Callbacks every 50 ms instead of every second.
class QuickClock : public platform::Clock {
 public:
  // A constant 0, so from the server's view the clock never advances.
  platform::DWORD GetTickCount() override { return 0; }
  // Each wait lasts a twentieth of the requested time: 1000 ms becomes 50 ms.
  void Sleep(platform::DWORD milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 20));
  }
};

// Returns the exit code, or -1 when popen failed or a signal ended the client, together with
// stdout and stderr combined.
std::pair<int, std::string> RunClient(const std::string& arguments) {
  const char* tools = std::getenv("CORVANE_TOOLS_DIR");
  // Without CORVANE_TOOLS_DIR the client is looked up under a relative "tools" folder.
  const std::string program =
      std::string(tools ? tools : "tools") + "/corvane_client/corvane-client";
  FILE* pipe = ::popen((program + " " + arguments + " 2>&1").c_str(), "r");
  std::string out;
  if (!pipe) return {-1, out};
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class RpcLiveInstallTest : public test::StandInCloudTest {
 protected:
  void TearDown() override {
    test::KillTestServices();
    StandInCloudTest::TearDown();
  }
};

TEST_F(RpcLiveInstallTest, InstallsTheLiveServiceWithProgressByCallback) {
  InitializeCloud(cloud_.Settings());
  test::SetUpFixtureMachine();
  cloud_.AddPackage(test::Package("ZephraLiveService", "13", "5.0", "ZephraLiveService.zip",
                                  test::ZipFolder(test::FixturePackageFolder("zls"))));
  test::InstallerScript unused;
  QuickClock clock;
  RpcServerSettings settings;
  // Every session gets the real installer on the quick clock. The clock is captured by reference,
  // so it must outlive the server, and it is declared before it for that reason.
  settings.sessions.makeInstaller = [&clock] { return MakeRpcInstaller(clock); };
  test::RpcServerThread server(unused, &clock, settings);
  std::unique_ptr<RpcSessionClient> probe;
  // A first connection proves the server is listening before any client process runs.
  ASSERT_EQ(server.Connect(probe), platform::RPC_S_OK);

  const auto before = RunClient("rpc isinstalled 1");
  // Before the install, the query exits with 2 and answers NotExist.
  EXPECT_EQ(before.first, 2) << before.second;
  EXPECT_EQ(before.second, "IsServiceInstalled 1: NotExist\n");

  const auto install = RunClient("rpc install 1");
  EXPECT_EQ(install.first, 0) << install.second;
  EXPECT_NE(install.second.find("InstallService 1: DownloadSuccess\n"), std::string::npos)
      << install.second;
  EXPECT_EQ(test::QueryTestService("Zephra Live Service").dwCurrentState,
            platform::SERVICE_RUNNING);

  const auto after = RunClient("rpc isinstalled 1");
  EXPECT_EQ(after.first, 0) << after.second;
  EXPECT_EQ(after.second, "IsServiceInstalled 1: StartSuccess\n");
  // Waits for the server to log that progress monitoring has ended.
  EXPECT_TRUE(server.WaitForLine("done StartDownloadMonitering"));
  if (HasFailure()) {
    // The service log is printed only when something failed.
    for (const auto& line : test::LogMessages()) std::cerr << "  log: " << line << "\n";
  }
}

}  // namespace
}  // namespace corvane
