// StartServiceStatus against the real service manager on a temporary root, with the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "installer/service_installer.h"
#include "support/fake_clock.h"
#include "support/services.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using namespace platform;
using test::FakeClock;

// Every case creates its service under this name and queries it unless the case sets another name,
// and the state checked after each case is always read from this name.
constexpr const char* kCvn = "CorvaneService";
// A command that stays alive for 300 s, so a service started with it is still running when its
// state is checked.
constexpr const char* kLongRunning = "/bin/sleep 300";

// Matches whole log lines only, so a substring of a longer line does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// TearDown kills the test services so a service left running by one test does not reach the next;
// the fake clock belongs to the fixture, so a case's onSleep hook can capture it.
class StartServiceStatusTest : public test::RootTest {
 protected:
  void TearDown() override { test::KillTestServices(); }
  FakeClock clock;
};

// One row per situation: arrange builds the situation before the installer exists, expected is the
// code StartServiceStatus must return, and stateAfter is the state of kCvn afterwards.
struct Case {
  const char* name;
  std::function<void(FakeClock&)> arrange;
  DWORD expected;
  std::vector<std::string> expectedLines;  // each must appear in the log
  DWORD stateAfter;
  // Defaults to kCvn; only the case-insensitive row asks for a different spelling.
  std::string queried = kCvn;  // the name asked for
};

TEST_F(StartServiceStatusTest, AnswersEachServiceSituationWithItsCode) {
  const std::vector<Case> cases = {
      {"missing service",
       [](FakeClock&) {},
       ERROR_SERVICE_DOES_NOT_EXIST,
       {"StartServiceStatus OpenService fail"},
       SERVICE_STOPPED},
      {"already running",
       [](FakeClock&) {
         // Created and started first, so StartServiceStatus finds a service that is neither
         // stopped nor stopping.
         test::CreateTestService(kCvn, kLongRunning);
         ASSERT_EQ(test::StartTestService(kCvn), ERROR_SUCCESS);
       },
       ERROR_SUCCESS,
       {"ssStatus.dwCurrentState != SERVICE_STOPPED && ssStatus.dwCurrentState != "
        "SERVICE_STOP_PENDING",
        "StartServiceStatus return result: 0"},
       SERVICE_RUNNING},
      {"stopped and startable",
       [](FakeClock&) { test::CreateTestService(kCvn, kLongRunning); },
       ERROR_SUCCESS,
       {"Wait for the service to stop before attempting to start it.", "StartService",
        "QueryServiceStatusEx", "wait Service", "SERVICE_RUNNING",
        "StartServiceStatus return result: 0"},
       SERVICE_RUNNING},
      {"disabled",
       [](FakeClock&) { test::CreateTestService(kCvn, kLongRunning, SERVICE_DISABLED); },
       ERROR_SERVICE_DISABLED,
       {"StartService", "StartServiceStatus return result: 1058"},
       SERVICE_STOPPED},
      {"starts and dies",
       [](FakeClock&) { test::CreateTestService(kCvn, "/bin/false"); },
       ERROR_INVALID_FUNCTION,
       {"status != SERVICE_RUNNING", "StartServiceStatus return result: 1"},
       SERVICE_STOPPED},
      {"program missing",
       [](FakeClock&) { test::CreateTestService(kCvn, "\"/no/such/program\" -x"); },
       ERROR_FILE_NOT_FOUND,
       {"StartServiceStatus return result: 2"},
       SERVICE_STOPPED},
      {"stop pending, then stopped and started",
       [](FakeClock& clock) {
         // The service starts as stop-pending at checkpoint 1 with a 3000 ms hint; the first pause
         // moves it to checkpoint 2, which counts as progress, and the second pause reports it
         // stopped, so the start then goes ahead.
         test::CreateTestService(kCvn, kLongRunning);
         test::ReportTestServiceState(kCvn, SERVICE_STOP_PENDING, 1, 3000);
         // sleeps already holds the current pause when the hook runs, so a size of 1 means the
         // first pause.
         clock.onSleep = [&clock](DWORD) {
           if (clock.sleeps.size() == 1)
             test::ReportTestServiceState(kCvn, SERVICE_STOP_PENDING, 2);
           if (clock.sleeps.size() == 2) test::ReportTestServiceState(kCvn, SERVICE_STOPPED);
         };
       },
       ERROR_SUCCESS,
       {"StartService", "SERVICE_RUNNING"},
       SERVICE_RUNNING},
      {"stop stalls",
       [](FakeClock&) {
         // Checkpoint 7 and hint 0 never change, so the wait runs out and the service is left
         // stop-pending.
         test::CreateTestService(kCvn, kLongRunning);
         test::ReportTestServiceState(kCvn, SERVICE_STOP_PENDING, 7, 0);
       },
       ERROR_SERVICE_REQUEST_TIMEOUT,
       {"Timeout waiting for service to stop", "", "StartServiceStatus return result: 1053"},
       SERVICE_STOP_PENDING},
      {"a name that matches only without regard to case is only looked up",
       [](FakeClock&) { test::CreateTestService(kCvn, kLongRunning); },
       ERROR_SUCCESS,
       {"name != CorvaneService && name != Zephra Live Service"},
       SERVICE_STOPPED,
       "corvaneservice"},
  };
  // Each row kills the services, clears the root and replaces the clock, so no service, file,
  // recorded sleep or hook carries over into the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::KillTestServices();
    test::ClearTestRoot();
    clock = FakeClock();
    c.arrange(clock);
    // Built after arrange, on the same clock the arrange step may have hooked.
    ServiceInstaller installer(clock);
    EXPECT_EQ(installer.StartServiceStatus(c.queried), c.expected);
    const auto log = test::LogMessages();
    for (const auto& line : c.expectedLines) EXPECT_TRUE(Contains(log, line)) << line;
    // The return-result line must appear in every row except the missing service, where the log
    // has no such line; for example, the disabled row needs "StartServiceStatus return result:
    // 1058".
    EXPECT_EQ(Contains(log, "StartServiceStatus return result: " + std::to_string(c.expected)),
              c.expected != ERROR_SERVICE_DOES_NOT_EXIST);
    // Reads kCvn even when another name was queried, so the last row shows that the service under
    // its real name was left stopped.
    EXPECT_EQ(test::QueryTestService(kCvn).dwCurrentState, c.stateAfter);
    // Clears the hook before the clock is replaced, because the hook captures that clock by
    // reference.
    clock.onSleep = nullptr;
  }
}

// With hint 0 each pause is 1000 ms and the checkpoint never moves, so the fake clock must pass
// 100000 ms but stop within one more pause, at 101000 ms.
TEST_F(StartServiceStatusTest, GivesUpAStalledStopAfterOneHundredSecondsWithoutProgress) {
  test::CreateTestService(kCvn, kLongRunning);
  test::ReportTestServiceState(kCvn, SERVICE_STOP_PENDING, 1, 0);
  ServiceInstaller installer(clock);
  const DWORD before = clock.GetTickCount();
  EXPECT_EQ(installer.StartServiceStatus(kCvn), ERROR_SERVICE_REQUEST_TIMEOUT);
  const DWORD waited = clock.GetTickCount() - before;
  EXPECT_GT(waited, 100000u);
  EXPECT_LE(waited, 101000u);
}

// The first pause is a tenth of the wait hint, kept between 1000 and 10000 ms: 50000 gives 5000,
// 9999 gives 999 raised to 1000, and 250000 gives 25000 cut to 10000.
TEST_F(StartServiceStatusTest, WaitsATenthOfTheHintBetweenOneAndTenSeconds) {
  const std::vector<std::pair<DWORD, DWORD>> hintToWait = {
      {0, 1000}, {9999, 1000}, {10000, 1000}, {50000, 5000}, {100000, 10000}, {250000, 10000}};
  for (const auto& [hint, wait] : hintToWait) {
    SCOPED_TRACE(hint);
    test::ClearTestRoot();
    test::CreateTestService(kCvn, kLongRunning);
    test::ReportTestServiceState(kCvn, SERVICE_STOP_PENDING, 1, hint);
    FakeClock fake;
    // The first pause reports the service stopped, so one wait ends the loop and only the length
    // of that first wait is checked.
    fake.onSleep = [](DWORD) { test::ReportTestServiceState(kCvn, SERVICE_STOPPED); };
    ServiceInstaller installer(fake);
    EXPECT_EQ(installer.StartServiceStatus(kCvn), ERROR_SUCCESS);
    ASSERT_FALSE(fake.sleeps.empty());
    EXPECT_EQ(fake.sleeps.front(), wait);
    // The fixture's TearDown runs only once after the loop, so each row kills its own service.
    test::KillTestServices();
  }
}

// A 200000 ms hint gives 10000 ms pauses; moving the checkpoint every fifth pause means progress
// every 50 s, under the 100 s limit, so the wait lasts all 60 pauses, 600 s of fake time, without
// timing out.
TEST_F(StartServiceStatusTest, KeepsWaitingForAStopThatKeepsAdvancing) {
  test::CreateTestService(kCvn, kLongRunning);
  test::ReportTestServiceState(kCvn, SERVICE_STOP_PENDING, 1, 200000);
  // Ten-second waits; the checkpoint moves every fifth one, for far more than 100 s in all.
  clock.onSleep = [this](DWORD) {
    // The count includes the pause now running, so the stop is reported during the 60th pause,
    // which the final check expects.
    const auto n = static_cast<DWORD>(clock.sleeps.size());
    if (n == 60) {
      test::ReportTestServiceState(kCvn, SERVICE_STOPPED);
    } else if (n % 5 == 0) {
      test::ReportTestServiceState(kCvn, SERVICE_STOP_PENDING, 1 + n, 200000);
    }
  };
  ServiceInstaller installer(clock);
  EXPECT_EQ(installer.StartServiceStatus(kCvn), ERROR_SUCCESS);
  EXPECT_EQ(clock.sleeps.size(), 60u);
}

}  // namespace
}  // namespace corvane
