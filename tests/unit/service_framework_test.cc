// links: corvane_service corvane_platform
// The service framework: state reports with their check points, the event entries of failing
// hooks, and the control handler, on a service whose reports and entries are recorded.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/service_base.h"

namespace corvane {
namespace {

using namespace platform;

// Holds the four status fields the tests compare. The defaulted equality lets EXPECT_EQ compare
// whole vectors of reports, and the stream operator below prints a mismatch readably.
struct Report {
  DWORD state;
  DWORD checkPoint;
  DWORD exitCode;
  DWORD waitHint;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{state " << r.state << ", check point " << r.checkPoint << ", exit " << r.exitCode
             << ", hint " << r.waitHint << "}";
}

// An event entry as the test sees it: the text passed to WriteEventEntry and its level widened to
// int, so expected entries can be written as plain literals.
struct Entry {
  std::string text;
  int level;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.level << ": " << e.text;
}

// Each hook runs what the test puts in; reports and event entries are recorded.
class RecordingService : public CServiceBase {
 public:
  RecordingService() : CServiceBase("RecordingService") {}

  // Each hook stays empty unless a test assigns it. Run skips an empty one, so an unset hook lets
  // its operation succeed.
  std::function<void()> onStart, onStop, onPause, onContinue, onShutdown, onSessionChange;
  std::vector<Report> reports;
  std::vector<Entry> entries;
  // Holds the event type of the last OnSessionChange call, so the handler test can check that the
  // code passed in arrives unchanged.
  DWORD sessionEvent = 0;

  using CServiceBase::Continue;
  using CServiceBase::Pause;
  using CServiceBase::SessionChange;
  using CServiceBase::Shutdown;
  void Start() { CServiceBase::Start(0, nullptr); }

  // Records the entry and then still forwards it to the base, so the base's own writing path runs
  // in every test as well.
  void WriteEventEntry(const std::string& message, std::uint8_t level) override {
    entries.push_back({message, level});
    CServiceBase::WriteEventEntry(message, level);
  }

 protected:
  void OnStart(DWORD, char**) override { Run(onStart); }
  void OnStop() override { Run(onStop); }
  void OnPause() override { Run(onPause); }
  void OnContinue() override { Run(onContinue); }
  void OnShutdown() override { Run(onShutdown); }
  void OnSessionChange(DWORD eventType, void*) override {
    sessionEvent = eventType;
    Run(onSessionChange);
  }
  // Does not call the base, so every status report ends here. Each report must also carry the same
  // accepted-controls mask and the own-process service type, whatever its state.
  void SubmitStatus(const SERVICE_STATUS& status) override {
    EXPECT_EQ(status.dwControlsAccepted, 0x85u);
    EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    reports.push_back(
        {status.dwCurrentState, status.dwCheckPoint, status.dwWin32ExitCode, status.dwWaitHint});
  }

 private:
  static void Run(const std::function<void()>& hook) {
    if (hook) hook();
  }
};

class ServiceFrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check point counter is a global shared by every service object, so it is reset for each
    // test. Otherwise the first pending report would carry whatever number the previous test left
    // behind.
    g_checkPoint = 1;  // a fresh process
    // The static ControlHandler reaches a service only through this pointer. TearDown clears it so
    // that no later dispatch lands on this fixture's object.
    CServiceBase::s_service = &service;
  }
  void TearDown() override { CServiceBase::s_service = nullptr; }

  RecordingService service;
};

const Entry kTryingToStart{"Service trying to start.", 2};

TEST_F(ServiceFrameworkTest, CheckPointsCountAcrossOperationsAndFinalStatesCarryNone) {
  service.Start();
  service.Pause();
  service.Continue();
  service.Stop();

  // Pending reports take the next number from one counter that runs across operations, 1 through 5
  // here. RUNNING and STOPPED carry 0, while PAUSED takes the number after its pending report, 3.
  const std::vector<Report> expected = {
      {SERVICE_START_PENDING, 1, 0, 0},    {SERVICE_RUNNING, 0, 0, 0},
      {SERVICE_PAUSE_PENDING, 2, 0, 0},    {SERVICE_PAUSED, 3, 0, 0},
      {SERVICE_CONTINUE_PENDING, 4, 0, 0}, {SERVICE_RUNNING, 0, 0, 0},
      {SERVICE_STOP_PENDING, 5, 0, 0},     {SERVICE_STOPPED, 0, 0, 0}};
  EXPECT_EQ(service.reports, expected);
  // A successful run writes only the start entry; none of the operations after it adds one.
  EXPECT_EQ(service.entries, std::vector<Entry>{kTryingToStart});
}

TEST_F(ServiceFrameworkTest, AStartThatFailsEndsStoppedWithTheCodeOrWithout) {
  struct Case {
    const char* name;
    std::function<void()> hook;
    Entry entry;
    DWORD exitCode;
  };
  // A thrown DWORD becomes the exit code and appears in the entry as eight lowercase hex digits,
  // as 0xA0801001 shows. Any other exception gives a generic entry and exit code 0.
  const Case cases[] = {
      {"error code 5", [] { throw DWORD{5}; }, {"Service Start failed w/err 0x00000005", 2}, 5},
      {"other exception",
       [] { throw std::runtime_error("boom"); },
       {"Service failed to start.", 2},
       0},
      {"error code 0xA0801001",
       [] { throw DWORD{0xA0801001}; },
       {"Service Start failed w/err 0xa0801001", 2},
       0xA0801001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingService failing;
    // Each case gets its own object and a reset counter, so its start pending report carries check
    // point 1 again.
    CServiceBase::s_service = &failing;
    g_checkPoint = 1;
    failing.onStart = c.hook;
    failing.Start();
    const std::vector<Report> expected = {{SERVICE_START_PENDING, 1, 0, 0},
                                          {SERVICE_STOPPED, 0, c.exitCode, 0}};
    EXPECT_EQ(failing.reports, expected);
    const std::vector<Entry> entries = {kTryingToStart, c.entry};
    EXPECT_EQ(failing.entries, entries);
  }
}

TEST_F(ServiceFrameworkTest, AFailingHookRestoresTheStateTheTableNames) {
  struct Case {
    const char* name;
    std::function<void(RecordingService&, std::function<void()>)> arm;
    std::function<void(RecordingService&)> run;
    std::function<void()> failure;
    std::vector<Report> reports;  // after the start's two
    Entry entry;
  };
  // A thrown DWORD takes the path that prints its code. The int thrown by other is not a DWORD and
  // gets each operation's generic message, whose wording differs by operation, such as "resume"
  // for continue.
  const auto code = [] { throw DWORD{0x20}; };
  const auto other = [] { throw 1; };
  // The state reported after a failure is fixed per operation: a failed stop falls back to
  // RUNNING, and a failed continue falls back to PAUSED even though this service was running.
  // Shutdown and session change report nothing after a failure. Check points start at 2 because
  // the start used 1, and the fallback PAUSED takes 3.
  const Case cases[] = {{"stop with a code",
                         [](auto& s, auto f) { s.onStop = f; },
                         [](auto& s) { s.Stop(); },
                         code,
                         {{SERVICE_STOP_PENDING, 2, 0, 0}, {SERVICE_RUNNING, 0, 0, 0}},
                         {"Service Stop failed w/err 0x00000020", 2}},
                        {"stop without",
                         [](auto& s, auto f) { s.onStop = f; },
                         [](auto& s) { s.Stop(); },
                         other,
                         {{SERVICE_STOP_PENDING, 2, 0, 0}, {SERVICE_RUNNING, 0, 0, 0}},
                         {"Service failed to stop.", 2}},
                        {"pause",
                         [](auto& s, auto f) { s.onPause = f; },
                         [](auto& s) { s.Pause(); },
                         other,
                         {{SERVICE_PAUSE_PENDING, 2, 0, 0}, {SERVICE_RUNNING, 0, 0, 0}},
                         {"Service failed to pause.", 2}},
                        {"continue",
                         [](auto& s, auto f) { s.onContinue = f; },
                         [](auto& s) { s.Continue(); },
                         code,
                         {{SERVICE_CONTINUE_PENDING, 2, 0, 0}, {SERVICE_PAUSED, 3, 0, 0}},
                         {"Service Continue failed w/err 0x00000020", 2}},
                        {"continue without",
                         [](auto& s, auto f) { s.onContinue = f; },
                         [](auto& s) { s.Continue(); },
                         other,
                         {{SERVICE_CONTINUE_PENDING, 2, 0, 0}, {SERVICE_PAUSED, 3, 0, 0}},
                         {"Service failed to resume.", 2}},
                        {"shutdown",
                         [](auto& s, auto f) { s.onShutdown = f; },
                         [](auto& s) { s.Shutdown(); },
                         code,
                         {},
                         {"Service Shutdown failed w/err 0x00000020", 2}},
                        {"shutdown without",
                         [](auto& s, auto f) { s.onShutdown = f; },
                         [](auto& s) { s.Shutdown(); },
                         other,
                         {},
                         {"Service failed to shut down.", 2}},
                        {"session change",
                         [](auto& s, auto f) { s.onSessionChange = f; },
                         [](auto& s) { s.SessionChange(5, nullptr); },
                         code,
                         {},
                         {"Service SessionChange failed w/err 0x00000020", 2}},
                        {"session change without",
                         [](auto& s, auto f) { s.onSessionChange = f; },
                         [](auto& s) { s.SessionChange(5, nullptr); },
                         other,
                         {},
                         {"Service failed to SessionChange.", 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingService s;
    // Reset so that each case's start reports check point 1 and its own pending report gets 2.
    g_checkPoint = 1;
    s.Start();
    // Arming the hook only after Start keeps the start itself successful, so every case begins
    // from the same two reports.
    c.arm(s, c.failure);
    c.run(s);
    std::vector<Report> expected = {{SERVICE_START_PENDING, 1, 0, 0}, {SERVICE_RUNNING, 0, 0, 0}};
    expected.insert(expected.end(), c.reports.begin(), c.reports.end());
    EXPECT_EQ(s.reports, expected);
    const std::vector<Entry> entries = {kTryingToStart, c.entry};
    EXPECT_EQ(s.entries, entries);
  }
}

TEST_F(ServiceFrameworkTest, ShutdownGoesStraightToStoppedWithoutTheStopHook) {
  bool stopHookRan = false;
  service.onStop = [&] { stopHookRan = true; };
  service.Start();
  // Shutdown reports STOPPED directly, with no STOP_PENDING before it, and never calls OnStop.
  service.Shutdown();
  EXPECT_FALSE(stopHookRan);
  const std::vector<Report> expected = {
      {SERVICE_START_PENDING, 1, 0, 0}, {SERVICE_RUNNING, 0, 0, 0}, {SERVICE_STOPPED, 0, 0, 0}};
  EXPECT_EQ(service.reports, expected);
}

TEST_F(ServiceFrameworkTest, ASelfStopDuringStartReportsNothingAfterStopped) {
  // Stop runs from inside OnStart, so the stop's reports come before Start finishes and its
  // pending report takes check point 2. Start then reports no RUNNING once the state is already
  // STOPPED.
  service.onStart = [&] { service.Stop(); };
  service.Start();
  const std::vector<Report> expected = {{SERVICE_START_PENDING, 1, 0, 0},
                                        {SERVICE_STOP_PENDING, 2, 0, 0},
                                        {SERVICE_STOPPED, 0, 0, 0}};
  EXPECT_EQ(service.reports, expected);
}

TEST_F(ServiceFrameworkTest, TheControlHandlerServesItsTableAndIgnoresEveryOtherCode) {
  service.Start();
  // Clearing the start's reports lets the emptiness check below catch any report made by the
  // ignored codes.
  service.reports.clear();
  // Status query, unknown and user codes: answered 0, nothing done.
  for (const DWORD control : {4u, 0u, 6u, 13u, 15u, 128u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(control);
    // ControlHandler is static and dispatches through s_service. It returns 0 for these codes as
    // well, including the largest DWORD.
    EXPECT_EQ(CServiceBase::ControlHandler(control, 0, nullptr, nullptr), 0u);
  }
  EXPECT_TRUE(service.reports.empty());

  WTSSESSION_NOTIFICATION notification;
  // The event type and notification pointer are passed through to OnSessionChange, and the result
  // is 0 as for the other handled codes.
  EXPECT_EQ(CServiceBase::ControlHandler(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_UNLOCK,
                                         &notification, nullptr),
            0u);
  EXPECT_EQ(service.sessionEvent, WTS_SESSION_UNLOCK);
  // Each handled control runs the whole operation before returning, so status() already shows the
  // final state right after the call.
  EXPECT_EQ(CServiceBase::ControlHandler(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(service.status().dwCurrentState, SERVICE_PAUSED);
  EXPECT_EQ(CServiceBase::ControlHandler(SERVICE_CONTROL_CONTINUE, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(service.status().dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(CServiceBase::ControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(service.status().dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServiceFrameworkTest, ALongErrorEntryIsCutTo259UnitsNeverInsideACharacter) {
  struct Case {
    std::string operation;
    std::size_t expectedBytes;
  };
  const std::string suffix = " failed w/err 0x00000005";  // 24 units
  // The entry is the operation followed by this suffix, cut to at most 259 units. 235 + 24 = 259
  // fits whole, while 300 or 380 one-byte characters are cut to 259 bytes and lose the whole
  // suffix.
  const Case cases[] = {
      {std::string(235, 'a'), 259},  // fits exactly
      {std::string(300, 'a'), 259},  // cut
      {std::string(120, 'a') + std::string(60, 'x') + std::string(200, 'b'), 259},
      // "é" is 2 bytes and 1 unit: 259 units are 518 bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
         return s;
       }(),
       518},
      // A 4-byte character takes 2 units: 129 of them fill 258 units; the 130th does not fit.
      {[] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       129 * 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation.size());
    service.entries.clear();
    // WriteErrorEntry formats the code 5 into the suffix and writes through WriteEventEntry, so
    // the recorded entry is the text after cutting.
    service.WriteErrorEntry(c.operation, 5);
    ASSERT_EQ(service.entries.size(), 1u);
    EXPECT_EQ(service.entries[0].level, 2);
    EXPECT_EQ(service.entries[0].text.size(), c.expectedBytes);
    // The entry is always a byte prefix of the full message. With 4-byte characters the cut stops
    // at 258 units, which is 516 bytes, rather than splitting the 130th character.
    EXPECT_EQ(service.entries[0].text, (c.operation + suffix).substr(0, c.expectedBytes));
  }
}

TEST_F(ServiceFrameworkTest, AProviderThatCannotRegisterSaysSoOnceAndTheObjectStillWorks) {
  class Unregistered : public CServiceBase {
   public:
    // The second argument is a provider id that the base cannot register, yet construction still
    // succeeds.
    Unregistered() : CServiceBase("Unregistered", "not-a-guid") {}
    using CServiceBase::ReportStatus;
  };
  // Capturing stdout shows that the registration failure prints exactly one line and that the
  // later write adds nothing to it.
  testing::internal::CaptureStdout();
  {
    // This object hides the fixture's service inside the braces, and its destructor runs before
    // the captured output is read.
    Unregistered service;
    EXPECT_FALSE(service.eventProviderRegistered());
    // With no registered provider the entry is dropped and the call still returns normally.
    service.WriteEventEntry("dropped", 4);
    // ReportStatus still updates the object's status, so a failed registration does not stop state
    // handling.
    service.ReportStatus(SERVICE_RUNNING);
    EXPECT_EQ(service.status().dwCurrentState, SERVICE_RUNNING);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Provider not registered. EventRegister failed with 87\n");
  // After the braces the name refers to the fixture's service again, whose provider did register.
  EXPECT_TRUE(service.eventProviderRegistered());
}

}  // namespace
}  // namespace corvane
