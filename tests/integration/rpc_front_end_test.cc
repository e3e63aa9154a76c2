// links: corvane_rpc
// The front end's RPC interface served by RunRpcServer on a temporary root, called through the
// interface's client: sessions and their installers, results, console and log lines, the
// progress callback loop and its stop, a client that goes away, and the set-up's failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <limits>

#include "platform/rpc/rpc_socket.h"
#include "rpc/run_rpc_server.h"
#include "support/rpc_fixtures.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using platform::DWORD;
using platform::RPC_S_OK;
using Lines = std::vector<std::string>;

// One progress callback's three arguments, kept in the order the callback receives them. The
// defaulted equality lets a test compare the whole recorded list against an expected list.
struct Progress {
  std::int64_t status, percentage, cookie;
  friend bool operator==(const Progress&, const Progress&) = default;
};

// A client that records its callbacks and can be told to fail them.
struct RecordingClient {
  std::unique_ptr<RpcSessionClient> rpc;
  std::mutex lock;
  std::vector<Progress> progress;
  // This is the status that every recorded callback hands back to the server. It is atomic so a
  // test can change it while a monitoring call is running. With RPC_S_OK the monitoring goes on;
  // with any other value it ends with that value, as the failing-callback test expects.
  std::atomic<DWORD> answer{RPC_S_OK};

  // The callback given to the server runs on the monitoring call's side, not on the test thread.
  // That is why it takes the lock before appending (status, percentage, cookie).
  DWORD Connect(test::RpcServerThread& server) {
    return server.Connect(rpc, [this](std::int64_t s, std::int64_t p, std::int64_t c) {
      std::lock_guard<std::mutex> hold(lock);
      progress.push_back({s, p, c});
      return answer.load();
    });
  }
  // Returns a copy made under the lock, so a test can inspect it while callbacks keep arriving.
  std::vector<Progress> Reports() {
    std::lock_guard<std::mutex> hold(lock);
    return progress;
  }
};

// Each test starts with a server thread built on script_ and the gated clock_, a connected
// client_, and one open session_.
class RpcFrontEndTest : public test::RootTest {
 protected:
  void SetUp() override {
    test::RootTest::SetUp();
    // The server takes the gated clock, so the monitoring loop's one-second waits pass only when a
    // test releases them.
    server_ = std::make_unique<test::RpcServerThread>(script_, &clock_);
    ASSERT_EQ(client_.Connect(*server_), RPC_S_OK);
    ASSERT_EQ(client_.rpc->OpenSession(session_), RPC_S_OK);
    ASSERT_FALSE(session_.IsNull());
  }
  void TearDown() override {
    // The clock is opened first so that a monitoring call still sleeping cannot hold up the stop.
    // The client then drops its connection before the server is stopped. A zero status and no live
    // installer show that the stop left nothing behind.
    clock_.Open();
    client_.rpc.reset();
    server_->Stop();
    EXPECT_EQ(server_->status, 0u);
    EXPECT_EQ(script_.live, 0) << "an installer outlived its session";
  }

  // Starts a monitoring call on a thread of its own.
  std::future<DWORD> Monitor(std::int64_t cookie) {
    // std::launch::async puts the blocking monitoring call on a thread of its own. The future
    // later gives the call's status.
    return std::async(std::launch::async, [this, cookie] {
      return client_.rpc->StartDownloadMonitering(session_, cookie);
    });
  }
  // A false result means the call was still blocked five seconds later.
  static bool Ends(std::future<DWORD>& call) {
    return call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  // Keeps only the installer calls that begin with the five-character "log: " prefix, with that
  // prefix cut off. rfind(..., 0) == 0 is a starts-with test.
  std::vector<std::string> LogLines() {
    Lines lines;
    for (const auto& call : script_.Calls()) {
      if (call.rfind("log: ", 0) == 0) lines.push_back(call.substr(5));
    }
    return lines;
  }

  test::InstallerScript script_;
  test::GatedClock clock_;
  std::unique_ptr<test::RpcServerThread> server_;
  RecordingClient client_;
  SessionHandle session_;
};

// A 32-bit code comes back sign-extended into the 64-bit result. For example, 0x80070057 is
// -2147024809 as an int32, and that is the value expected, not 2147942487.
TEST_F(RpcFrontEndTest, AnswersWithTheInstallersCodesSignExtended) {
  struct Case {
    std::int64_t serviceId;
    std::int32_t code;
    std::int64_t expected;
    // The service id as the installer's recorded call shows it.
    std::string installerSees;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "0"},
      {1, 1060, 1060, "1"},
      {1, static_cast<std::int32_t>(0x80070057u), -2147024809, "1"},
      {7, static_cast<std::int32_t>(0x80004005u), -2147467259, "7"},
      // An id beyond 32 bits is no service, never the one it would wrap onto.
      {std::int64_t{1} << 32, 1, 1, "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serviceId);
    // Cleared each round so Lines() holds only this case's four lines.
    server_->ClearLines();
    script_.isInstalledResult = c.code;
    script_.installResult = c.code;
    // Set to a value no case expects, so a procedure that never writes the result fails the check.
    std::int64_t result = 12345;
    ASSERT_EQ(client_.rpc->IsServiceInstalled(session_, result, c.serviceId), RPC_S_OK);
    EXPECT_EQ(result, c.expected);
    result = 12345;
    ASSERT_EQ(client_.rpc->InstallService(session_, c.serviceId, result, 99), RPC_S_OK);
    EXPECT_EQ(result, c.expected);
    const std::string id = std::to_string(c.serviceId);
    EXPECT_EQ(server_->Lines(),
              (Lines{"Start IsServiceInstalled serviceID:" + id, "done IsServiceInstalled",
                     "Start InstallService serviceID:" + id, "done InstallService"}));
    // The last two installer calls belong to this round: IsServiceInstalled first, then
    // InstallService.
    const auto calls = script_.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "IsServiceInstalled " + c.installerSees);
    EXPECT_EQ(calls.back(), "InstallService " + c.installerSees);
  }
}

TEST_F(RpcFrontEndTest, ClosingASessionDestroysItsInstallerAndClosesTheHandle) {
  SessionHandle second;
  ASSERT_EQ(client_.rpc->OpenSession(second), RPC_S_OK);
  EXPECT_NE(second, session_);
  EXPECT_EQ(script_.live, 2) << "each session owns an installer of its own";

  // Kept as a copy because CloseSession nulls session_ in place.
  SessionHandle stale = session_;
  ASSERT_EQ(client_.rpc->CloseSession(session_), RPC_S_OK);
  EXPECT_TRUE(session_.IsNull());
  EXPECT_EQ(script_.live, 1);

  // Closing again: the null handle reaches the procedure, which sets nothing.
  ASSERT_EQ(client_.rpc->CloseSession(session_), RPC_S_OK);
  EXPECT_TRUE(session_.IsNull());
  // The closed handle and a null one are refused before any procedure runs.
  std::int64_t result = 0;
  server_->ClearLines();
  EXPECT_EQ(client_.rpc->IsServiceInstalled(stale, result, 0), platform::RPC_X_SS_CONTEXT_MISMATCH);
  EXPECT_EQ(client_.rpc->InstallService(SessionHandle{}, 0, result),
            platform::RPC_X_SS_IN_NULL_CONTEXT);
  EXPECT_EQ(client_.rpc->StopDownloadMonitering(SessionHandle{}),
            platform::RPC_X_SS_IN_NULL_CONTEXT);
  // No Start line at all shows that none of the three refused calls reached a procedure.
  EXPECT_EQ(server_->Lines(), Lines{});

  ASSERT_EQ(client_.rpc->CloseSession(second), RPC_S_OK);
  EXPECT_EQ(script_.live, 0);
  // Two installers were made: the fixture's and second's.
  EXPECT_EQ(script_.made, 2);
}

// Trace: the first sleep ends with no report. The first release gives {1,40,77} and then a second
// sleep. The values change, and the next release gives {4,100,77} and a third sleep. After the
// stop, the last release ends the loop without a third report.
TEST_F(RpcFrontEndTest, MonitoringCallsBackEverySecondUntilStopped) {
  script_.status = 1;  // Downloading
  script_.progress = 40;
  auto monitor = Monitor(77);
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  EXPECT_TRUE(client_.Reports().empty()) << "the first callback comes after a second";
  clock_.Release();
  ASSERT_TRUE(clock_.WaitForSleeps(2));
  // Changed between the second and third sleeps, so only the second report carries the new values.
  script_.status = 4;  // Installing
  script_.progress = 100;
  clock_.Release();
  ASSERT_TRUE(clock_.WaitForSleeps(3));
  EXPECT_EQ(client_.Reports(), (std::vector<Progress>{{1, 40, 77}, {4, 100, 77}}));

  ASSERT_EQ(client_.rpc->StopDownloadMonitering(session_), RPC_S_OK);
  clock_.Release();
  ASSERT_TRUE(Ends(monitor));
  EXPECT_EQ(monitor.get(), RPC_S_OK);
  EXPECT_EQ(client_.Reports().size(), 2u);
  // The stop's log line comes between the monitoring's start line and its end line, so the
  // monitoring only finishes after the stop.
  EXPECT_EQ(LogLines(),
            (Lines{"StartGetProgressgData", "StopGetProgressgData", "StartGetProgressgData end"}));
  // The lines were never cleared, so the endpoint's opening line comes first.
  // StopDownloadMonitering starts and finishes while StartDownloadMonitering is still running.
  EXPECT_EQ(server_->Lines(), (Lines{"opening rpc endpoint", "Start StartDownloadMonitering",
                                     "Start StopDownloadMonitering", "done StopDownloadMonitering",
                                     "done StartDownloadMonitering"}));
}

TEST_F(RpcFrontEndTest, AStopWithinTheFirstSecondEndsMonitoringWithoutACallback) {
  auto monitor = Monitor(1);
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  ASSERT_EQ(client_.rpc->StopDownloadMonitering(session_), RPC_S_OK);
  clock_.Release();
  ASSERT_TRUE(Ends(monitor));
  EXPECT_EQ(monitor.get(), RPC_S_OK);
  EXPECT_TRUE(client_.Reports().empty());
  // One sleep in all: the loop saw the stop before a second sleep began.
  EXPECT_EQ(clock_.Sleeps(), 1);
}

TEST_F(RpcFrontEndTest, AStopWhileNotMonitoringIsForgottenByTheNextMonitoring) {
  ASSERT_EQ(client_.rpc->StopDownloadMonitering(session_), RPC_S_OK);
  auto monitor = Monitor(5);
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  clock_.Release();
  ASSERT_TRUE(clock_.WaitForSleeps(2));
  // One release gives exactly one callback, so the stop sent before Monitor did not end this call.
  EXPECT_EQ(client_.Reports().size(), 1u) << "the earlier stop must not end this monitoring";
  ASSERT_EQ(client_.rpc->StopDownloadMonitering(session_), RPC_S_OK);
  clock_.Release();
  ASSERT_TRUE(Ends(monitor));
  EXPECT_EQ(monitor.get(), RPC_S_OK);
}

TEST_F(RpcFrontEndTest, OneStopEndsEveryMonitoringCallOfTheSession) {
  auto first = Monitor(1);
  auto second = Monitor(2);
  // Both calls are in their first sleep. Release(2) lets both go on, and the fourth sleep means
  // each has called back once and sleeps again.
  ASSERT_TRUE(clock_.WaitForSleeps(2));
  clock_.Release(2);
  ASSERT_TRUE(clock_.WaitForSleeps(4));
  ASSERT_EQ(client_.rpc->StopDownloadMonitering(session_), RPC_S_OK);
  clock_.Release(2);
  ASSERT_TRUE(Ends(first));
  ASSERT_TRUE(Ends(second));
  EXPECT_EQ(first.get(), RPC_S_OK);
  EXPECT_EQ(second.get(), RPC_S_OK);
  // Waits for two done lines, one for each monitoring call.
  EXPECT_TRUE(server_->WaitForLine("done StartDownloadMonitering", 2));
}

TEST_F(RpcFrontEndTest, AFailingCallbackEndsMonitoringWithItsStatus) {
  // Every callback fails from the start. After the first sleep is released, the single callback
  // ends the call with this status.
  client_.answer = platform::ERROR_ACCESS_DENIED;
  auto monitor = Monitor(3);
  clock_.Release();
  ASSERT_TRUE(Ends(monitor));
  EXPECT_EQ(monitor.get(), platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(client_.Reports().size(), 1u);
  EXPECT_EQ(LogLines(), Lines{"StartGetProgressgData"}) << "no end line after a fault";
  for (const auto& line : server_->Lines()) EXPECT_NE(line, "done StartDownloadMonitering");
}

TEST_F(RpcFrontEndTest, AClosedSessionKeepsItsInstallerUntilItsLastCallEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> installing{false};
  script_.installResult = 0;
  // The installer blocks inside InstallService until release fires. The installing flag tells the
  // test thread that the call is under way.
  script_.duringInstall = [&] {
    installing = true;
    released.wait();
  };
  auto install = std::async(std::launch::async, [this] {
    std::int64_t result = -1;
    const DWORD status = client_.rpc->InstallService(session_, 1, result);
    // -1 on an RPC failure keeps it apart from the installer's result of 0.
    return status == RPC_S_OK ? result : -1;
  });
  while (!installing) std::this_thread::yield();
  // The close works on a copy, so it never nulls session_ while the install thread is still
  // reading it.
  SessionHandle handle = session_;
  ASSERT_EQ(client_.rpc->CloseSession(handle), RPC_S_OK);
  EXPECT_TRUE(handle.IsNull());
  EXPECT_EQ(script_.live, 1) << "the running installation still uses the installer";
  release.set_value();
  EXPECT_EQ(install.get(), 0);
  EXPECT_EQ(script_.live, 0);
}

// Without a pause to line them up: whichever of the two wins, the installation either runs on a
// live installer or is refused, and no installer is left behind (run under the sanitizers).
TEST_F(RpcFrontEndTest, ACloseRacingAnInstallationNeverLeavesItWithoutItsInstaller) {
  clock_.Open();
  for (int round = 0; round < 50; ++round) {
    SessionHandle session;
    ASSERT_EQ(client_.rpc->OpenSession(session), RPC_S_OK);
    // The thread captures session by reference. closing is a separate copy, so CloseSession's
    // nulling does not change the handle the install call sends.
    auto install = std::async(std::launch::async, [&] {
      std::int64_t result = -1;
      return client_.rpc->InstallService(session, 0, result);
    });
    SessionHandle closing = session;
    EXPECT_EQ(client_.rpc->CloseSession(closing), RPC_S_OK);
    const DWORD status = install.get();
    EXPECT_TRUE(status == RPC_S_OK || status == platform::RPC_X_SS_CONTEXT_MISMATCH) << status;
  }
  // Every round's session was closed, so only the fixture's installer remains.
  EXPECT_EQ(script_.live, 1) << "only the fixture's session is left";
}

TEST_F(RpcFrontEndTest, AClientThatGoesAwayIsRunDownAndOthersAreStillServed) {
  auto monitor = Monitor(9);
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  server_->ClearLines();
  client_.rpc->Abort();  // the connection breaks as a killed process's does
  // Abort drops the connection without a close. The server notes the client's death before its
  // endpoint-closing line.
  ASSERT_TRUE(server_->WaitForLine("closing rpc endpoint"));
  EXPECT_EQ(server_->Lines(), (Lines{"client died", "closing rpc endpoint"}));
  EXPECT_EQ(script_.live, 1) << "the monitoring call still holds the installer";
  clock_.Release();  // its callback now fails
  ASSERT_TRUE(Ends(monitor));
  EXPECT_EQ(monitor.get(), platform::RPC_S_CALL_FAILED);
  // Polls for up to five seconds (500 × 10 ms) for the installer to be freed once the failed call
  // has let go of it.
  for (int i = 0; i < 500 && script_.live != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(script_.live, 0);

  // A fresh client on the same server shows that the dead one did not stop the serving.
  RecordingClient other;
  ASSERT_EQ(other.Connect(*server_), RPC_S_OK);
  SessionHandle session;
  ASSERT_EQ(other.rpc->OpenSession(session), RPC_S_OK);
  std::int64_t result = -1;
  EXPECT_EQ(other.rpc->IsServiceInstalled(session, result, 0), RPC_S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(other.rpc->CloseSession(session), RPC_S_OK);
}

TEST_F(RpcFrontEndTest, ManyClientsOpenAndCloseSessionsWhileOneInstalls) {
  clock_.Open();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  script_.duringInstall = [&] { released.wait(); };
  auto monitor = Monitor(4);
  auto install = std::async(std::launch::async, [this] {
    std::int64_t result = -1;
    return client_.rpc->InstallService(session_, 0, result);
  });

  constexpr int kClients = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each thread connects without a callback and then opens, queries and closes a session. A
    // failing step, or a handle not nulled by the close, counts as a failure.
    clients.emplace_back([&] {
      std::unique_ptr<RpcSessionClient> rpc;
      SessionHandle session;
      std::int64_t result = -1;
      if (server_->Connect(rpc) != RPC_S_OK || rpc->OpenSession(session) != RPC_S_OK ||
          rpc->IsServiceInstalled(session, result, 1) != RPC_S_OK ||
          rpc->CloseSession(session) != RPC_S_OK || !session.IsNull()) {
        ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  // The 200 short sessions are all gone. The fixture session's installer stays, held up by the
  // blocked installation.
  EXPECT_EQ(script_.live, 1) << "only the installing session's installer is left";
  release.set_value();
  EXPECT_EQ(install.get(), RPC_S_OK);
  ASSERT_EQ(client_.rpc->StopDownloadMonitering(session_), RPC_S_OK);
  ASSERT_TRUE(Ends(monitor));
  ASSERT_EQ(client_.rpc->CloseSession(session_), RPC_S_OK);
  EXPECT_EQ(script_.live, 0);
  // One installer per client thread, plus the fixture's.
  EXPECT_EQ(script_.made, kClients + 1);
}

// The set-up, on its own server.
class RunRpcServerTest : public test::RootTest {};

TEST_F(RunRpcServerTest, ServesEveryLocalUserAndReturnsZeroWhenStopped) {
  test::InstallerScript script;
  // A null clock is passed, so no test gate stands between this server and its waits.
  test::RpcServerThread server(script, nullptr);
  std::unique_ptr<RpcSessionClient> client;
  ASSERT_EQ(server.Connect(client), RPC_S_OK);
  struct stat info {};
  ASSERT_EQ(::stat(platform::rpc::EndpointPath(kRpcEndpointName).c_str(), &info), 0);
  // Read and write for owner, group and others on the endpoint's socket file.
  EXPECT_EQ(info.st_mode & 0777, 0666u) << "Everyone is admitted";
  EXPECT_EQ(RpcBindingVector(), std::vector<std::string>{"ncalrpc:[CVNRpcEndpoint]"});

  // A second server on the same endpoint fails at the endpoint step; the first goes on.
  test::RpcServerThread second(script, nullptr);
  // Join returns because the second server's set-up fails, so it never begins to listen.
  second.Join();
  EXPECT_EQ(second.status, platform::RPC_S_DUPLICATE_ENDPOINT);
  SessionHandle session;
  ASSERT_EQ(client->OpenSession(session), RPC_S_OK);

  // The session was left open, so dropping the client must still free its installer.
  client.reset();
  server.Stop();
  EXPECT_EQ(server.status, 0u);
  EXPECT_TRUE(server.WaitForLine("client died"));
  EXPECT_EQ(script.live, 0);
}

TEST_F(RunRpcServerTest, FailsWithTheStatusOfTheFirstFailingStep) {
  struct Case {
    std::string capability, endpoint;
    DWORD status;
  };
  const std::vector<Case> cases = {
      {"", kRpcEndpointName, platform::ERROR_INVALID_PARAMETER},
      {kRpcCapabilityName, "bad/name", platform::RPC_S_INVALID_ENDPOINT_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    test::InstallerScript script;
    RpcServerSettings settings;
    settings.capabilityName = c.capability;
    settings.endpoint = c.endpoint;
    test::RpcServerThread server(script, nullptr, settings);
    server.Join();
    EXPECT_EQ(server.status, c.status);
  }
}

TEST_F(RunRpcServerTest, AStopRequestedBeforeListeningIsNotLost) {
  // The request is made before any server exists. The server must still see it, so Join returns
  // and the status is zero.
  RequestRpcServerStop();
  test::InstallerScript script;
  test::RpcServerThread server(script, nullptr);
  server.Join();
  EXPECT_EQ(server.status, 0u);
}

}  // namespace
}  // namespace corvane
