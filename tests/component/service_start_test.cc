// links: corvane_service corvane_platform
// The service's start-up on the device stand-in: which device statuses stop the service, what a
// normal start brings up, the session events that restart the key-control helper, and the
// cloud-settings file checked once at start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_settings.h"
#include "platform/event_trace.h"
#include "service/sample_service.h"
#include "support/syslog_listener.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using namespace platform;
using test::LogMessages;
using test::WriteRootFile;

// Folder under the root that stands for the board's WMI class; InstallDevice fills it with the
// instance name and the DSTS method's files.
constexpr const char* kClassFolder = "/etc/corvane/wmi/root/WMI/VelmoraVLMWMI_WMNB";

// One recorded event-log entry; defaulted equality lets vectors of entries be compared whole, and
// operator<< lets gtest print them on a mismatch.
struct Entry {
  std::string text;
  int level;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.level << ": " << e.text;
}

// The service object with its reports and entries recorded, and its command server on a free
// port.
class RecordedService : public CSampleService {
 public:
  RecordedService() : CSampleService(TestServerOptions()) {}

  // Port 0 lets the system pick a free port, so the test never needs a fixed port to be unused.
  static LocalCommandServerOptions TestServerOptions() {
    LocalCommandServerOptions options;
    options.port = 0;
    options.keyPoolSize = 0;
    options.lookUpPeers = false;
    return options;
  }

  // Runs the base class's start path with no arguments; states arrive through SubmitStatus and
  // entries through WriteEventEntry, both recorded here.
  void Start() { CServiceBase::Start(0, nullptr); }
  using CSampleService::SessionChange;

  // Records first, then forwards, so the base class still writes the entry itself.
  void WriteEventEntry(const std::string& message, std::uint8_t level) override {
    entries.push_back({message, level});
    CSampleService::WriteEventEntry(message, level);
  }

  std::vector<DWORD> states;
  std::vector<Entry> entries;

 protected:
  // Keeps only the current state and never calls the base version.
  void SubmitStatus(const SERVICE_STATUS& status) override {
    states.push_back(status.dwCurrentState);
  }
};

// On failure ASSERT_EQ in this void helper ends only the helper, not the calling test.
void WriteValidCloudSettings() {
  ASSERT_EQ(WriteCloudSettings(CloudSettings{
                .profileServiceUrl = "https://api.example.com/developer/glint/v1/profiles/",
                .tokenServiceUrl = "https://api.example.com/developer/api-token-auth/",
                .apiKey = "0123456789abcdef0123456789abcdef01234567",
                .testProfileServiceUrl = "https://test.example.com/developer/glint/v1/profiles/",
                .testTokenServiceUrl = "https://test.example.com/developer/api-token-auth/",
                .testApiKey = "fedcba9876543210fedcba9876543210fedcba98",
                .countryCodeUrl = "https://geo.example.com:14393/api/V1/Config/GetCountryCode",
                .vendorDomain = "velmora.com",
            }),
            ERROR_SUCCESS);
}

// The board's device; `status` is the answer to the start-up query (nullopt: the method answers
// nothing for it); `failing` makes every call of the method fail.
void InstallDevice(std::optional<std::string> status, bool failing = false) {
  WriteRootFile(std::string(kClassFolder) + "/InstanceName", "ACPI\\PNP0C14\\VLM_0\n");
  WriteRootFile(std::string(kClassFolder) + "/DSTS/signature", "Device_ID device_status\n");
  // The answer file is named by the query's argument; without a status it is not written, so the
  // method answers nothing.
  if (status) WriteRootFile(std::string(kClassFolder) + "/DSTS/1245233", *status + "\n");
  // The fail file is empty: its presence alone makes calls fail.
  if (failing) WriteRootFile(std::string(kClassFolder) + "/DSTS/fail", "");
}

class ServiceStartTest : public test::RootTest {
 protected:
  void SetUp() override {
    test::RootTest::SetUp();
    WriteValidCloudSettings();
  }
};

TEST_F(ServiceStartTest, TheDeviceStatusDecidesBetweenSelfStopAndANormalStart) {
  struct Case {
    const char* name;
    bool device;
    std::optional<std::string> status;
    bool failing;
    bool stops;
  };
  // In this table every stopping status has zero low 16 bits and every running one a nonzero low
  // half, whatever the high half: 0x00010000 stops, 0x00010001 runs. A missing device or a failing
  // method never stops the service.
  const Case cases[] = {
      {"0x00010000", true, "0x00010000", false, true},
      {"0", true, "0", false, true},
      {"0xFFFF0000", true, "0xFFFF0000", false, true},
      {"an answer without a status reads as 0", true, std::nullopt, false, true},
      {"1", true, "1", false, false},
      {"0x00010001", true, "0x00010001", false, false},
      {"0xFFFFFFFE never stops", true, "0xFFFFFFFE", false, false},
      {"no device", false, std::nullopt, false, false},
      {"DSTS failing", true, "0", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root, so the settings written in SetUp must be written again.
    test::ClearTestRoot();
    WriteValidCloudSettings();
    if (c.device) InstallDevice(c.status, c.failing);
    // A fresh object per case keeps only this case's states and entries.
    RecordedService service;
    service.Start();
    if (c.stops) {
      // A self-stop still reports the start as pending, and OnStop runs within the same Start
      // call.
      EXPECT_EQ(service.states,
                (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
      EXPECT_EQ(service.entries, (std::vector<Entry>{{"Service trying to start.", 2},
                                                     {"CppWindowsService in OnStart", 4},
                                                     {"CppWindowsService in OnStop", 4}}));
      // No command server is made when the start ends in a stop.
      EXPECT_EQ(service.commandServer(), nullptr);
    } else {
      EXPECT_EQ(service.states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}));
      EXPECT_EQ(service.entries, (std::vector<Entry>{{"Service trying to start.", 2},
                                                     {"CppWindowsService in OnStart", 4}}));
      ASSERT_NE(service.commandServer(), nullptr);
      // The running service's command server must report listening, with a nonzero result, within
      // five seconds.
      EXPECT_NE(service.commandServer()->WaitUntilListening(std::chrono::seconds(5)), 0);
    }
  }
}

TEST_F(ServiceStartTest, AStopLeavesTheCommandServerToTheObjectAndWritesOneEntry) {
  RecordedService service;
  service.Start();
  // The start's entries are dropped so only what Stop writes is compared.
  service.entries.clear();
  service.Stop();
  EXPECT_EQ(service.entries, (std::vector<Entry>{{"CppWindowsService in OnStop", 4}}));
  // Stop does not tear the command server down: the object still owns it and it still listens.
  ASSERT_NE(service.commandServer(), nullptr);
  EXPECT_NE(service.commandServer()->WaitUntilListening(std::chrono::seconds(5)), 0);
}

TEST_F(ServiceStartTest, ABadCloudSettingsFileIsAnErrorEventAndALogLineNamingFileAndReason) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;
    unsigned mode;
    std::string event;
    std::string log;
  };
  const std::string path = CloudSettingsPath();
  // Each reason has its own code: 0x00000002 missing, 0x00000005 readable by others, 0x0000000d
  // invalid; the event puts "failed w/err" first, the log line puts the code last.
  const Case cases[] = {
      {"missing", std::nullopt, 0600,
       "InitializeCloud failed w/err 0x00000002: the cloud settings file " + path + " is missing",
       "InitializeCloud: the cloud settings file " + path + " is missing (0x00000002)"},
      {"open to others", "{}", 0644,
       "InitializeCloud failed w/err 0x00000005: the cloud settings file " + path +
           " is open to other users or may not be read",
       "InitializeCloud: the cloud settings file " + path +
           " is open to other users or may not be read (0x00000005)"},
      {"invalid", "{\"profileServiceUrl\": 1}", 0600,
       "InitializeCloud failed w/err 0x0000000d: the cloud settings file " + path + " is not valid",
       "InitializeCloud: the cloud settings file " + path + " is not valid (0x0000000d)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClearTestRoot();
    // The parent folder exists in every case, so only the file itself differs.
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    if (c.contents) {
      // WriteRootFile takes a path relative to the test root, so the root prefix is cut off.
      const std::string written =
          WriteRootFile(path.substr(test::TestRoot().size()), *c.contents, c.mode);
      ::chmod(written.c_str(), c.mode);
    }
    RecordedService service;
    service.Start();
    // A bad settings file does not stop the start: the service still runs, with the failure as a
    // third entry at level 2.
    EXPECT_EQ(service.states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}));
    EXPECT_EQ(service.entries, (std::vector<Entry>{{"Service trying to start.", 2},
                                                   {"CppWindowsService in OnStart", 4},
                                                   {c.event, 2}}));
    EXPECT_EQ(LogMessages(), std::vector<std::string>{c.log});
    // The channel still serves what needs no cloud.
    ASSERT_NE(service.commandServer(), nullptr);
    EXPECT_NE(service.commandServer()->WaitUntilListening(std::chrono::seconds(5)), 0);
  }
}

TEST_F(ServiceStartTest, EventsReachTheSystemLogTaggedWithTheProviderAtTheirLevel) {
  test::SyslogListener log;
  {
    RecordedService service;
    service.SetConsoleEcho(true);
    testing::internal::CaptureStdout();
    // Echo prefixes the level; WriteErrorEntry writes at level 2 and turns its number into a
    // "failed w/err" suffix of eight hex digits.
    service.WriteEventEntry("Starting Rpc Server..", 4);
    service.WriteErrorEntry("Service Stop", 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "4: Starting Rpc Server..\n2: Service Stop failed w/err 0x00000005\n");
  }
  std::vector<test::SyslogEntry> entries;
  // Log delivery is not immediate: up to 100 polls 10 ms apart, about one second, until both
  // entries arrive.
  for (int i = 0; i < 100 && entries.size() < 2; ++i) {
    auto more = log.TakeEntries();
    entries.insert(entries.end(), more.begin(), more.end());
    if (entries.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(entries.size(), 2u);
  // Facility daemon (3): information is severity 6, errors 3.
  EXPECT_EQ(entries[0].priority, 3 * 8 + 6);
  // Each message is prefixed by the provider id and a space.
  EXPECT_EQ(entries[0].text, std::string(kServiceProviderId) + " Starting Rpc Server..");
  EXPECT_EQ(entries[1].priority, 3 * 8 + 3);
  EXPECT_EQ(entries[1].text,
            std::string(kServiceProviderId) + " Service Stop failed w/err 0x00000005");
}

}  // namespace
}  // namespace corvane
