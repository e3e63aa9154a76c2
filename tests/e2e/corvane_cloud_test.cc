// links: corvane_cloud corvane_installer
// corvane-cloud as tests of whole programs and the demo use it: started with a catalog folder
// written by hand, it writes the client settings and its certificate, and the cloud client of
// another process finds it through them alone. Nothing in this program initialises the cloud
// client explicitly: its first request reads the settings file.
#include <cpprest/http_client.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cloud/cloud_variables.h"
#include "installer/service_installer.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;

// The tool with its standard input and output on pipes and its errors in a file.
class CloudTool {
 public:
  // argv is built first and pointers holds its elements' buffers; both live until execv, which
  // needs a null-terminated array of non-const char pointers. Unlike the client test,
  // CORVANE_TOOLS_DIR has no fallback here.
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
    _errors = test::TestRoot() + "/tool-errors.txt";
    // O_TRUNC empties the errors file for each new tool, so Errors only ever shows the latest
    // tool's output.
    const int errors = ::open(_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Any failure aborts the whole test program instead of forking a child with missing
    // descriptors.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || errors < 0) {
      std::abort();
    }
    _pid = ::fork();
    // In the child dup2 makes plain copies on 0, 1 and 2 without close-on-exec, so only these
    // survive execv. When exec fails, _exit(127) ends the child at once without running the
    // parent's exit handlers.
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
    // The parent keeps the write end of the tool's standard input; closing it is how CloseInput
    // tells the tool to stop.
    _input = input[1];
    // The read end is wrapped in a FILE so ReadLine can use fgets.
    _output = ::fdopen(output[0], "r");
  }
  // A tool that was never waited for is killed and reaped, so a failed ASSERT does not leave it
  // running; the input end is closed first.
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
    // fgets stops after 1023 characters, so a longer line comes back in parts. An empty result
    // stands for both the end of output and an empty line.
    if (std::fgets(buffer, sizeof buffer, _output) == nullptr) return {};
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // Standard output up to its end.
  std::string ReadAll() {
    std::string text;
    char buffer[1024];
    // fread returns 0 only once the tool closes its standard output, normally when it exits.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, _output)) > 0;) text.append(buffer, n);
    return text;
  }

  // The lines up to "ready", by what comes before their last blank ("services", "package 101").
  std::map<std::string, std::string> ReadUntilReady() {
    std::map<std::string, std::string> lines;
    for (std::string line = ReadLine(); !line.empty() && line != "ready"; line = ReadLine()) {
      const size_t blank = line.rfind(' ');
      lines[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return lines;
  }

  void Signal(int signal) { ::kill(_pid, signal); }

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

  // The file is read anew on each call, so while the tool runs it may hold only part of the
  // output.
  std::string Errors() const {
    std::ifstream in(_errors);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // -1 until the fork; the destructor kills only a positive pid.
  pid_t _pid = -1;
  bool _waited = false;
  // -1 once CloseInput has closed it, so the destructor does not close it twice.
  int _input = -1;
  FILE* _output = nullptr;
  std::string _errors;
};

class CorvaneCloudTest : public test::RootTest {
 protected:
  // Runs once per suite: proxy settings are removed so the environment cannot route this process's
  // requests away from the loopback tool.
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY"}) {
      ::unsetenv(name);
    }
  }
  std::string CertificatePath() const { return test::TestRoot() + "/cloud.pem"; }
};

// What docs/cloud.md shows a person: a folder with the package files and catalog.json.
TEST_F(CorvaneCloudTest, AnotherProcessReachesAHandWrittenCatalogThroughTheWrittenSettings) {
  // Version 4.10 must win over 4.2, which a plain text comparison would get wrong. Packages are
  // numbered from 101 in catalog order, so the newer one is 102.
  test::WriteRootFile("/catalog/CorvaneService-4.2.zip", "old bytes");
  test::WriteRootFile("/catalog/new/CorvaneService-4.10.zip", "zip bytes");
  test::WriteRootFile("/catalog/catalog.json", R"({
    "country": "CN",
    "packages": [
      {"model": "CorvaneService", "category": "13", "version": "4.2",
       "file": "CorvaneService-4.2.zip"},
      {"model": "CorvaneService", "category": "13", "version": "4.10",
       "file": "new/CorvaneService-4.10.zip"}
    ]
  })");
  // --write-settings makes the tool write the client settings file under the test root and report
  // its path on the "settings" line.
  CloudTool tool({"--catalog", test::TestRoot() + "/catalog", "--write-settings", "--certificate",
                  CertificatePath()});
  const auto lines = tool.ReadUntilReady();
  // Without a "services" line the tool stopped before it was ready, and its errors say why.
  ASSERT_TRUE(lines.count("services")) << tool.Errors();
  EXPECT_EQ(lines.at("settings"), test::TestRoot() + "/etc/corvane/cloud-settings.json");
  ::setenv("SSL_CERT_FILE", CertificatePath().c_str(), 1);

  // The calls run in this order, each waited for, because each later one uses the global results
  // set by the earlier ones: token, country suffix, newest id, then download path, checksum and
  // version.
  ServiceInstaller installer;
  installer.GetLimitedTimeToken().wait();
  installer.IsChina().wait();
  // Reset first, so a value left from elsewhere cannot pass for the answer.
  g_NewestId = -1;
  installer.GetNewestIdbyModelname("CorvaneService", "category", "13").wait();
  installer.GetDownloadPath(std::to_string(g_NewestId)).wait();

  // The catalog's "CN" country turns into the ".cn" suffix.
  EXPECT_EQ(g_IsChina, ".cn");
  EXPECT_EQ(g_NewestId, 102);
  // The tool reports the plain package URL; the installer's path carries the suffix right after
  // "velmora.test" (12 characters), e.g. ".../dl.velmora.test/102/..." becomes
  // ".../dl.velmora.test.cn/102/...".
  std::string regional = lines.at("package 102");
  regional.insert(regional.find("velmora.test") + 12, ".cn");
  EXPECT_EQ(g_DownloadPath, regional);
  EXPECT_EQ(g_Checksum, "91e39f164925e8b875b65c81497a0106");  // MD5 of "zip bytes"
  EXPECT_EQ(g_Version, "4.10");

  // The regional URL must still reach the tool and return the nine bytes of "zip bytes", with
  // their length declared.
  web::http::client::http_client packages{web::uri(g_DownloadPath)};
  const auto response = packages.request(web::http::methods::GET).get();
  EXPECT_EQ(response.status_code(), 200);
  EXPECT_EQ(response.headers().content_length(), 9u);
  EXPECT_EQ(response.extract_string(true).get(), "zip bytes");

  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
}

// Each switch names a route: --status forces the token's status, --body replaces the country's
// body, --delay-ms holds the country's answer back and --transfer changes how files are framed.
TEST_F(CorvaneCloudTest, MisbehavesAsItsSwitchesSay) {
  test::WriteRootFile("/catalog/a.zip", "zip bytes");
  test::WriteRootFile(
      "/catalog/catalog.json",
      R"({"packages": [{"model": "M", "category": "13", "version": "1", "file": "a.zip"}]})");
  CloudTool tool({"--catalog", test::TestRoot() + "/catalog", "--certificate", CertificatePath(),
                  "--status", "token=503", "--body", "country=CN", "--delay-ms", "country=100",
                  "--transfer", "chunked"});
  const auto lines = tool.ReadUntilReady();
  ASSERT_TRUE(lines.count("token")) << tool.Errors();
  ::setenv("SSL_CERT_FILE", CertificatePath().c_str(), 1);
  const auto Get = [](const std::string& url) {
    return web::http::client::http_client(web::uri(url)).request(web::http::methods::GET).get();
  };

  // The clock starts just before the request, so the measured time covers the 100 ms delay.
  const auto start = std::chrono::steady_clock::now();
  const auto country = Get(lines.at("country"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(country.extract_string(true).get(), "CN");  // not JSON
  const auto file = Get(lines.at("package 101"));
  // With chunked transfer the file carries no Content-Length, yet the client still gets all of its
  // bytes.
  EXPECT_FALSE(file.headers().has("Content-Length"));
  EXPECT_EQ(file.extract_string(true).get(), "zip bytes");
  // A well-formed form post still gets 503, since --status overrides the route's answer.
  web::http::client::http_client token{web::uri(lines.at("token"))};
  EXPECT_EQ(token
                .request(web::http::methods::POST, "", "Token=" + std::string(40, 'a'),
                         "application/x-www-form-urlencoded; charset=UTF-8")
                .get()
                .status_code(),
            503);

  // Closing standard input ends a tool that has seen no unexpected request with exit 0.
  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
}

// Opens a connection to the loopback `url`'s port and asks for its path; -1 when it cannot.
int SendGet(const std::string& url) {
  const size_t hostStart = url.find("//") + 2;
  const size_t pathStart = url.find('/', hostStart);
  const size_t colon = url.rfind(':', pathStart);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, pathStart - colon - 1))));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::string request =
      "GET " + url.substr(pathStart) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from `fd` until `bytes` came or the connection ends.
std::string ReceiveSome(int fd, size_t bytes) {
  std::string received;
  char buffer[4096];
  while (received.size() < bytes) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

// Paced and endless package files, and the request log: what whole-system tests use to catch a
// service in the middle of a download and to feed it a body that never ends.
TEST_F(CorvaneCloudTest, PacesOrNeverEndsPackageFilesAndLogsEachRequest) {
  // The filler text numbers its own positions, so a reordered or cut body fails the comparison;
  // resize trims the last piece to exactly 2000 bytes.
  std::string bytes;
  while (bytes.size() < 2000) bytes += "package " + std::to_string(bytes.size()) + " ";
  bytes.resize(2000);
  test::WriteRootFile("/catalog/a.zip", bytes);
  test::WriteRootFile(
      "/catalog/catalog.json",
      R"({"packages": [{"model": "M", "category": "13", "version": "1", "file": "a.zip"}]})");
  const std::string log = test::TestRoot() + "/requests.log";
  {
    CloudTool paced(
        {"--catalog", test::TestRoot() + "/catalog", "--rate", "4000", "--request-log", log});
    const auto lines = paced.ReadUntilReady();
    ASSERT_TRUE(lines.count("package 101")) << paced.Errors();
    const auto start = std::chrono::steady_clock::now();
    const int fd = SendGet(lines.at("package 101"));
    ASSERT_GE(fd, 0);
    const std::string answer = ReceiveSome(fd, 1 << 20);  // the server closes after one answer
    ::close(fd);
    // The last slice is due 1600 bytes in, at 4000 bytes a second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_THAT(answer, HasSubstr("Content-Length: 2000\r\n"));
    // The body follows the first blank line and must equal the package byte for byte.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), bytes);
    paced.CloseInput();
    EXPECT_EQ(paced.Wait(), 0) << paced.Errors();
  }
  std::ifstream in(log);
  std::string line;
  // Each log line holds the route, the method, the path and the status.
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "file GET /dl.velmora.test/101/a.zip 200");

  // An endless file is sent chunked and never finishes on its own.
  CloudTool endless({"--catalog", test::TestRoot() + "/catalog", "--transfer", "endless"});
  const auto lines = endless.ReadUntilReady();
  ASSERT_TRUE(lines.count("package 101")) << endless.Errors();
  const int fd = SendGet(lines.at("package 101"));
  ASSERT_GE(fd, 0);
  // Twenty times the package, and more to come; the package's bytes lead, as one chunk.
  const std::string answer = ReceiveSome(fd, 20 * bytes.size());
  // At least 40000 bytes came, more than the 2000-byte package holds.
  EXPECT_GE(answer.size(), 20 * bytes.size());
  EXPECT_THAT(answer, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
  // The first chunk follows the headers directly and carries the whole package: 7d0 is 2000 in
  // hex.
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n7d0\r\n" + bytes + "\r\n"));
  // The body goes on while the client reads, and ends, without its last chunk, when the stand-in
  // stops.
  std::string rest;
  // The reader starts before CloseInput and asks for SIZE_MAX bytes, so only the connection
  // closing when the tool exits can end it.
  std::thread reader([&] { rest = ReceiveSome(fd, SIZE_MAX); });
  endless.CloseInput();
  EXPECT_EQ(endless.Wait(), 0) << endless.Errors();
  reader.join();
  ::close(fd);
  EXPECT_GT(rest.size(), 0u);
  // The body is cut off without the zero-length chunk that ends a chunked body.
  EXPECT_FALSE(rest.ends_with("0\r\n\r\n"));
}

// With no catalog the tool still reports a packages URL. A GET for a path no package has gets 404
// and fails the run with exit 3 and the request in the errors. --lifetime 60 bounds the tool if
// the test stops early.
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

// No CloseInput here: with a one-second lifetime the tool exits 0 by itself, well inside the
// ten-second bound.
TEST_F(CorvaneCloudTest, StopsByItselfWhenItsLifetimeIsOver) {
  const auto start = std::chrono::steady_clock::now();
  CloudTool tool({"--lifetime", "1"});
  EXPECT_TRUE(tool.ReadUntilReady().count("services"));
  EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// --ignore-input leaves a signal as the only way to stop it; each signal gets a fresh tool.
TEST_F(CorvaneCloudTest, StopsCleanlyOnSigintAndSigterm) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    CloudTool tool({"--ignore-input"});
    ASSERT_TRUE(tool.ReadUntilReady().count("services")) << tool.Errors();
    const auto start = std::chrono::steady_clock::now();
    tool.Signal(signal);
    EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// ReadAll runs before Wait so a long help text cannot fill the pipe and block the tool before it
// exits.
TEST_F(CorvaneCloudTest, HelpNamesEveryOption) {
  CloudTool tool({"--help"});
  const std::string text = tool.ReadAll();
  EXPECT_EQ(tool.Wait(), 0);
  for (const char* option :
       {"--catalog DIR", "--country", "--write-settings", "--certificate", "--lifetime",
        "--ignore-input", "--status ROUTE=CODE", "--body", "--delay-ms", "--redirect", "--transfer",
        "--cut-after", "--rate", "--endless ROUTE", "--request-log FILE"}) {
    EXPECT_THAT(text, HasSubstr(option));
  }
}

// Every refused command line exits 2 and prints nothing on standard output, only an error naming
// the problem.
TEST_F(CorvaneCloudTest, RefusesABadCommandLineWithAClearError) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--port", "80"}, "unknown option --port"},
      {{"--lifetime"}, "--lifetime needs a value"},
      {{"--delay-ms", "files=10"}, "ROUTE one of token, newest, details, country, file"},
      {{"--status", "token=99"}, "--status takes an HTTP status"},
      {{"--transfer", "slow"}, "--transfer takes chunked, zero-length or endless"},
      {{"--rate", "0"}, "--rate takes a number of bytes per second"},
      {{"--endless", "file"}, "--endless takes token, newest, details or country"},
  };
  for (const auto& [options, error] : cases) {
    SCOPED_TRACE(options[0]);
    CloudTool tool(options);
    EXPECT_EQ(tool.ReadLine(), "");
    EXPECT_EQ(tool.Wait(), 2);
    EXPECT_THAT(tool.Errors(), HasSubstr(error));
  }
}

// Each case gets its own folder, catalog0, catalog1 and so on, because files stay in the test root
// from case to case. An unusable catalog exits 1.
TEST_F(CorvaneCloudTest, RefusesAnUnusableCatalogWithAClearError) {
  // The texts every package needs but "file".
  const std::string texts = R"("model": "M", "category": "13", "version": "1")";
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: no catalog.json
    std::string error;
  };
  const Case cases[] = {
      {"no manifest", nullptr, "holds no catalog.json"},
      {"not JSON", R"({"packages": [)", "catalog.json is not valid JSON"},
      {"no packages list", R"({"country": "CN"})", "is not an object with a \"packages\" list"},
      {"a missing file", R"({"packages": [{TEXTS, "file": "gone.zip"}]})",
       "package 1 names CATALOG/gone.zip, which is no file"},
      {"no model", R"({"packages": [{"category": "13", "version": "1", "file": "a.zip"}]})",
       "package 1 needs \"model\" as a non-empty text"},
      {"no version in the second",
       R"({"packages": [{TEXTS, "file": "a.zip"}, {"model": "M", "category": "13",
                                                  "file": "a.zip"}]})",
       "package 2 needs \"version\" as a non-empty text"},
      {"a file outside", R"({"packages": [{TEXTS, "file": "../a.zip"}]})",
       "package 1 names a file outside the catalog folder"},
      {"a misspelt member", R"({"packages": [{TEXTS, "file": "a.zip", "md_5": ""}]})",
       "package 1 has members a package does not have: \"md_5\""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string folder = "/catalog" + std::to_string(i);
    test::WriteRootFile(folder + "/a.zip", "zip bytes");
    // An a.zip in the test root itself makes "../a.zip" name a real file, so that case is refused
    // for lying outside the folder, not for being missing.
    test::WriteRootFile("/a.zip", "zip bytes");
    if (c.manifest != nullptr) {
      std::string manifest = c.manifest;
      if (const size_t at = manifest.find("TEXTS"); at != std::string::npos) {
        // 5 is the length of "TEXTS", the mark replaced by the members every package needs.
        manifest.replace(at, 5, texts);
      }
      test::WriteRootFile(folder + "/catalog.json", manifest);
    }
    std::string error = c.error;
    if (const size_t at = error.find("CATALOG"); at != std::string::npos) {
      // 7 is the length of "CATALOG", replaced by the case's folder path as the tool prints it.
      error.replace(at, 7, test::TestRoot() + folder);
    }

    CloudTool tool({"--catalog", test::TestRoot() + folder});

    EXPECT_EQ(tool.ReadLine(), "");
    EXPECT_EQ(tool.Wait(), 1);
    EXPECT_THAT(tool.Errors(), HasSubstr(error));
  }
}

// The manifest may be named directly and need not be called catalog.json; its files are still
// found beside it.
TEST_F(CorvaneCloudTest, AcceptsTheManifestItselfInPlaceOfItsFolder) {
  test::WriteRootFile("/catalog/a.zip", "zip bytes");
  const std::string manifest = test::WriteRootFile(
      "/catalog/packages.json",
      R"({"packages": [{"model": "M", "category": "13", "version": "1", "file": "a.zip"}]})");
  CloudTool tool({"--catalog", manifest});
  const auto lines = tool.ReadUntilReady();
  ASSERT_TRUE(lines.count("package 101")) << tool.Errors();
  EXPECT_THAT(lines.at("package 101"), ::testing::EndsWith("/dl.velmora.test/101/a.zip"));
  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
}

}  // namespace
}  // namespace corvane
