// links: corvane_platform
// corvane-sc as a person uses it: a real program registered, started, stopped and deleted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_root.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The outcome of one corvane-sc run; `status` is the program's exit code, or -1 when it did not
// exit normally, for example when a signal ended it.
struct Run {
  int status;
  std::string output;  // stdout and stderr
};

// Builds the path of the built corvane-sc from CORVANE_TOOLS_DIR, the same way the concurrency
// test builds its own copy of this path.
std::string ScPath() {
  return std::string(std::getenv("CORVANE_TOOLS_DIR")) + "/corvane_sc/corvane-sc";
}

// Runs corvane-sc, as `user` when one is named (which needs root).
Run Sc(const std::string& args, const std::string& user = "") {
  // setpriv switches the real and effective user and group to `user` and `nogroup` and drops every
  // supplementary group, so no group membership of the test runner leaks into the run; with an
  // empty `user` the program runs as the test itself.
  const std::string runAs =
      user.empty() ? "" : "setpriv --reuid=" + user + " --regid=nogroup --clear-groups -- ";
  // popen hands this line to /bin/sh, so `args` keeps its shell quoting ("My Service", '/bin/sleep
  // 300'); 2>&1 puts the error text into the captured output, where the error codes are checked.
  const std::string command = runAs + ScPath() + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  std::array<char, 512> buffer;
  // fread returns 0 at end of file, once the program has closed its output, and that ends the
  // loop.
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), n);
  // pclose waits for the shell to end and returns its wait status, which is decoded below.
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A plain substring search over stdout and stderr together, so a check matches text on either
// stream.
bool Has(const Run& run, const std::string& text) {
  return run.output.find(text) != std::string::npos;
}

class CorvaneScTest : public test::RootTest {
 protected:
  // Stops the long-running "My Service" whether the test passed or not; the result is ignored
  // because most tests never create that service.
  void TearDown() override { Sc("stop \"My Service\""); }
};

TEST_F(CorvaneScTest, ManagesARealProgramFromCreateToDelete) {
  EXPECT_EQ(Sc("create \"My Service\" binPath= '/bin/sleep 300'").status, 0);
  auto query = Sc("query \"My Service\"");
  EXPECT_TRUE(Has(query, "STOPPED")) << query.output;
  auto start = Sc("start \"My Service\"");
  EXPECT_EQ(start.status, 0);
  // The query format puts the numeric state before its name, separated by two spaces: 4 for
  // RUNNING, 1 for STOPPED, 3 for STOP_PENDING.
  EXPECT_TRUE(Has(start, "4  RUNNING")) << start.output;
  // The lower-case name reaches the same service, so names are matched without regard to case; a
  // second start is refused with Windows error 1056, already running.
  auto again = Sc("start \"my service\"");
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Has(again, "1056")) << again.output;
  auto stop = Sc("stop \"My Service\"");
  EXPECT_EQ(stop.status, 0);
  EXPECT_TRUE(Has(stop, "1  STOPPED")) << stop.output;
  EXPECT_EQ(Sc("delete \"My Service\"").status, 0);
  // After the delete the name is unknown, and the query exits with 1 and reports 1060, the service
  // does not exist.
  auto gone = Sc("query \"My Service\"");
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(Has(gone, "1060")) << gone.output;
}

TEST_F(CorvaneScTest, ExplainsRefusalsWithTheirWindowsCodes) {
  // The cases run in order against one shared root, and later ones rely on earlier ones: Dup must
  // exist before the duplicate create fails with 1073 and must be disabled before its start fails
  // with 1058. Usage mistakes exit with 2, refused operations with 1.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"start Missing", 1, "error 1060"},
      {"create Dup binPath= /bin/true", 0, "is created"},
      {"create Dup binPath= /bin/true", 1, "error 1073"},
      {"config Dup start= disabled", 0, "is configured"},
      {"start Dup", 1, "error 1058"},
      {"config Dup start= sometimes", 2, "start= takes"},
      {"create Bad/Name binPath= /bin/true", 1, "error 123"},
      {"create NoProgram binPath= /no/such/program", 0, "is created"},
      {"start NoProgram", 1, "error 2"},
      {"stop NoProgram", 1, "error 1062"},
      {"frobnicate X", 2, "unknown command"},
      {"start-auto now", 2, "takes no arguments"},
      {"stop-all wait= soon", 2, "wait= takes a number"},
      {"stop-all Dup", 2, "expected option= value"},
      {"start-auto", 0, "No service starts automatically."},
      {"stop-all", 0, "No service is running."},
      {"--help", 0, "Usage: corvane-sc"},
  };
  for (const auto& [args, status, text] : cases) {
    // Tags any failure inside the loop with the arguments of the case that produced it.
    SCOPED_TRACE(args);
    const auto run = Sc(args);
    EXPECT_EQ(run.status, status) << run.output;
    EXPECT_TRUE(Has(run, text)) << run.output;
  }
}

TEST_F(CorvaneScTest, ConcurrentManagersNeitherCorruptNorDoubleRegister) {
  // Eight processes register the same name at once, and eight others one name each.
  const std::string sc = std::string(std::getenv("CORVANE_TOOLS_DIR")) + "/corvane_sc/corvane-sc";
  // Each of the eight "Same" creators writes its output to same-1 … same-8; the number of winners
  // goes to same-count.
  const std::string out = test::TestRoot() + "/same-";
  // All sixteen creators run in the background at once, and `wait` holds the script until every
  // one has ended. grep -l lists each output file that says "is created", and wc -l counts those
  // files.
  const std::string script =
      "for i in 1 2 3 4 5 6 7 8; do "
      "  \"" +
      sc + "\" create Same binPath= /bin/true >\"" + out +
      "$i\" 2>&1 & "
      "  \"" +
      sc +
      "\" create \"Own $i\" binPath= /bin/true >/dev/null 2>&1 & "
      "done; wait; grep -l 'is created' \"" +
      out + "\"* | wc -l > \"" + out + "count\"";
  // system returns the shell's status, which here is that of the final grep | wc pipeline.
  ASSERT_EQ(std::system(script.c_str()), 0);
  std::ifstream count(out + "count");
  int created = 0;
  count >> created;
  // Exactly one of the eight racing creators of the same name may succeed.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Sc("query Same").status, 0);
  for (int i = 1; i <= 8; ++i) {
    const auto query = Sc("query \"Own " + std::to_string(i) + "\"");
    // Each distinct name registered while the others were racing, so no write was lost to a
    // concurrent one.
    EXPECT_TRUE(Has(query, "STOPPED")) << query.output;
  }
  // The single winner's record is intact enough to block a later duplicate with 1073.
  EXPECT_TRUE(Has(Sc("create Same binPath= /bin/true"), "error 1073"));
}

// Each service's record sits here as <name>.conf.
std::string ServicesFolder() { return test::TestRoot() + "/etc/corvane/services"; }

// Reads the whole file; a missing file gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A user without rights is refused at the first step that needs them, before anything is done:
// no record changes, no program runs.
TEST_F(CorvaneScTest, UserWithoutRightsGetsError5AndNothingChanges) {
  // setpriv can change the user only when the caller is root.
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  if (Sc("--help", "nobody").status != 0) GTEST_SKIP() << "nobody cannot run the built corvane-sc";
  const std::string root = test::TestRoot();
  fs::create_directories(root + "/out");
  // The folder is made writable by anyone, so a marker that is still missing later means the
  // program never ran, and not that it could not write.
  fs::permissions(root + "/out", fs::perms::all);
  const std::string marker = root + "/out/started";
  // start= auto makes start-auto a way to run Svc, so that path to running it is checked as well.
  ASSERT_EQ(Sc("create Svc binPath= '/bin/touch " + marker + "' start= auto").status, 0);
  ASSERT_EQ(Sc("create Running binPath= '/bin/sleep 300'").status, 0);
  ASSERT_EQ(Sc("start Running").status, 0);
  const std::string svcConfig = ReadText(ServicesFolder() + "/Svc.conf");
  // 0755 lets nobody walk into the root to read records, but not write there; the checks below
  // restore 0700 before they run.
  fs::permissions(root, fs::perms(0755));

  struct Case {
    std::string args;
    int status;
    std::string text;
  };
  // Every command that changes something or starts a program must fail with error 5, access
  // denied, while reading through query still works.
  const Case cases[] = {
      {"create New binPath= /bin/true", 1, "error 5:"},
      {"config Svc start= disabled", 1, "error 5:"},
      {"start Svc", 1, "error 5:"},
      {"stop Running", 1, "error 5:"},
      {"delete Svc", 1, "error 5:"},
      {"start-auto", 1, "error 5:"},
      {"stop-all wait= 1", 1, "error 5:"},
      {"query Svc", 0, "1  STOPPED"},
      {"query Running", 0, "4  RUNNING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto run = Sc(c.args, "nobody");
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(Has(run, c.text)) << run.output;
  }
  fs::permissions(root, fs::perms(0700));
  EXPECT_FALSE(fs::exists(ServicesFolder() + "/New.conf"));
  // The record is byte-for-byte unchanged, so the refused config wrote nothing.
  EXPECT_EQ(ReadText(ServicesFolder() + "/Svc.conf"), svcConfig);
  // Neither start Svc nor start-auto ran the program as nobody.
  EXPECT_FALSE(fs::exists(marker)) << "the program ran";
  EXPECT_TRUE(Has(Sc("query Running"), "4  RUNNING"));
  // Root can still stop the service afterwards, which also ends the sleep 300 process.
  EXPECT_EQ(Sc("stop Running").status, 0);
}

// When the database's lock cannot be taken, nothing is changed: two managers could otherwise
// both register names that differ in case only.
TEST_F(CorvaneScTest, WithoutTheLockNothingChanges) {
  ASSERT_EQ(Sc("create Svc binPath= '/bin/sleep 300'").status, 0);
  const std::string lock = test::TestRoot() + "/run/corvane/services/.lock";
  fs::remove(lock);
  // A directory in the lock's place cannot be opened as the lock file. Each changing command must
  // then refuse with error 5, including "create svc", which differs from Svc only in case.
  fs::create_directory(lock);  // a lock file that cannot be opened
  const std::string svcConfig = ReadText(ServicesFolder() + "/Svc.conf");
  for (const char* args : {"create svc binPath= /bin/true", "create Other binPath= /bin/true",
                           "config Svc start= disabled", "start Svc", "delete Svc"}) {
    SCOPED_TRACE(args);
    const auto run = Sc(args);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(Has(run, "error 5:")) << run.output;
  }
  EXPECT_EQ(ReadText(ServicesFolder() + "/Svc.conf"), svcConfig);
  EXPECT_FALSE(fs::exists(ServicesFolder() + "/Other.conf"));
  EXPECT_TRUE(Has(Sc("query Svc"), "1  STOPPED"));
  // Removes the directory standing in for the lock, so the teardown's stop works again.
  fs::remove(lock);
}

TEST_F(CorvaneScTest, StartOfAProgramThatEndsAtOnceFails) {
  // A program that ends at once counts as a failed start whether it exits with 1 or 0.
  for (const std::string program : {"/bin/false", "/bin/true"}) {
    SCOPED_TRACE(program);
    ASSERT_EQ(Sc("create Quick binPath= " + program).status, 0);
    const auto start = Sc("start Quick");
    EXPECT_EQ(start.status, 1) << start.output;
    EXPECT_TRUE(Has(start, "1  STOPPED")) << start.output;
    EXPECT_TRUE(Has(start, "error 1067:")) << start.output;
    // Deleting between rounds frees the name Quick for the next program.
    ASSERT_EQ(Sc("delete Quick").status, 0);
  }
}

// A starter that ignores SIGTERM must not make the service unstoppable.
TEST_F(CorvaneScTest, ServiceStartedByACallerIgnoringTermStillStops) {
  ASSERT_EQ(Sc("create \"My Service\" binPath= '/bin/sleep 300'").status, 0);
  // std::system runs the line with /bin/sh, as the user's shell would.
  const std::string start = "trap '' TERM; '" + ScPath() + "' start 'My Service' >/dev/null";
  ASSERT_EQ(std::system(start.c_str()), 0);
  // The stop must succeed even though the service was launched with SIGTERM ignored.
  const auto stop = Sc("stop \"My Service\"");
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_TRUE(Has(stop, "1  STOPPED")) << stop.output;
}

TEST_F(CorvaneScTest, NamesAreLimitedToWhatTheDatabaseCanStore) {
  const std::string longest(228, 'n');
  for (const std::string& command :
       {"create " + longest + " binPath= '/bin/sleep 300'", "start " + longest, "query " + longest,
        "stop " + longest, "delete " + longest}) {
    // Labels each case by its first six characters, the command word, and leaves out the
    // 228-character name.
    SCOPED_TRACE(command.substr(0, 6));
    const auto run = Sc(command);
    EXPECT_EQ(run.status, 0) << run.output;
  }
  const auto tooLong = Sc("create " + longest + "n binPath= /bin/true");
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_TRUE(Has(tooLong, "error 123:")) << tooLong.output;
}

// A damaged configuration is refused rather than read as some number; a record that is no
// regular file (a link to a device, a FIFO) is not read at all.
TEST_F(CorvaneScTest, DamagedOrUnreadableRecordsAreRefusedNotTrusted) {
  const std::string marker = test::TestRoot() + "/started";
  // Each value must be refused: negative, 0, 1, 5, not a number, empty, and 4294967298, which is
  // 2^32 + 2 and would read as 2 if cut to 32 bits.
  for (const std::string startType : {"-1", "0", "1", "5", "x", "", "4294967298"}) {
    SCOPED_TRACE("StartType=" + startType);
    // The record is written directly, without corvane-sc, to simulate damage on disk.
    test::WriteRootFile("/etc/corvane/services/Bad.conf",
                        "BinaryPathName=/bin/touch " + marker + "\nStartType=" + startType + "\n");
    const auto start = Sc("start Bad");
    EXPECT_EQ(start.status, 1) << start.output;
    // Error 13, the data is invalid; the missing marker proves touch never ran.
    EXPECT_TRUE(Has(start, "error 13:")) << start.output;
    EXPECT_TRUE(Has(Sc("query Bad"), "1  STOPPED"));
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_EQ(Sc("delete Bad").status, 0) << "a damaged service can still be removed";

  const std::string config = ServicesFolder() + "/Odd.conf";
  // A link to /dev/zero would give endless bytes if it were read; the record is treated as no
  // service at all.
  fs::create_symlink("/dev/zero", config);
  EXPECT_TRUE(Has(Sc("query Odd"), "error 1060:"));
  fs::remove(config);
  // Opening a FIFO for reading blocks until a writer appears. Query and start both return 1060
  // instead, so the test does not hang.
  ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0);
  EXPECT_TRUE(Has(Sc("query Odd"), "error 1060:"));
  EXPECT_TRUE(Has(Sc("start Odd"), "error 1060:"));
  fs::remove(config);
}

// The manager's start at boot and stop at shutdown, on real processes.
class CorvaneScBulkTest : public CorvaneScTest {
 protected:
  // Whatever a test left running ends with it, even when stop-all is what failed.
  void TearDown() override {
    // Each <name>.state file begins with a "Pid=<n>" line; that process is killed outright.
    for (const auto& entry : fs::directory_iterator(test::TestRoot() + "/run/corvane/services")) {
      if (entry.path().extension() != ".state") continue;
      std::ifstream in(entry.path());
      std::string line;
      std::getline(in, line);
      // The rfind(…, 0) == 0 test is a prefix check. Only positive pids are signalled, because
      // kill with 0 or -1 would reach this test's process group or every process.
      if (line.rfind("Pid=", 0) == 0 && std::stoi(line.substr(4)) > 0)
        ::kill(std::stoi(line.substr(4)), SIGKILL);
    }
  }
};

TEST_F(CorvaneScBulkTest, StartAutoStartsEveryStoppedAutomaticServiceAndNoOther) {
  const std::string marker = test::TestRoot() + "/demand-ran";
  ASSERT_EQ(Sc("create Auto binPath= '/bin/sleep 300' start= auto").status, 0);
  ASSERT_EQ(Sc("create Running binPath= '/bin/sleep 300' start= auto").status, 0);
  // Running is already up, so start-auto must report it instead of starting it again.
  ASSERT_EQ(Sc("start Running").status, 0);
  ASSERT_EQ(Sc("create Demand binPath= '/bin/touch " + marker + "' start= demand").status, 0);
  ASSERT_EQ(Sc("create Off binPath= '/bin/touch " + marker + "' start= disabled").status, 0);
  ASSERT_EQ(Sc("create Quits binPath= /bin/false start= auto").status, 0);
  ASSERT_EQ(Sc("create Missing binPath= /no/such/program start= auto").status, 0);
  // StartType=9 is written by hand, so start-auto meets a record it cannot read.
  test::WriteRootFile("/etc/corvane/services/Damaged.conf",
                      "BinaryPathName=/bin/touch " + marker + "\nStartType=9\n");

  const auto boot = Sc("start-auto");
  // The command fails as a whole because three services failed, even though others started.
  EXPECT_EQ(boot.status, 1) << boot.output;
  for (const char* line :
       {"Auto: started, pid ", "Running: already running.",
        "Quits: start failed with error 1067:", "Missing: start failed with error 2:",
        "Damaged: start failed with error 13:", "1 started, 1 already running, 3 failed."}) {
    EXPECT_TRUE(Has(boot, line)) << line << "\n" << boot.output;
  }
  EXPECT_FALSE(Has(boot, "Demand")) << boot.output;
  EXPECT_FALSE(Has(boot, "Off")) << boot.output;
  EXPECT_TRUE(Has(Sc("query Auto"), "4  RUNNING"));
  EXPECT_TRUE(Has(Sc("query Demand"), "1  STOPPED"));
  EXPECT_FALSE(fs::exists(marker)) << "a service that is not automatic ran";

  // Once the failures are mended, a second run has nothing left to do and succeeds.
  ASSERT_EQ(Sc("delete Quits").status, 0);
  // A disabled service drops out of start-auto and no longer counts as a failure.
  ASSERT_EQ(Sc("config Missing start= disabled").status, 0);
  fs::remove(ServicesFolder() + "/Damaged.conf");
  const auto again = Sc("start-auto");
  EXPECT_EQ(again.status, 0) << again.output;
  // Only Auto and Running remain automatic, and both already run: 0 started, 2 already running, 0
  // failed.
  EXPECT_TRUE(Has(again, "0 started, 2 already running, 0 failed.")) << again.output;
}

TEST_F(CorvaneScBulkTest, StopAllStopsEveryRunningServiceWhateverItsStartType) {
  ASSERT_EQ(Sc("create Auto binPath= '/bin/sleep 300' start= auto").status, 0);
  ASSERT_EQ(Sc("create Demand binPath= '/bin/sleep 300'").status, 0);
  ASSERT_EQ(Sc("create Idle binPath= '/bin/sleep 300'").status, 0);
  ASSERT_EQ(Sc("start Auto").status, 0);
  ASSERT_EQ(Sc("start Demand").status, 0);

  const auto shutdown = Sc("stop-all");
  EXPECT_EQ(shutdown.status, 0) << shutdown.output;
  // Only services that were running appear; Idle was never started and is left out of both the
  // lines and the count.
  EXPECT_TRUE(Has(shutdown, "Auto: stopped.\nDemand: stopped.\n2 stopped, 0 failed."))
      << shutdown.output;
  EXPECT_FALSE(Has(shutdown, "Idle")) << shutdown.output;
  for (const char* name : {"Auto", "Demand", "Idle"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Has(Sc(std::string("query ") + name), "1  STOPPED"));
  }
  const auto nothing = Sc("stop-all");
  EXPECT_EQ(nothing.status, 0) << nothing.output;
  EXPECT_TRUE(Has(nothing, "No service is running.")) << nothing.output;
}

// A service that ignores the stop neither hangs the shutdown nor keeps the others running, and
// the shutdown does not claim success.
TEST_F(CorvaneScBulkTest, StopAllReportsAServiceThatDoesNotStopInTime) {
  // The service's shell ignores SIGTERM and loops forever, so only a harder signal ends it.
  ASSERT_EQ(Sc("create Stubborn binPath= '/bin/sh -c \"trap \\\"\\\" TERM; while :; do sleep 1; "
               "done\"'")
                .status,
            0);
  ASSERT_EQ(Sc("create Polite binPath= '/bin/sleep 300'").status, 0);
  ASSERT_EQ(Sc("start Stubborn").status, 0);
  ASSERT_EQ(Sc("start Polite").status, 0);

  // wait= 1 limits how long stop-all waits for a service. Stubborn outlasts that and fails with
  // 1053, no timely response, while Polite is still stopped.
  const auto shutdown = Sc("stop-all wait= 1");
  EXPECT_EQ(shutdown.status, 1) << shutdown.output;
  EXPECT_TRUE(Has(shutdown, "Polite: stopped.")) << shutdown.output;
  EXPECT_TRUE(Has(shutdown, "Stubborn: stop failed with error 1053:")) << shutdown.output;
  EXPECT_TRUE(Has(shutdown, "1 stopped, 1 failed.")) << shutdown.output;
  EXPECT_TRUE(Has(Sc("query Polite"), "1  STOPPED"));
  // Stubborn stays in STOP_PENDING, and this suite's teardown kills it through its .state pid.
  EXPECT_TRUE(Has(Sc("query Stubborn"), "3  STOP_PENDING"));
}

}  // namespace
}  // namespace corvane
