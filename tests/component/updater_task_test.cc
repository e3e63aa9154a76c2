// IsServiceInstalled and the updater task on a temporary root: the real registry, task
// scheduler and service manager stand-ins, with the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "installer/service_installer.h"
#include "platform/registry.h"
#include "support/fake_clock.h"
#include "support/services.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using namespace platform;
using test::FakeClock;

constexpr const char* kUpdaterKey = "SOFTWARE\\Velmora\\UpdateDev";
constexpr const char* kJitter = "DisableUpdateAppsHourlyJitter";
constexpr const char* kPeriod = "LastCheckPeriodSec";

// Counts exact whole-line matches.
long Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// The updater's task: records each run in a file of the root.
std::string InstallUpdaterTask() {
  // The task's command touches this marker file, so a file in the root shows that a run took
  // place.
  const std::string marker = test::TestRoot() + "/updater-ran";
  test::WriteRootFile("/etc/corvane/tasks/Velmora/VelmoraUpdateTaskMachineUA",
                      "/usr/bin/touch \"" + marker + "\"\n");
  return marker;
}

// The task runs apart from the call, so the check polls real time every 10 ms instead of using the
// fake clock.
bool AppearsWithin(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Asks only for a DWORD, so a value of another type fails like a missing one; either way the
// result is nullopt, and typeError receives the error code when asked for.
std::optional<DWORD> ReadSetting(const char* name, DWORD* typeError = nullptr) {
  DWORD value = 0;
  const DWORD error =
      RegGetDword(kUpdaterKey, name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY, &value);
  if (typeError) *typeError = error;
  if (error != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// Opens or creates the key in the 32-bit view; a failure is recorded by the EXPECT, and the
// returned pointer is then empty.
std::unique_ptr<RegistryKey> UpdaterKey() {
  std::unique_ptr<RegistryKey> key;
  EXPECT_EQ(
      RegistryKey::Create(kUpdaterKey, KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key),
      ERROR_SUCCESS);
  return key;
}

class UpdaterTest : public test::RootTest {
 protected:
  void TearDown() override { test::KillTestServices(); }
  FakeClock clock;
};

// The hook reads both settings during the run's single pause, which shows them raised to 1 and 60
// while the task starts and deleted after the 2000 ms pause.
TEST_F(UpdaterTest, RaisesMissingSettingsForTheRunAndDeletesThemTwoSecondsLater) {
  const std::string marker = InstallUpdaterTask();
  std::optional<DWORD> jitterDuringPause, periodDuringPause;
  clock.onSleep = [&](DWORD) {
    jitterDuringPause = ReadSetting(kJitter);
    periodDuringPause = ReadSetting(kPeriod);
  };
  ServiceInstaller installer(clock);
  installer.RunOmahaUpdateTask();

  EXPECT_EQ(clock.sleeps, std::vector<DWORD>{2000});
  EXPECT_EQ(jitterDuringPause, 1u);
  EXPECT_EQ(periodDuringPause, 60u);
  EXPECT_EQ(ReadSetting(kJitter), std::nullopt);
  EXPECT_EQ(ReadSetting(kPeriod), std::nullopt);
  EXPECT_TRUE(AppearsWithin(marker, std::chrono::seconds(5)));
  const auto log = test::LogMessages();
  EXPECT_EQ(log, (std::vector<std::string>{"RunOmahaUpdateTask Begin", "RunOmahaUpdateTask End"}));
}

TEST_F(UpdaterTest, LeavesSettingsThatAlreadyFitUntouchedAndDoesNotPause) {
  InstallUpdaterTask();
  auto key = UpdaterKey();
  key->SetDword(kJitter, 1);
  key->SetDword(kPeriod, 60);
  const auto valuesFile =
      test::TestRoot() +
      "/etc/corvane/registry/HKLM/SOFTWARE/WOW6432Node/Velmora/UpdateDev/.values";
  const auto before = std::filesystem::last_write_time(valuesFile);
  ServiceInstaller installer(clock);
  installer.RunOmahaUpdateTask();
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(std::filesystem::last_write_time(valuesFile), before);
}

// Jitter 0 is raised and then written back as 0; a period stored as a string cannot be read as a
// DWORD, so it is handled as missing: raised to 60, then deleted.
TEST_F(UpdaterTest, RestoresOldValuesAndReplacesAValueOfTheWrongType) {
  InstallUpdaterTask();
  auto key = UpdaterKey();
  key->SetDword(kJitter, 0);
  key->SetString(kPeriod, "sixty");
  std::optional<DWORD> periodDuringPause;
  clock.onSleep = [&](DWORD) { periodDuringPause = ReadSetting(kPeriod); };
  ServiceInstaller installer(clock);
  installer.RunOmahaUpdateTask();
  EXPECT_EQ(periodDuringPause, 60u);
  EXPECT_EQ(ReadSetting(kJitter), 0u);  // written back
  DWORD periodError = 0;
  EXPECT_EQ(ReadSetting(kPeriod, &periodError), std::nullopt);  // unreadable before: deleted
  EXPECT_EQ(periodError, ERROR_FILE_NOT_FOUND);
}

TEST_F(UpdaterTest, LogsTheFailingStepWithItsResult) {
  struct Case {
    const char* name;
    bool createFolder;
    const char* expected;
  };
  // Without the folder the run fails at the folder step; with the folder but no task file it fails
  // at the task step, and each failure writes one error line between Begin and End.
  for (const Case& c :
       {Case{"folder missing", false,
             "RunOmahaUpdateTask Error: Failed to get Velmora Folder: 80070002"},
        Case{"task missing", true, "RunOmahaUpdateTask Error: Failed to get task: 80070002"}}) {
    SCOPED_TRACE(c.name);
    test::ClearTestRoot();
    if (c.createFolder)
      std::filesystem::create_directories(test::TestRoot() + "/etc/corvane/tasks/Velmora");
    ServiceInstaller installer(clock);
    installer.RunOmahaUpdateTask();
    EXPECT_EQ(test::LogMessages(), (std::vector<std::string>{"RunOmahaUpdateTask Begin", c.expected,
                                                             "RunOmahaUpdateTask End"}));
    // A failed run leaves the jitter setting absent, as it found it.
    EXPECT_EQ(ReadSetting(kJitter), std::nullopt);
  }
}

TEST_F(UpdaterTest,
       IsServiceInstalledAnswersPerServiceAndRunsTheUpdaterOnlyForAMainServiceThatWillNotRun) {
  struct Case {
    const char* name;
    int serviceId;
    const char* service;  // created when set
    const char* command;
    std::int32_t expected;
    bool updaterRuns;
  };
  // Only the main service (id 0) that starts and then dies runs the updater; a missing main
  // service gives 1060 and no run, service 1 never runs it, and id 2 gives E_INVALIDARG.
  const Case cases[] = {
      {"main service startable", 0, "CorvaneService", "/bin/sleep 300", 0, false},
      {"main service dies", 0, "CorvaneService", "/bin/false", 1, true},
      {"main service missing", 0, nullptr, nullptr, 1060, false},
      {"live service dies", 1, "Zephra Live Service", "/bin/false", 1, false},
      {"live service startable", 1, "Zephra Live Service", "/bin/sleep 300", 0, false},
      {"unknown id", 2, nullptr, nullptr, E_INVALIDARG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::KillTestServices();
    test::ClearTestRoot();
    // The task exists in every row, so a run always shows up in the log as its Begin line.
    InstallUpdaterTask();
    if (c.service) test::CreateTestService(c.service, c.command);
    ServiceInstaller installer(clock);
    EXPECT_EQ(installer.IsServiceInstalled(c.serviceId), c.expected);
    const auto log = test::LogMessages();
    EXPECT_EQ(Count(log, "RunOmahaUpdateTask Begin"), c.updaterRuns ? 1 : 0);
    EXPECT_EQ(log.front(), "IsServiceInstalled serviceID: " + std::to_string(c.serviceId));
    // An unknown id writes only its first line and nothing else.
    if (c.serviceId == 2) {
      EXPECT_EQ(log.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace corvane
