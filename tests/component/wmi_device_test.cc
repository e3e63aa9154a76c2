// links: corvane_wmi corvane_platform
// The ACPI WMI access on the device stand-in, with its debugger output heard on the root's log
// socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_root.h"
#include "wmi/acpi_wmi.h"

namespace corvane {
namespace {

using test::ClearTestRoot;
using test::TestRoot;
using test::WriteRootFile;

constexpr const char* kClassFolder = "/etc/corvane/wmi/root/WMI/VelmoraVLMWMI_WMNB";

// Plays the system log: binds the root's /dev/log and keeps reading it (a datagram socket queues
// only a few lines), collecting the debugger lines sent to it.
class DebugListener {
 public:
  DebugListener() {
    const std::string path = TestRoot() + "/dev/log";
    std::filesystem::create_directories(TestRoot() + "/dev");
    // The address is zeroed and the copy takes at most sizeof sun_path - 1 bytes, so the path
    // always ends in a null; a longer path would be cut.
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // poll waits at most 20 ms, so the loop sees _stop within about that time after the destructor
    // sets it.
    _reader = std::thread([this] {
      while (!_stop) {
        pollfd ready{_fd, POLLIN, 0};
        if (::poll(&ready, 1, 20) > 0) {
          std::lock_guard<std::mutex> lock(_linesLock);
          Drain();
        }
      }
    });
  }
  // The thread is joined before the socket is closed, so it never polls a closed descriptor.
  ~DebugListener() {
    _stop = true;
    _reader.join();
    ::close(_fd);
  }

  // Every line received since the last call, each checked to be a syslog line of user.debug.
  std::vector<std::string> TakeLines() {
    // Drains once more under the lock, so lines sent just before the call are included even if the
    // reader thread has not picked them up yet; exchange leaves _lines empty.
    std::lock_guard<std::mutex> lock(_linesLock);
    Drain();
    return std::exchange(_lines, {});
  }

 private:
  // Requires _linesLock.
  void Drain() {
    // A datagram longer than 4096 bytes is cut to the buffer's size, its remainder lost.
    char buffer[4096];
    ssize_t n;
    // MSG_DONTWAIT makes the loop end when the queue is empty (recv returns -1) instead of
    // blocking while the lock is held.
    while ((n = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      const std::string datagram(buffer, static_cast<size_t>(n));
      // The syslog priority is facility times 8 plus severity: user (1) times 8 plus debug (7)
      // gives 15.
      EXPECT_EQ(datagram.rfind("<15>", 0), 0u) << datagram;
      // Keeps the message after the "tag[pid]: " prefix; a datagram without that marker is kept
      // whole.
      const auto start = datagram.find("]: ");
      _lines.push_back(start == std::string::npos ? datagram : datagram.substr(start + 3));
    }
  }

  int _fd = -1;
  std::mutex _linesLock;
  std::vector<std::string> _lines;
  // Atomic because the destructor sets it while the reader thread reads it.
  std::atomic<bool> _stop{false};
  std::thread _reader;
};

// A board with the device: its one instance and the method DSTS.
void InstallDevice(const std::string& instanceName = "ACPI\\PNP0C14\\VLM_0") {
  // The signature file names the method's two parameters, Device_ID and device_status.
  WriteRootFile(std::string(kClassFolder) + "/InstanceName", instanceName + "\n");
  WriteRootFile(std::string(kClassFolder) + "/DSTS/signature", "Device_ID device_status\n");
}

void SetStatus(const std::string& deviceIdText, const std::string& status) {
  // The answer file is named by the device id written in decimal.
  WriteRootFile(std::string(kClassFolder) + "/DSTS/" + deviceIdText, status + "\n");
}

// The three lines that every WMI_Open writes first, whether it succeeds or fails.
const std::vector<std::string> kOpenLines = {
    "[VLMWMI] WMI_Open",
    "[VLMWMI] CoInitialize OK",
    "[VLMWMI] IsSupportNewWMI: checking for NEW WMI (DT/AIO/MB only)",
};

// Takes a by value, so the caller's vector, such as kOpenLines, is left unchanged.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AcpiWmiTest : public ::testing::Test {
 protected:
  // The listener lives in an optional so that it can be built in SetUp, once the root has been
  // cleared.
  void SetUp() override {
    ClearTestRoot();
    _debugger.emplace();
  }
  // Closes the device even when a test ends early, so an open does not carry into the next test.
  void TearDown() override { WMI_Close(); }
  std::optional<DebugListener> _debugger;  // made after the root was cleared
};

TEST_F(AcpiWmiTest, OpenQueryAndCloseWriteEveryLineInOrder) {
  InstallDevice();
  SetStatus("1245233", "3");
  // Twice: a second open in the process works like the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::int32_t status = 0;
    ASSERT_TRUE(WMI_Open());
    // 0x00130031 is 1245184 + 49 = 1245233 in decimal, which is the name of the answer file set
    // above.
    EXPECT_TRUE(WMI_DSTS(0x00130031, &status));
    WMI_Close();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(_debugger->TakeLines(),
              Concat(kOpenLines, {
                                     "ACPIWMI - Has NEW WMI",
                                     "ACPIWMI - NB InstanceName",
                                     "VelmoraVLMWMI_WMNB.InstanceName=\"ACPI\\\\PNP0C14\\\\VLM_0\"",
                                     "ACPIWMI - Use NB WMI",
                                     "[VLMWMI] WMI_DSTS",
                                     "[VLMWMI] get_device_status",
                                     "[VLMWMI] ExecMethod Successful.",
                                     "[VLMWMI] WMI_Close",
                                     "[VLMWMI] - Uninitialize NEW WMI",
                                 }));
  }
}

// In each row the open fails after its three lines and closes itself; a later query fails too and
// leaves status at 11.
TEST_F(AcpiWmiTest, OpenFailsAndClosesWhenTheDeviceIsMissing) {
  struct Case {
    const char* name;
    void (*arrange)();
  };
  const Case cases[] = {
      {"no WMI namespace at all", [] {}},
      {"namespace without the class",
       [] { std::filesystem::create_directories(TestRoot() + "/etc/corvane/wmi/root/WMI"); }},
      {"class without an instance",
       [] {
         WriteRootFile(std::string(kClassFolder) + "/DSTS/signature", "Device_ID device_status");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTestRoot();
    // Each row clears the root and then binds its own listener, as SetUp does for the fixture's
    // listener.
    DebugListener debugger;
    c.arrange();
    std::int32_t status = 11;
    EXPECT_FALSE(WMI_Open());
    EXPECT_EQ(debugger.TakeLines(), Concat(kOpenLines, {"[VLMWMI] WMI_Close"}));
    EXPECT_FALSE(WMI_DSTS(0x00130031, &status));
    EXPECT_EQ(status, 11);
  }
}

// 0x00130021 is 1245184 + 33 = 1245217. The answer may be written in hex or decimal, and
// 0xFFFFFFFE is read as the 32-bit signed -2; with no answer file for the id, or an answer that is
// not a number, the query still returns true but leaves status at 99.
TEST_F(AcpiWmiTest, StatusIsTheDevicesAnswerForTheDecimalIdAndWrittenOnlyWhenRead) {
  struct Case {
    const char* name;
    DWORD deviceId;
    const char* statusFile;  // named by the decimal device id
    const char* statusText;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"start-up id as 1245233", 0x00130031, "1245233", "0x00000003", 3},
      {"edition id as 1245217", 0x00130021, "1245217", "7", 7},
      {"0xFFFFFFFE arrives as -2", 0x00130021, "1245217", "0xFFFFFFFE", -2},
      {"no answer for this id", 0x00130031, "1245217", "3", 99},
      {"an answer that is no number", 0x00130031, "1245233", "three", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTestRoot();
    InstallDevice();
    SetStatus(c.statusFile, c.statusText);
    std::int32_t status = 99;
    ASSERT_TRUE(WMI_Open());
    EXPECT_TRUE(WMI_DSTS(c.deviceId, &status));
    // A null status pointer is accepted; the query still succeeds.
    EXPECT_TRUE(WMI_DSTS(c.deviceId, nullptr));
    WMI_Close();
    EXPECT_EQ(status, c.expected);
  }
}

TEST_F(AcpiWmiTest, QueryFailsWithItsOwnLineWhenTheMethodCannotRun) {
  struct Case {
    const char* name;
    void (*arrange)();
    const char* failureLine;
  };
  // A fail file in DSTS makes the method fail, and removing the signature removes the method; each
  // ends with its own last line.
  const Case cases[] = {
      {"the method fails", [] { WriteRootFile(std::string(kClassFolder) + "/DSTS/fail", ""); },
       "[VLMWMI] ExecMethod Fail"},
      {"the class has no such method",
       [] { std::filesystem::remove(TestRoot() + kClassFolder + "/DSTS/signature"); },
       "[VLMWMI] GetMethod Fail !!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTestRoot();
    DebugListener debugger;
    InstallDevice();
    SetStatus("1245233", "3");
    c.arrange();
    std::int32_t status = 99;
    ASSERT_TRUE(WMI_Open());
    // Discards the open lines, so only the query's lines are compared.
    debugger.TakeLines();
    EXPECT_FALSE(WMI_DSTS(0x00130031, &status));
    EXPECT_EQ(status, 99);
    const auto lines = debugger.TakeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.failureLine);
    WMI_Close();
  }
}

TEST_F(AcpiWmiTest, QueryGoesToTheFixedInstanceWhateverTheEnumerationNamed) {
  // The open succeeds with this name, but the query still fails and leaves status at 99.
  InstallDevice("ACPI\\PNP0C14\\OTHER_0");
  SetStatus("1245233", "3");
  std::int32_t status = 99;
  ASSERT_TRUE(WMI_Open());
  EXPECT_FALSE(WMI_DSTS(0x00130031, &status));
  EXPECT_EQ(status, 99);
}

// Before any open and after a close, the query writes only its first line and fails.
TEST_F(AcpiWmiTest, QueryOutsideAnOpenDeviceFailsAfterItsFirstLine) {
  InstallDevice();
  SetStatus("1245233", "3");
  std::int32_t status = 99;
  EXPECT_FALSE(WMI_DSTS(0x00130031, &status));
  EXPECT_EQ(_debugger->TakeLines(), std::vector<std::string>{"[VLMWMI] WMI_DSTS"});

  ASSERT_TRUE(WMI_Open());
  WMI_Close();
  _debugger->TakeLines();
  EXPECT_FALSE(WMI_DSTS(0x00130031, &status));
  EXPECT_EQ(_debugger->TakeLines(), std::vector<std::string>{"[VLMWMI] WMI_DSTS"});
  EXPECT_EQ(status, 99);
}

}  // namespace
}  // namespace corvane
