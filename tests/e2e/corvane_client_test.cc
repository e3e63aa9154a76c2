// links: corvane_channel
// corvane-client as a user runs it, against a command server on a loopback port: the replies,
// the progress output in its three forms, and the exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "channel/local_command_server.h"
#include "support/channel_fixtures.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

// exitCode stays -1 when popen fails or when the client ends by a signal instead of exiting, so a
// crash never matches any expected code.
struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

// Runs the client through the shell with `arguments` appended unquoted, so the shell splits them
// into words. Standard output is read through the pipe to its end before pclose, which waits for
// the child. Standard error goes to a file under the test root and is read only after the exit, so
// it is complete. Every call overwrites that same file.
Outcome RunClient(const std::string& arguments) {
  const char* tools = std::getenv("CORVANE_TOOLS_DIR");
  // With CORVANE_TOOLS_DIR unset the relative "tools" folder is used, resolved against the working
  // directory.
  const std::string program =
      std::string(tools ? tools : "tools") + "/corvane_client/corvane-client";
  const std::string errFile = test::TestRoot() + "/client-stderr";
  FILE* pipe = ::popen((program + " " + arguments + " 2>" + errFile).c_str(), "r");
  Outcome outcome;
  if (!pipe) return outcome;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.out.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose returns a wait status, and WEXITSTATUS is meaningful only when WIFEXITED holds.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errFile);
  std::stringstream text;
  text << err.rdbuf();
  outcome.err = text.str();
  return outcome;
}

// Each test starts from an emptied test root and a fresh server that listens on a port the system
// picks, backed by a scripted installer whose results the tests set.
class CorvaneClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ClearTestRoot();
    LocalCommandServerOptions options;
    // Port 0 leaves the choice to the system; the real number comes back from WaitUntilListening.
    options.port = 0;
    options.progressInterval = std::chrono::milliseconds(5);
    auto installer = std::make_unique<test::ScriptedInstaller>();
    // The raw pointer is taken before ownership moves into the server, so it stays valid only
    // while server_ holds the server; it must not be used after server_.reset().
    installer_ = installer.get();
    server_ = std::make_unique<LocalCommandServer>(options, std::move(installer), host_);
    ASSERT_EQ(server_->Start(), 0);
    // Leading and trailing blanks let the text be pasted between a program and its arguments, e.g.
    // " --port 40123 " + "isexist CVN".
    port_ = " --port " + std::to_string(server_->WaitUntilListening(std::chrono::seconds(5))) + " ";
  }

  test::RecordingHost host_;
  test::ScriptedInstaller* installer_ = nullptr;
  std::unique_ptr<LocalCommandServer> server_;
  std::string port_;
};

// The same status feeds both installer calls, so isexist and download see it alike. The table
// shows the rule: 0 gives exit 0; 1 (StartFail) and 1060 (NotExist) give exit 2; any other code
// gives exit 1 with the code as eight hex digits, plus a name only for codes the client knows, as
// 0x1234 shows.
TEST_F(CorvaneClientTest, TellsEachOutcomeByItsExitCode) {
  struct Case {
    std::string arguments;
    std::int32_t status;
    int exitCode;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"isexist CVN", 0, 0, "IsExist CVN: StartSuccess\n"},
      {"--plain isexist ZLS", 1, 2, "IsExist ZLS: StartFail\n"},
      {"--encrypted isexist ZLS", 1060, 2, "IsExist ZLS: NotExist\n"},
      {"isexist CVN", 1053, 1, "IsExist CVN: Error 0x0000041D (ERROR_SERVICE_REQUEST_TIMEOUT)\n"},
      {"download CVN", 0, 0, "Download CVN: DownloadSuccess\n"},
      {"--plain download ZLS", static_cast<std::int32_t>(0x80004005u), 1,
       "Download ZLS: Error 0x80004005 (E_FAIL)\n"},
      {"download ZLS", 0x1234, 1, "Download ZLS: Error 0x00001234\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    installer_->isInstalledStatus = c.status;
    installer_->installStatus = c.status;
    // port_ comes before the table's flags, so these cases also show that --plain and --encrypted
    // may follow --port.
    const Outcome outcome = RunClient(port_ + c.arguments);
    // On failure the client's standard error is shown, which usually explains a wrong exit code.
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    EXPECT_EQ(outcome.out, c.line);
  }
}

TEST_F(CorvaneClientTest, ShowsProgressAsPlainLinesOrJson) {
  // The scripted steps are sent as progress while the download runs; the expected text shows step
  // 1 as Downloading, 2 as Unzipping and 6 as Complete.
  installer_->SetDuringInstall([](test::ScriptedInstaller& installer) {
    installer.Step(1, 25);
    installer.Step(2, 100);
    installer.Step(6, 100);
  });
  Outcome plain = RunClient(port_ + "download CVN");
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "Downloading 25%\nUnzipping 100%\nComplete 100%\nDownload CVN: DownloadSuccess\n");

  // With --json each progress report and the final result are one JSON object per line, members in
  // alphabetical order.
  Outcome json = RunClient(port_ + "--json --plain download ZLS");
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"Progress\":25,\"Sender\":\"Corvane_Control_Interface\",\"Status\":\"Downloading\","
            "\"Version\":\"1.0.0.11\"}\n"
            "{\"Progress\":100,\"Sender\":\"Corvane_Control_Interface\",\"Status\":\"Unzipping\","
            "\"Version\":\"1.0.0.11\"}\n"
            "{\"Progress\":100,\"Sender\":\"Corvane_Control_Interface\",\"Status\":\"Complete\","
            "\"Version\":\"1.0.0.11\"}\n"
            "{\"Command\":\"Download\",\"Result\":\"DownloadSuccess\",\"Sender\":"
            "\"Corvane_Control_Interface\",\"Version\":\"1.0.0.11\"}\n");
}

// Every malformed command line exits 64 with nothing on standard output, a message starting with
// "corvane-client: " and the usage after it. The cases cover no command, no service, an unknown
// command, a lower-case service name, port 0, a non-numeric port and an unknown flag.
TEST_F(CorvaneClientTest, RefusesABadCommandLineAndReportsAMissingServer) {
  for (const char* arguments : {"", "isexist", "remove CVN", "isexist cvn", "--port 0 isexist CVN",
                                "--port x isexist CVN", "--verbose isexist CVN"}) {
    SCOPED_TRACE(arguments);
    // No port_ is prefixed, so the client is refused before it could reach the server.
    const Outcome outcome = RunClient(arguments);
    EXPECT_EQ(outcome.exitCode, 64);
    EXPECT_EQ(outcome.err.rfind("corvane-client: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find("\nUsage: corvane-client"), std::string::npos);
    EXPECT_EQ(outcome.out, "");
  }
  // --help is not an error: usage goes to standard output and the exit code is 0.
  const Outcome help = RunClient("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: corvane-client", 0), 0u);

  // The port text is copied before the server is destroyed; with nothing listening there any more
  // the client exits 3 and says it cannot connect.
  const std::string freePort = port_;
  server_.reset();
  const Outcome missing = RunClient(freePort + "isexist CVN");
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("cannot connect"), std::string::npos) << missing.err;
}

// The fixture's server is stopped first, then a server built on MakeChannelInstaller answers; on a
// machine without ZLS installed that gives NotExist and exit 2.
TEST_F(CorvaneClientTest, TalksToTheRealInstallerOnAnEmptyMachine) {
  server_.reset();
  LocalCommandServerOptions options;
  options.port = 0;
  LocalCommandServer server(options, MakeChannelInstaller(), host_);
  ASSERT_EQ(server.Start(), 0);
  const std::string port =
      " --port " + std::to_string(server.WaitUntilListening(std::chrono::seconds(5))) + " ";
  const Outcome outcome = RunClient(port + "isexist ZLS");
  EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
  EXPECT_EQ(outcome.out, "IsExist ZLS: NotExist\n");
}

}  // namespace
}  // namespace corvane
