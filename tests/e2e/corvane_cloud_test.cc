// links: corvane_cloud corvane_installer_core
// corvane-cloud as tests of whole programs and the demo use it: started with a catalog, it writes
// the client settings and its certificate, and the cloud client of another process finds it
// through them alone. Nothing in this program initialises the cloud client explicitly: its first
// request reads the settings file.
#include <cpprest/http_client.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "cloud/cloud_variables.h"
#include "installer/service_installer.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;

// The tool with its standard input and output on pipes and its errors in a file.
class CloudTool {
 public:
  explicit CloudTool(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {std::string(std::getenv("CORVANE_TOOLS_DIR")) +
                                     "/corvane_cloud/corvane-cloud"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    // Everything is opened before the fork: the child of a threaded process may only dup and
    // exec. Close-on-exec keeps these ends out of any other child.
    int input[2];
    int output[2];
    _errors = testing::TestRoot() + "/tool-errors.txt";
    const int errors = ::open(_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || errors < 0) {
      std::abort();
    }
    _pid = ::fork();
    if (_pid == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      ::dup2(errors, 2);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
    ::close(errors);
    ::close(input[0]);
    ::close(output[1]);
    _input = input[1];
    _output = ::fdopen(output[0], "r");
  }
  ~CloudTool() {
    if (_input >= 0) ::close(_input);
    if (_pid > 0 && !_waited) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    std::fclose(_output);
  }

  // The next line of standard output without its line end; empty at the end.
  std::string ReadLine() {
    char buffer[1024];
    if (std::fgets(buffer, sizeof buffer, _output) == nullptr) return {};
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // The lines up to "ready", by their first word.
  std::map<std::string, std::string> ReadUntilReady() {
    std::map<std::string, std::string> lines;
    for (std::string line = ReadLine(); !line.empty() && line != "ready"; line = ReadLine()) {
      const size_t blank = line.find(' ');
      lines[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return lines;
  }

  void CloseInput() {
    ::close(_input);
    _input = -1;
  }

  // The exit code.
  int Wait() {
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _waited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Errors() const {
    std::ifstream in(_errors);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t _pid = -1;
  bool _waited = false;
  int _input = -1;
  FILE* _output = nullptr;
  std::string _errors;
};

class CorvaneCloudTest : public testing::RootTest {
 protected:
  std::string CertificatePath() const { return testing::TestRoot() + "/cloud.pem"; }
};

TEST_F(CorvaneCloudTest, AnotherProcessReachesTheCatalogThroughTheWrittenSettings) {
  testing::WriteRootFile("/catalog/cvn.zip", "zip bytes");
  const std::string catalog = testing::WriteRootFile(
      "/catalog/catalog.json",
      R"({"packages": [{"model": "CorvaneService", "category": "13", "version": "4.2",
                        "file": "cvn.zip"}]})");
  CloudTool tool({"--catalog", catalog, "--write-settings", "--certificate", CertificatePath(),
                  "--lifetime", "60"});
  const auto lines = tool.ReadUntilReady();
  ASSERT_TRUE(lines.count("services")) << tool.Errors();
  ::setenv("SSL_CERT_FILE", CertificatePath().c_str(), 1);

  ServiceInstaller installer;
  installer.GetLimitedTimeToken().wait();
  installer.IsChina().wait();
  g_NewestId = -1;
  installer.GetNewestIdbyModelname("CorvaneService", "category", "13").wait();
  installer.GetDownloadPath(std::to_string(g_NewestId)).wait();

  EXPECT_EQ(g_NewestId, 101);
  EXPECT_EQ(g_DownloadPath, lines.at("package").substr(4));   // "101 <url>"
  EXPECT_EQ(g_Checksum, "91e39f164925e8b875b65c81497a0106");  // MD5 of "zip bytes"
  EXPECT_EQ(g_Version, "4.2");
  EXPECT_EQ(g_IsChina, "");

  web::http::client::http_client packages{web::uri(g_DownloadPath)};
  const auto response = packages.request(web::http::methods::GET).get();
  EXPECT_EQ(response.status_code(), 200);
  EXPECT_EQ(response.extract_string(true).get(), "zip bytes");

  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
}

TEST_F(CorvaneCloudTest, ARequestOutsideTheContractFailsTheRun) {
  CloudTool tool({"--lifetime", "60", "--certificate", CertificatePath()});
  const auto lines = tool.ReadUntilReady();
  ASSERT_TRUE(lines.count("packages")) << tool.Errors();
  web::http::client::http_client packages{web::uri(lines.at("packages"))};
  EXPECT_EQ(packages.request(web::http::methods::GET, "/elsewhere").get().status_code(), 404);

  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 3);
  EXPECT_THAT(tool.Errors(), HasSubstr("unexpected request: no such package file: GET /elsewhere"));
}

TEST_F(CorvaneCloudTest, StopsByItselfWhenItsLifetimeIsOver) {
  const auto start = std::chrono::steady_clock::now();
  CloudTool tool({"--lifetime", "1"});
  EXPECT_EQ(tool.ReadUntilReady().size(), 2u);
  EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(CorvaneCloudTest, RefusesUnknownOptionsAndUnusableCatalogs) {
  const std::string broken = testing::WriteRootFile("/catalog.json", R"({"packages": [{}]})");
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--port", "80"}, 2},
      {{"--lifetime"}, 2},
      {{"--catalog", testing::TestRoot() + "/missing.json"}, 1},
      {{"--catalog", broken}, 1},
  };
  for (const auto& [options, code] : cases) {
    SCOPED_TRACE(options[0]);
    CloudTool tool(options);
    EXPECT_EQ(tool.ReadLine(), "");
    EXPECT_EQ(tool.Wait(), code);
    EXPECT_FALSE(tool.Errors().empty());
  }
}

}  // namespace
}  // namespace corvane
