// links: corvane_platform
// The whole system as users run it, built programs only: corvane-cloud serving the fixture
// packages (and failing on command), the service installed with -install or run with -console,
// and corvane-client asking it over the channel or the RPC endpoint, on a stand-in machine of
// its own root. Each test starts what it needs and tears all of it down, whatever it found.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture_machine.h"
#include "support/loopback_port.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::TestRoot;
using test::WaitFor;

// How long a program of the system may take to come up, answer or go.
constexpr std::chrono::seconds kPatience{20};
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kServiceName = "CorvaneControlInterface";
constexpr const char* kDownloadFolder = "/var/lib/Velmora/CORVANE Download Service";
constexpr const char* kFixtureLog = "/var/log/fixture-installers.log";
// The companion services the fixture packages' installers register.
constexpr std::array<const char*, 2> kCompanions = {"CorvaneService", "Zephra Live Service"};

struct Outcome {
  int status = -1;
  std::string output;
};

std::string Tool(const std::string& folder, const std::string& program) {
  return std::string(std::getenv("CORVANE_TOOLS_DIR")) + "/" + folder + "/" + program;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a command line of quoted words; standard error joins standard output.
Outcome RunProgram(const std::vector<std::string>& words) {
  std::string command;
  for (const auto& word : words) command += Quoted(word) + " ";
  FILE* pipe = ::popen((command + "2>&1 </dev/null").c_str(), "r");
  Outcome outcome;
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    outcome.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string LastLine(const std::string& output) {
  std::string text = output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t end = text.find_last_of("\r\n");
  return end == std::string::npos ? text : text.substr(end + 1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> Lines(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts `argv` in the background, its output going to `output`.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  // Opened before the fork: the child of a threaded process may only dup and exec.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  return pid;
}

// Waits for a child to end; its exit status, or -1 when it did not end in time (it is then
// killed) or ended by a signal.
int Reap(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every process other than this one whose environment names this test's root: whatever the
// service and the installers it ran started.
std::vector<pid_t> ProcessesOfRoot() {
  const std::string marker = "CORVANE_ROOT=" + TestRoot();
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::istringstream environment(ReadFile(entry.path() / "environ"));
    for (std::string variable; std::getline(environment, variable, '\0');) {
      if (variable == marker) {
        pids.push_back(pid);
        break;
      }
    }
  }
  return pids;
}

// The regular files below `folder`, relative to it; empty when there is no folder.
std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_directory()) files.push_back(fs::relative(it->path(), folder).generic_string());
  }
  return files;
}

// A package of the catalog the stand-in cloud serves.
struct CatalogPackage {
  std::string model;
  std::string category;
  std::string version;
  std::string file;     // the zip's name in the catalog folder
  std::string folder;   // the folder zipped into it
  std::string members;  // more members of its manifest entry (`"md5": "..."`), or empty
};

// The fixture packages, as the demo publishes them.
std::vector<CatalogPackage> FixtureCatalog() {
  return {
      {"CorvaneService", "13", "2.1.0", "CorvaneService-2.1.0.zip",
       test::FixturePackageFolder("cvn_full"), ""},
      {"CorvaneServiceLite", "13", "1.0.7", "CorvaneServiceLite-1.0.7.zip",
       test::FixturePackageFolder("cvn_lite"), ""},
      {"ZephraLiveService", "13", "5.0", "ZephraLiveService-5.0.zip",
       test::FixturePackageFolder("zls"), ""},
      {"X570-FIXTURE_CVConfig", "27", "1.4", "X570-FIXTURE_CVConfig-1.4.zip",
       test::FixturePackageFolder("cvconfig"), ""},
      {"X570-FIXTURE", "16", "3.2", "X570-FIXTURE-3.2.zip", test::FixturePackageFolder("icmconfig"),
       ""},
  };
}

enum class FrontEnd { kChannel, kRpc };

class WholeSystemTest : public test::RootTest {
 protected:
  static void SetUpTestSuite() {
    // The cloud is on loopback, never behind a proxy.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  }

  void SetUp() override {
    test::RootTest::SetUp();
    // What every program started from here inherits: the service started by -install or by
    // corvane-sc included.
    _port = test::FreeLoopbackPort();
    ::setenv("CORVANE_CHANNEL_PORT", std::to_string(_port).c_str(), 1);
    ::setenv("SSL_CERT_FILE", (TestRoot() + "/cloud.pem").c_str(), 1);
    fs::create_directories(TestRoot() + "/opt/corvane");
    _program = TestRoot() + "/opt/corvane/corvane-control-interface";
    fs::copy_file(Tool("corvane_control_interface", "corvane-control-interface"), _program);
  }

  void TearDown() override {
    if (_consolePid > 0) {
      ::kill(_consolePid, SIGINT);
      EXPECT_EQ(Reap(_consolePid, std::chrono::seconds(20)), 0) << "console mode after SIGINT";
    }
    if (_serviceInstalled) RunProgram({_program, "-remove"});
    for (const char* companion : kCompanions) {
      Sc({"stop", companion});
      Sc({"delete", companion});
    }
    if (_cloudPid > 0) {
      ::kill(_cloudPid, SIGTERM);
      // 3 would say that a request broke the cloud contract (listed in its output).
      EXPECT_EQ(Reap(_cloudPid, std::chrono::seconds(20)), 0)
          << ReadFile(TestRoot() + "/cloud.out");
    }
    // Nothing this test started runs on: every process ends with its stop.
    std::vector<pid_t> left;
    EXPECT_TRUE(
        WaitFor([&] { return (left = ProcessesOfRoot()).empty(); }, std::chrono::seconds(10)))
        << "still running: " << ::testing::PrintToString(left);
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    if (HasFailure()) {
      for (const auto& line : test::LogMessages()) std::cerr << "  log: " << line << "\n";
    }
  }

  // Sets the root up as a machine with the given answer to the edition query ("3": full).
  void SetUpMachine(const std::string& editionStatus = "3") {
    test::MachineSetup setup;
    setup.editionStatus = editionStatus;
    test::SetUpFixtureMachine(setup);
    // The start-up query: a board the service runs on.
    test::WriteRootFile("/etc/corvane/wmi/root/WMI/VelmoraVLMWMI_WMNB/DSTS/1245233", "1\n");
  }

  // Starts corvane-cloud serving `packages` with the misbehaviour `switches`; it writes the
  // service's cloud settings and its certificate into the root.
  void StartCloud(const std::vector<CatalogPackage>& packages,
                  const std::vector<std::string>& switches = {}) {
    const std::string catalog = TestRoot() + "/catalog";
    fs::create_directories(catalog);
    std::string manifest = "{\"packages\": [\n";
    for (const auto& package : packages) {
      std::ofstream(catalog + "/" + package.file, std::ios::binary)
          << test::ZipFolder(package.folder);
      manifest += std::string(&package == &packages.front() ? "" : ",\n") + "{\"model\": \"" +
                  package.model + "\", \"category\": \"" + package.category +
                  "\", \"version\": \"" + package.version + "\", \"file\": \"" + package.file +
                  "\"" + (package.members.empty() ? "" : ", " + package.members) + "}";
    }
    std::ofstream(catalog + "/catalog.json") << manifest << "]}\n";

    std::vector<std::string> argv = {Tool("corvane_cloud", "corvane-cloud"),
                                     "--catalog",
                                     catalog,
                                     "--write-settings",
                                     "--certificate",
                                     TestRoot() + "/cloud.pem",
                                     "--request-log",
                                     RequestLogPath(),
                                     "--ignore-input"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    _cloudPid = Spawn(argv, TestRoot() + "/cloud.out");
    ASSERT_GT(_cloudPid, 0);
    ASSERT_TRUE(
        WaitFor([&] { return HasLine(Lines(TestRoot() + "/cloud.out"), "ready"); }, kPatience))
        << ReadFile(TestRoot() + "/cloud.out");
  }

  static bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Adds `members` (`"name": value, ...`) to the written cloud settings, in place: the file
  // keeps its mode and owner.
  void AddToCloudSettings(const std::string& members) {
    const std::string path = TestRoot() + "/etc/corvane/cloud-settings.json";
    std::string settings = ReadFile(path);
    const std::size_t end = settings.rfind('}');
    ASSERT_NE(end, std::string::npos) << settings;
    settings.insert(end, ", " + members + "\n");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << settings;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    ASSERT_EQ(status.st_mode & 07777, 0600u);
  }

  // Installs the service with -install and waits until its channel answers.
  void InstallService() {
    const Outcome install = RunProgram({_program, "-install"});
    _serviceInstalled = true;
    ASSERT_EQ(install.status, 0) << install.output;
    WaitForChannel();
  }

  void WaitForChannel() {
    // 3 is "no connection"; any other answer comes from a listening channel.
    Outcome probe;
    ASSERT_TRUE(WaitFor(
        [&] {
          return (probe = Client({"isexist", "CVN"})).status != 3;
        },
        kPatience))
        << probe.output;
  }

  // Runs the service in console mode on a channel port of its own, for the RPC endpoint.
  void StartConsole() {
    const std::string port = std::to_string(test::FreeLoopbackPort());
    ::setenv("CORVANE_CHANNEL_PORT", port.c_str(), 1);
    _consolePid = Spawn({_program, "-console"}, TestRoot() + "/console.out");
    ::setenv("CORVANE_CHANNEL_PORT", std::to_string(_port).c_str(), 1);
    ASSERT_GT(_consolePid, 0);
    Outcome probe;
    ASSERT_TRUE(WaitFor(
        [&] {
          return (probe = Client({"rpc", "isinstalled", "1"})).status != 3;
        },
        kPatience))
        << probe.output << ReadFile(TestRoot() + "/console.out");
  }

  void StartFrontEnd(FrontEnd frontEnd) {
    if (frontEnd == FrontEnd::kChannel) {
      InstallService();
    } else {
      StartConsole();
    }
  }

  Outcome Client(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), Tool("corvane_client", "corvane-client"));
    if (arguments[1] != "rpc") {
      arguments.push_back("--port");
      arguments.push_back(std::to_string(_port));
    }
    return RunProgram(arguments);
  }

  // Installs "CVN" or "ZLS" through the front end.
  Outcome Install(FrontEnd frontEnd, const std::string& service) {
    if (frontEnd == FrontEnd::kChannel) return Client({"download", service});
    return Client({"rpc", "install", service == "CVN" ? "0" : "1"});
  }
  Outcome IsInstalled(FrontEnd frontEnd, const std::string& service) {
    if (frontEnd == FrontEnd::kChannel) return Client({"isexist", service});
    return Client({"rpc", "isinstalled", service == "CVN" ? "0" : "1"});
  }
  // The answer line the front end's client prints for an installation of `service`.
  static std::string Answer(FrontEnd frontEnd, const std::string& service,
                            const std::string& result) {
    if (frontEnd == FrontEnd::kChannel) return "Download " + service + ": " + result;
    return "InstallService " + std::string(service == "CVN" ? "0" : "1") + ": " + result;
  }

  Outcome Sc(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), Tool("corvane_sc", "corvane-sc"));
    return RunProgram(arguments);
  }

  std::string ServicePid() {
    const Outcome query = Sc({"query", kServiceName});
    std::smatch match;
    static const std::regex kPid("PID +: (\\d+)");
    return std::regex_search(query.output, match, kPid) ? match[1].str() : "";
  }

  std::string RequestLogPath() const { return TestRoot() + "/cloud-requests.log"; }
  // The package-file requests the cloud received.
  std::vector<std::string> FileRequests() const {
    std::vector<std::string> files;
    for (const auto& line : Lines(RequestLogPath())) {
      if (line.rfind("file ", 0) == 0) files.push_back(line);
    }
    return files;
  }

  // Nothing of the failed installation stays: no companion service, nothing an installer did,
  // no file in the download folder, and the service still answers that CVN is not there.
  void ExpectNothingInstalled(FrontEnd frontEnd) {
    EXPECT_THAT(Lines(TestRoot() + kFixtureLog), IsEmpty());
    EXPECT_THAT(Sc({"query", "CorvaneService"}).output, HasSubstr("1060"));
    EXPECT_THAT(FilesBelow(TestRoot() + kDownloadFolder), IsEmpty());
    const Outcome after = IsInstalled(frontEnd, "CVN");
    EXPECT_EQ(after.status, 2) << after.output;
    EXPECT_THAT(after.output, HasSubstr("NotExist"));
  }

  std::uint16_t _port = 0;
  std::string _program;
  pid_t _cloudPid = -1;
  pid_t _consolePid = -1;
  bool _serviceInstalled = false;
};

struct InstallationCase {
  const char* name;
  FrontEnd frontEnd;
  const char* service;        // CVN or ZLS
  const char* editionStatus;  // the device's answer to the edition query
  const char* installerLine;  // what the package's installer wrote, up to the package's path
  const char* installedFile;  // the program the installer copied, below the root
  const char* packagedFile;   // the same program in the fixture folders
  const char* companion;      // the service it registered
};

const InstallationCase kInstallations[] = {
    {"FullEditionOverTheChannel", FrontEnd::kChannel, "CVN", "3",
     "silentinstall: CVConfig_X570-FIXTURE_1.4.zip ICMConfig_X570-FIXTURE_3.2.zip ",
     "/opt/Velmora/CorvaneService/corvane-service",
     "cvn_full/CorvaneService/Service/corvane-service", "CorvaneService"},
    {"LiteEditionOverTheChannel", FrontEnd::kChannel, "CVN", "0",
     "msiexec: ", "/opt/Velmora/CorvaneService/corvane-service",
     "cvn_lite/CorvaneServiceLite/corvane-service", "CorvaneService"},
    {"LiveServiceOverTheChannel", FrontEnd::kChannel, "ZLS", "3",
     "ZephraLiveServiceSetup: installed", "/opt/Zephra/Live Service/zephra-live-service",
     "zls/ZephraLiveServicePackage/zephra-live-service", "Zephra Live Service"},
    {"FullEditionOverRpc", FrontEnd::kRpc, "CVN", "3",
     "silentinstall: CVConfig_X570-FIXTURE_1.4.zip ICMConfig_X570-FIXTURE_3.2.zip ",
     "/opt/Velmora/CorvaneService/corvane-service",
     "cvn_full/CorvaneService/Service/corvane-service", "CorvaneService"},
    {"LiveServiceOverRpc", FrontEnd::kRpc, "ZLS", "3", "ZephraLiveServiceSetup: installed",
     "/opt/Zephra/Live Service/zephra-live-service",
     "zls/ZephraLiveServicePackage/zephra-live-service", "Zephra Live Service"},
};

void PrintTo(const InstallationCase& c, std::ostream* out) { *out << c.name; }

class InstallationTest : public WholeSystemTest,
                         public ::testing::WithParamInterface<InstallationCase> {};

TEST_P(InstallationTest, InstallsTheCompanionServiceThatThenRuns) {
  const InstallationCase& c = GetParam();
  SetUpMachine(c.editionStatus);
  ASSERT_NO_FATAL_FAILURE(StartCloud(FixtureCatalog()));
  ASSERT_NO_FATAL_FAILURE(StartFrontEnd(c.frontEnd));

  const Outcome before = IsInstalled(c.frontEnd, c.service);
  EXPECT_EQ(before.status, 2) << before.output;
  EXPECT_THAT(before.output, HasSubstr("NotExist"));
  const Outcome install = Install(c.frontEnd, c.service);
  EXPECT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(LastLine(install.output), Answer(c.frontEnd, c.service, "DownloadSuccess"));
  const Outcome after = IsInstalled(c.frontEnd, c.service);
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_THAT(after.output, HasSubstr("StartSuccess"));

  const auto installers = Lines(TestRoot() + kFixtureLog);
  ASSERT_EQ(installers.size(), 1u);
  EXPECT_EQ(installers[0].rfind(c.installerLine, 0), 0u) << installers[0];
  EXPECT_EQ(ReadFile(TestRoot() + c.installedFile),
            ReadFile(test::FixturePackageFolder(c.packagedFile)));
  EXPECT_THAT(Sc({"query", c.companion}).output, HasSubstr("RUNNING"));
  // The working folders are emptied once the installer ran.
  EXPECT_THAT(FilesBelow(TestRoot() + kDownloadFolder), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Packages, InstallationTest, ::testing::ValuesIn(kInstallations),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kFailed = "Error 0x80004005 (E_FAIL)";  // no token, or no main package
constexpr const char* kMissing = "Error 0x00000424";          // the service is not there after

struct CloudFailureCase {
  const char* name;
  FrontEnd frontEnd;
  std::vector<std::string> switches;  // of corvane-cloud
  std::string leftOut;                // a model the catalog leaves out
  std::string mainMembers;            // more members of the main package's catalog entry
  std::string settings;               // members added to the written cloud settings
  const char* result;                 // what the client answers
  std::string logLine;                // the line of the installer log naming the failed step
  int mainFileRequests;               // for the main package's file
};

void PrintTo(const CloudFailureCase& c, std::ostream* out) { *out << c.name; }

const CloudFailureCase kCloudFailures[] = {
    {"TokenRefused",
     FrontEnd::kChannel,
     {"--status", "token=401"},
     "",
     "",
     "",
     kFailed,
     "GetLimitedTimeToken == null",
     0},
    {"TokenRefusedOverRpc",
     FrontEnd::kRpc,
     {"--status", "token=401"},
     "",
     "",
     "",
     kFailed,
     "GetLimitedTimeToken == null",
     0},
    {"ModelNotInTheCatalog",
     FrontEnd::kChannel,
     {},
     "CorvaneService",
     "",
     "",
     kFailed,
     "GetNewestIdbyModelname g_NewestId: -1",
     0},
    {"EmptyResultsList",
     FrontEnd::kChannel,
     {"--body", R"(newest={"count": 0, "results": []})"},
     "",
     "",
     "",
     kFailed,
     "GetNewestIdbyModelname g_NewestId: -1",
     0},
    {"PackageFileNotFound",
     FrontEnd::kChannel,
     {},
     "",
     R"("status": 404)",
     "",
     kMissing,
     "FetchPackage Download failed w/err 0xa0818194, step: Download CheckStatusCode",
     1},
    {"ChecksumMismatch",
     FrontEnd::kChannel,
     {},
     "",
     R"("md5": "0123456789abcdef0123456789abcdef")",
     "",
     kMissing,
     "FetchPackage Download failed w/err 0xa0810006, step: Download CompareChecksum",
     3},
    {"ChecksumMismatchOverRpc",
     FrontEnd::kRpc,
     {},
     "",
     R"("md5": "0123456789abcdef0123456789abcdef")",
     "",
     kMissing,
     "FetchPackage Download failed w/err 0xa0810006, step: Download CompareChecksum",
     3},
    {"PackageCutShort",
     FrontEnd::kChannel,
     {"--cut-after", "100"},
     "",
     "",
     "",
     kMissing,
     "FetchPackage Download failed w/err 0x80072efe, step: Download WinHttpReadData",
     1},
    // The server takes the request and goes silent; the service gives up at its deadline.
    {"HangingTokenService",
     FrontEnd::kChannel,
     {"--delay-ms", "token=600000"},
     "",
     "",
     R"("requestDeadlineSeconds": 1)",
     kFailed,
     "GetLimitedTimeToken == null",
     0},
    {"HangingPackageDetails",
     FrontEnd::kChannel,
     {"--delay-ms", "details=600000"},
     "",
     "",
     R"("requestDeadlineSeconds": 1)",
     kFailed,
     "GetDownloadPath g_DownloadPath: , g_Checksum: , g_Version: ",
     0},
    {"EndlessTokenAnswer",
     FrontEnd::kChannel,
     {"--endless", "token"},
     "",
     "",
     "",
     kFailed,
     "GetLimitedTimeToken == null",
     0},
    {"EndlessPackageFile",
     FrontEnd::kChannel,
     {"--transfer", "endless"},
     "",
     "",
     "",
     kMissing,
     "FetchPackage Download failed w/err 0x80072f76, step: Download WinHttpQueryHeaders with "
     "CONTENT_LENGTH",
     1},
};

class CloudFailureTest : public WholeSystemTest,
                         public ::testing::WithParamInterface<CloudFailureCase> {};

TEST_P(CloudFailureTest, EndsTheInstallationWithAnErrorAndLeavesNothingBehind) {
  const CloudFailureCase& c = GetParam();
  SetUpMachine();
  std::vector<CatalogPackage> catalog;
  for (CatalogPackage& package : FixtureCatalog()) {
    if (package.model == c.leftOut) continue;
    if (package.model == "CorvaneService") package.members = c.mainMembers;
    catalog.push_back(package);
  }
  ASSERT_NO_FATAL_FAILURE(StartCloud(catalog, c.switches));
  if (!c.settings.empty()) {
    ASSERT_NO_FATAL_FAILURE(AddToCloudSettings(c.settings));
  }
  ASSERT_NO_FATAL_FAILURE(StartFrontEnd(c.frontEnd));

  const Outcome install = Install(c.frontEnd, "CVN");
  EXPECT_EQ(install.status, 1) << install.output;
  EXPECT_EQ(LastLine(install.output), Answer(c.frontEnd, "CVN", c.result));
  EXPECT_THAT(test::LogMessages(), ::testing::Contains(c.logLine));
  // The service read its settings and reached the cloud: every case asks for a token.
  EXPECT_THAT(Lines(RequestLogPath()), ::testing::Contains(::testing::StartsWith("token POST ")));
  int mainFileRequests = 0;
  for (const auto& request : FileRequests()) {
    if (request.find("/CorvaneService-2.1.0.zip ") != std::string::npos) ++mainFileRequests;
  }
  EXPECT_EQ(mainFileRequests, c.mainFileRequests);
  ExpectNothingInstalled(c.frontEnd);
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudFailureTest, ::testing::ValuesIn(kCloudFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WholeSystemTest, AFailingInstallerEndsTheInstallationWithAnErrorAndLeavesNothingBehind) {
  SetUpMachine();
  const std::string folder = TestRoot() + "/failing-package";
  test::WriteRootFile("/failing-package/CorvaneService/silentinstall.bat",
                      "#!/bin/sh\n"
                      "echo refused >> \"$CORVANE_ROOT/var/log/failing-installer.log\"\n"
                      "exit 3\n",
                      0755);
  test::WriteRootFile(
      "/failing-package/CorvaneService/Service/corvane-service",
      ReadFile(test::FixturePackageFolder("cvn_full/CorvaneService/Service/corvane-service")),
      0755);
  std::vector<CatalogPackage> catalog = FixtureCatalog();
  catalog[0].folder = folder;
  ASSERT_NO_FATAL_FAILURE(StartCloud(catalog));
  fs::remove_all(folder);
  ASSERT_NO_FATAL_FAILURE(InstallService());

  const Outcome install = Install(FrontEnd::kChannel, "CVN");
  EXPECT_EQ(install.status, 1) << install.output;
  EXPECT_EQ(LastLine(install.output), Answer(FrontEnd::kChannel, "CVN", kMissing));
  EXPECT_THAT(Lines(TestRoot() + "/var/log/failing-installer.log"),
              ::testing::ElementsAre("refused"));
  EXPECT_THAT(test::LogMessages(), ::testing::Contains("CreateProcessAndWait exitcode: 3"));
  ExpectNothingInstalled(FrontEnd::kChannel);
}

TEST_F(WholeSystemTest, AServiceKilledMidDownloadInstallsWholeAndVerifiedPackagesWhenStartedAgain) {
  SetUpMachine();
  // About 1000 bytes a second: the main package takes a second or two, long enough to be caught.
  ASSERT_NO_FATAL_FAILURE(StartCloud(FixtureCatalog(), {"--rate", "1000"}));
  ASSERT_NO_FATAL_FAILURE(InstallService());
  const std::string pid = ServicePid();
  ASSERT_FALSE(pid.empty());
  const std::uint64_t packageSize = fs::file_size(TestRoot() + "/catalog/CorvaneService-2.1.0.zip");

  const pid_t download = Spawn({Tool("corvane_client", "corvane-client"), "download", "CVN",
                                "--port", std::to_string(_port)},
                               TestRoot() + "/first-download.out");
  ASSERT_GT(download, 0);
  const std::string uncompression = TestRoot() + kDownloadFolder + "/Uncompression";
  std::string partial;
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto files = FilesBelow(uncompression);
        std::error_code error;
        if (files.size() != 1 || fs::file_size(uncompression + "/" + files[0], error) == 0)
          return false;
        partial = files[0];
        return true;
      },
      kPatience));
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  // The client learns that the connection is gone.
  EXPECT_EQ(Reap(download, std::chrono::seconds(20)), 3)
      << ReadFile(TestRoot() + "/first-download.out");
  EXPECT_LT(fs::file_size(uncompression + "/" + partial), packageSize);

  const Outcome start = Sc({"start", kServiceName});
  ASSERT_EQ(start.status, 0) << start.output;
  ASSERT_NO_FATAL_FAILURE(WaitForChannel());
  const Outcome install = Install(FrontEnd::kChannel, "CVN");
  EXPECT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(LastLine(install.output), Answer(FrontEnd::kChannel, "CVN", "DownloadSuccess"));

  // The second installation fetched the package anew, whole, and verified it: nothing of the
  // partial file went into what was installed.
  std::vector<std::string> mainRequests;
  for (const auto& request : FileRequests()) {
    if (request.find("/CorvaneService-2.1.0.zip ") != std::string::npos)
      mainRequests.push_back(request);
  }
  ASSERT_EQ(mainRequests.size(), 2u);
  EXPECT_EQ(mainRequests[0], mainRequests[1]);  // the same full request, answered 200
  const auto log = test::LogMessages();
  std::vector<std::string> archives;
  for (const auto& line : log) {
    if (line.rfind("Downloading ", 0) == 0 && line.find("/Uncompression/") != std::string::npos)
      archives.push_back(line.substr(line.rfind('/') + 1));
  }
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives[0], partial);
  EXPECT_NE(archives[1], partial);
  EXPECT_THAT(log, ::testing::Not(::testing::Contains(HasSubstr("FetchPackage Download failed"))));
  EXPECT_EQ(
      ReadFile(TestRoot() + "/opt/Velmora/CorvaneService/corvane-service"),
      ReadFile(test::FixturePackageFolder("cvn_full/CorvaneService/Service/corvane-service")));
  EXPECT_THAT(Lines(TestRoot() + kFixtureLog),
              ::testing::ElementsAre(
                  "silentinstall: CVConfig_X570-FIXTURE_1.4.zip ICMConfig_X570-FIXTURE_3.2.zip "));
  // The partial archive of the killed run is all that stays; a later download removes it once
  // it is old enough to belong to no live transfer.
  EXPECT_THAT(FilesBelow(TestRoot() + kDownloadFolder),
              ::testing::ElementsAre("Uncompression/" + partial));
}

}  // namespace
}  // namespace corvane
