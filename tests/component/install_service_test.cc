// links: corvane_installer corvane_cloud_stand_in
// Whole installations on a stand-in machine: the real service manager, registry, device and
// user-session stand-ins on a temporary root, the stand-in cloud on 127.0.0.1 serving the fixture
// packages, and their installers registering the companion services for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "cloud/cloud_variables.h"
#include "installer/service_installer.h"
#include "stand_in_cloud.h"
#include "support/fixture_machine.h"
#include "support/services.h"
#include "support/stand_in_cloud_test.h"
#include "support/temp_root.h"
#include "support/test_installer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using standin::Route;
using standin::StandInCertificate;
using standin::StandInCloud;
using test::Package;
using ::testing::IsEmpty;

// The board model the fixture machine reports by default; configuration packages are published
// under this name plus "_CVConfig" and under this name alone.
constexpr const char* kBoard = "X570-FIXTURE";
const HRESULT kInvalidChecksum = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// Packages are unpacked below this folder; a finished installation must leave it present and
// empty.
std::string PrepareFolder() { return g_DownloadRoot + "/Prepare"; }

// Reads back everything the fixture installers appended; if the file does not exist, the result is
// an empty string.
std::string FixtureInstallerLog() {
  std::ifstream in(test::TestRoot() + "/var/log/fixture-installers.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The distinct progress states an installation passes through, sampled from another thread as
// the front ends read them.
class ProgressRecorder {
 public:
  // The thread starts in the initializer list; _thread is declared last, so the installer
  // reference, _stop and _states are ready before it first runs.
  explicit ProgressRecorder(test::TestInstaller& installer)
      : _installer(installer), _thread([this] {
          while (!_stop) Sample();
        }) {}
  // Must be called before the recorder is destroyed, since destroying a joinable std::thread ends
  // the program; the sample after join catches the final state and, with the thread gone, is the
  // only writer of _states.
  std::vector<std::int64_t> Stop() {
    _stop = true;
    _thread.join();
    Sample();  // the state the installation ended in
    return _states;
  }

 private:
  // Only changes are recorded, so a state held across many samples appears once; a state shorter
  // than one sample may be missed, which is why tests compare with IsInOrder.
  void Sample() {
    const auto status = _installer._progressStatus.load();
    if (_states.empty() || _states.back() != status) _states.push_back(status);
  }

  test::TestInstaller& _installer;
  std::atomic<bool> _stop{false};
  std::vector<std::int64_t> _states;
  std::thread _thread;
};

// next never moves back, and a repeated state matches where it stands, so seen must follow order
// with gaps allowed: with order {A, B, C, B}, seen {B, C, B} passes at indices 1, 2, 3, while {C,
// A} fails because A lies before C.
bool IsInOrder(const std::vector<std::int64_t>& seen, const std::vector<std::int64_t>& order) {
  size_t next = 0;
  for (const auto state : seen) {
    while (next < order.size() && order[next] != state) ++next;
    if (next == order.size()) return false;
  }
  return true;
}

class InstallServiceTest : public test::StandInCloudTest {
 protected:
  void SetUp() override {
    StandInCloudTest::SetUp();
    // Points the cloud client at cloud_'s settings, so every request the installer makes reaches
    // this test's cloud.
    InitializeCloud(cloud_.Settings());
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : test::LogMessages()) std::cerr << "  log: " << line << "\n";
      std::cerr << "  installers: " << FixtureInstallerLog() << "\n";
    }
    test::KillTestServices();
    StandInCloudTest::TearDown();
  }

  // configVersion becomes part of the configuration file name the installer script sees,
  // CVConfig_X570-FIXTURE_1.4.zip with the default.
  void PublishFullEdition(const std::string& configVersion = "1.4") {
    cloud_.AddPackage(Package("CorvaneService", "13", "2.1.0", "CorvaneService.zip",
                              test::ZipFolder(test::FixturePackageFolder("cvn_full"))));
    cloud_.AddPackage(Package(std::string(kBoard) + "_CVConfig", "27", configVersion, "cv.zip",
                              test::ZipFolder(test::FixturePackageFolder("cvconfig"))));
    cloud_.AddPackage(Package(kBoard, "16", "3.2", "icm.zip",
                              test::ZipFolder(test::FixturePackageFolder("icmconfig"))));
  }
  void PublishLiteEdition() {
    cloud_.AddPackage(Package("CorvaneServiceLite", "13", "1.0.7", "CorvaneServiceLite.zip",
                              test::ZipFolder(test::FixturePackageFolder("cvn_lite"))));
  }
  // Without an argument, md5 is set to nullopt, replacing whatever Package gave it; only the
  // checksum tests pass a value.
  void PublishLiveService(std::optional<std::string> md5 = std::nullopt) {
    auto package = Package("ZephraLiveService", "13", "5.0", "ZephraLiveService.zip",
                           test::ZipFolder(test::FixturePackageFolder("zls")));
    package.md5 = std::move(md5);
    cloud_.AddPackage(std::move(package));
  }

  // The models of the newest-package lookups, after the first `skip` ones.
  std::vector<std::string> LookedUpModels(size_t skip = 0) const {
    std::vector<std::string> models;
    const auto requests = cloud_.Requests(Route::kNewestPackage);
    for (size_t i = skip; i < requests.size(); ++i) {
      const auto& request = requests[i];
      // Skips the 6 characters of "model=" and stops at the first '&': for a target ending in
      // "?model=CorvaneService&other_key=category" this yields "CorvaneService".
      const auto start = request.target.find("model=") + 6;
      models.push_back(request.target.substr(start, request.target.find('&') - start));
    }
    return models;
  }
};

TEST_F(InstallServiceTest, InstallsTheFullEditionWithTheBoardsConfigurationPackages) {
  test::SetUpFixtureMachine();
  PublishFullEdition();
  test::TestInstaller installer;
  ProgressRecorder progress(installer);
  EXPECT_EQ(installer.InstallService(kServiceCvn), 0);
  const auto states = progress.Stop();

  EXPECT_EQ(installer._progressStatus, Complete);
  EXPECT_EQ(installer._progress, 0);
  EXPECT_EQ(test::QueryTestService("CorvaneService").dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(fs::is_directory(PrepareFolder()));
  EXPECT_TRUE(fs::is_empty(PrepareFolder()));
  // The configuration packages lay in the unpacked package's data folder, under their versioned
  // names and still zipped, when the installer script ran.
  EXPECT_THAT(FixtureInstallerLog(),
              ::testing::HasSubstr("silentinstall: CVConfig_X570-FIXTURE_1.4.zip "
                                   "ICMConfig_X570-FIXTURE_3.2.zip"));
  // Unzipping appears twice, once for the main package and once for the configuration packages;
  // IsInOrder tolerates states the sampler missed.
  EXPECT_TRUE(IsInOrder(states, {BeforeDownload, Downloading, Unzipping, ConfigDownloading,
                                 Unzipping, Installing, DeleteFiles, Complete}))
      << ::testing::PrintToString(states);
  EXPECT_EQ(states.back(), Complete);

  const auto log = test::LogMessages();
  const std::vector<std::string> milestones = {
      "InstallService serviceID: 0",
      "IsServiceInstalled StartServiceStatus(CorvaneService) result: 1060",
      "GetLimitedTimeToken",
      "IsChina g_IsChina: ",
      "IsCVNLite result: 0",
      "GetNewestIdbyModelname modelname: CorvaneService, other_key: category, other_value: 13",
      "GetModelName ModeName: X570-FIXTURE",
      "CreateProcessAndWait exitcode: 0",
      "IsServiceInstalled StartServiceStatus(CorvaneService) result: 0"};
  // Each milestone is searched from where the previous one matched, so they must appear in this
  // order with any other lines between; the service query comes first with one result and last
  // with another, before and after the installation.
  auto at = log.begin();
  for (const auto& milestone : milestones) {
    at = std::find(at, log.end(), milestone);
    EXPECT_NE(at, log.end()) << "missing or out of order: " << milestone;
    if (at == log.end()) break;
  }
}

TEST_F(InstallServiceTest, InstallsTheLiveService) {
  test::SetUpFixtureMachine();
  PublishLiveService();
  test::TestInstaller installer;
  ProgressRecorder progress(installer);
  EXPECT_EQ(installer.InstallService(kServiceZls), 0);
  const auto states = progress.Stop();
  EXPECT_EQ(installer._progressStatus, Complete);
  EXPECT_EQ(test::QueryTestService("Zephra Live Service").dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(fs::is_empty(PrepareFolder()));
  EXPECT_TRUE(IsInOrder(
      states, {BeforeDownload, Downloading, Unzipping, Installing, DeleteFiles, Complete}))
      << ::testing::PrintToString(states);
  // No configuration packages belong to this service, so the only lookup is its own model.
  EXPECT_EQ(LookedUpModels(), std::vector<std::string>{"ZephraLiveService"});
}

TEST_F(InstallServiceTest, InstallsTheLiteEditionThroughThePackageRunner) {
  // The second value is the device status; "0" selects the lite edition, which installs through
  // msiexec rather than silentinstall.
  test::SetUpFixtureMachine({kBoard, "0"});
  PublishLiteEdition();
  test::TestInstaller installer;
  EXPECT_EQ(installer.InstallService(kServiceCvn), 0);
  EXPECT_EQ(test::QueryTestService("CorvaneService").dwCurrentState, SERVICE_RUNNING);
  EXPECT_THAT(FixtureInstallerLog(),
              ::testing::HasSubstr("msiexec: " + PrepareFolder() +
                                   "/CVN/CorvaneServiceLite/Corvane.LiteService.msi"));
}

TEST_F(InstallServiceTest, TheDeviceDecidesBetweenLiteAndFullEdition) {
  struct Case {
    std::optional<std::string> status;
    const char* model;
  };
  const Case cases[] = {{"3", "CorvaneService"},
                        {"0x00010003", "CorvaneService"},
                        {"0", "CorvaneServiceLite"},
                        {"7", "CorvaneServiceLite"},
                        {"0xFFFFFFFE", "CorvaneServiceLite"},
                        {std::nullopt, "CorvaneServiceLite"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("no device"));
    test::ClearTestRoot();
    test::SetUpFixtureMachine({kBoard, c.status});
    // Requests accumulate on cloud_ across cases, so only the ones made after this count are
    // compared.
    const size_t before = cloud_.Requests(Route::kNewestPackage).size();
    test::TestInstaller installer;
    // Nothing is published: the main package's lookup finds nothing.
    EXPECT_EQ(installer.InstallService(kServiceCvn), E_FAIL);
    EXPECT_EQ(LookedUpModels(before), std::vector<std::string>{c.model});
    // The failed lookup ends the call while progress still shows Downloading.
    EXPECT_EQ(installer._progressStatus, Downloading);
  }
}

TEST_F(InstallServiceTest, WithoutABoardModelTheFullEditionComesWithoutConfiguration) {
  test::SetUpFixtureMachine({std::nullopt, "3"});
  PublishFullEdition();
  test::TestInstaller installer;
  EXPECT_EQ(installer.InstallService(kServiceCvn), 0);
  // With no board name, the configuration lookup asks for the bare suffix and the board's own
  // lookup for an empty model; neither adds a file name to the script's arguments.
  EXPECT_EQ(LookedUpModels(), (std::vector<std::string>{"CorvaneService", "_CVConfig", ""}));
  EXPECT_THAT(FixtureInstallerLog(), ::testing::HasSubstr("silentinstall: \n"));
}

// The board name's buffer holds 128 UTF-16 units: 128 accented letters fit though they take 256
// bytes; 129 letters do not, and the model is left empty.
TEST_F(InstallServiceTest, TheBoardNameLimitCountsUtf16UnitsNotBytes) {
  std::string accented;
  std::string encoded;
  // Each pass adds one accented letter, two bytes in UTF-8 but one UTF-16 unit, and its
  // percent-encoded form as the lookup sends it.
  for (int i = 0; i < 128; ++i) {
    accented += "\xC3\xA9";
    encoded += "%C3%A9";
  }
  struct Case {
    const char* what;
    std::string board;
    std::string lookedUp;  // the configuration lookup's model, as sent
  };
  const Case cases[] = {{"128 two-byte characters", accented, encoded},
                        {"129 characters", std::string(129, 'b'), ""}};
  // Published once: clearing the root between cases leaves the cloud's packages in place.
  PublishFullEdition();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ClearTestRoot();
    test::SetUpFixtureMachine({c.board, "3"});
    const size_t before = cloud_.Requests(Route::kNewestPackage).size();
    test::TestInstaller installer;
    installer.InstallService(kServiceCvn);
    const auto models = LookedUpModels(before);
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[2], c.lookedUp);
  }
}

TEST_F(InstallServiceTest, AConfigurationVersionThatIsNoFileNameIsSkipped) {
  test::SetUpFixtureMachine();
  // A version with path separators and .. segments cannot form a file name, so the configuration
  // package is skipped while the other two still install.
  PublishFullEdition("1/../../../../../escaped");
  test::TestInstaller installer;
  EXPECT_EQ(installer.InstallService(kServiceCvn), 0);
  EXPECT_THAT(FixtureInstallerLog(),
              ::testing::HasSubstr("silentinstall: ICMConfig_X570-FIXTURE_3.2.zip \n"));
  EXPECT_EQ(cloud_.Requests(Route::kPackageFile).size(), 2u);  // main and ICM packages only
  EXPECT_FALSE(fs::exists(test::TestRoot() + "/var/lib/escaped_"));
}

TEST_F(InstallServiceTest, AServiceThatRunsNeedsNoInstallationAndNoRequest) {
  test::SetUpFixtureMachine();
  test::CreateTestService("CorvaneService", "/bin/sleep 300");
  ASSERT_EQ(test::StartTestService("CorvaneService"), ERROR_SUCCESS);
  test::TestInstaller installer;
  // Set beforehand to show that the call leaves progress alone when the service already runs.
  installer._progressStatus = Installing;
  EXPECT_EQ(installer.InstallService(kServiceCvn), 0);
  EXPECT_THAT(cloud_.Requests(), IsEmpty());
  EXPECT_EQ(installer._progressStatus, Installing);  // untouched
}

TEST_F(InstallServiceTest, AnUnknownServiceIdIsRefusedAfterThreeLines) {
  test::TestInstaller installer;
  // 7 is no known service id; the three expected lines are the whole log, so the refusal comes
  // before any other step.
  EXPECT_EQ(installer.InstallService(7), E_INVALIDARG);
  EXPECT_EQ(
      test::LogMessages(),
      (std::vector<std::string>{"InstallService serviceID: 7", "IsServiceInstalled serviceID: 7",
                                "result != ERROR_SERVICE_DOES_NOT_EXIST"}));
  EXPECT_THAT(cloud_.Requests(), IsEmpty());
}

TEST_F(InstallServiceTest, NoTokenEndsTheInstallationInTheDownloadingState) {
  test::SetUpFixtureMachine();
  // The token route answers 500, so no token is obtained and the installation stops there.
  cloud_.Script(Route::kToken, {500, "{}", "application/json"});
  test::TestInstaller installer;
  EXPECT_EQ(installer.InstallService(kServiceZls), E_FAIL);
  EXPECT_EQ(installer._progressStatus, Downloading);
  EXPECT_EQ(installer._progress, 0);
  EXPECT_EQ(test::LogMessages().back(), "GetLimitedTimeToken == null");
}

TEST_F(InstallServiceTest, ASecondLookupThatFindsNothingFailsDespiteTheEarlierId) {
  test::SetUpFixtureMachine();
  PublishLiveService();
  test::TestInstaller installer;
  ASSERT_EQ(installer.InstallService(kServiceZls), 0);
  // The first installation's service is killed and the root cleared, so the second call finds no
  // running service and does not return early.
  test::KillTestServices();
  test::ClearTestRoot();
  test::SetUpFixtureMachine();
  // The lookup answers with an empty object; g_NewestId must read -1 rather than keep the id the
  // first installation found, since this global is shared by both installers.
  cloud_.Script(Route::kNewestPackage, {200, "{}", "application/json"});
  test::TestInstaller second;
  EXPECT_EQ(second.InstallService(kServiceZls), E_FAIL);
  EXPECT_EQ(g_NewestId, -1);
}

TEST_F(InstallServiceTest, AMissingPackageFileLeavesTheServiceMissing) {
  test::SetUpFixtureMachine();
  // The package names gone.zip with no content, and its file request answers 404, so the download
  // fails at its status check.
  auto package = Package("ZephraLiveService", "13", "5.0", "gone.zip", "");
  package.fileStatus = 404;
  cloud_.AddPackage(std::move(package));
  test::TestInstaller installer;
  EXPECT_EQ(installer.InstallService(kServiceZls),
            static_cast<std::int32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(installer._progressStatus, DeleteFiles);
  EXPECT_EQ(installer._errorStep, "Download CheckStatusCode");
  const auto log = test::LogMessages();
  // The run still reaches process creation, whose wait logs exit code -1.
  EXPECT_NE(std::find(log.begin(), log.end(), "CreateProcessAndWait exitcode: -1"), log.end());
  // The log names the failed step, which nothing else reads back.
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                "FetchPackage Download failed w/err 0xa0818194, step: Download CheckStatusCode"),
      log.end());
}

TEST_F(InstallServiceTest, AChecksumThatIsNoDigestFailsCleanlyAndReleasesTheInstaller) {
  // One value has a digest's 32 characters but is not hexadecimal; the other is hexadecimal but
  // two characters too long; both must be refused.
  for (const std::string& md5 : {std::string(32, 'z'), std::string(34, 'a')}) {
    SCOPED_TRACE(md5);
    test::ClearTestRoot();
    test::SetUpFixtureMachine();
    PublishLiveService(md5);
    test::TestInstaller installer;
    EXPECT_EQ(installer.InstallService(kServiceZls), kInvalidChecksum);
    // Prepare may not exist yet, and must be empty if the run created it.
    EXPECT_TRUE(!fs::exists(PrepareFolder()) || fs::is_empty(PrepareFolder()));
    // The installer is free again: the next call runs (and ends the same way).
    EXPECT_EQ(installer.InstallService(kServiceZls), kInvalidChecksum);
  }
}

}  // namespace
}  // namespace corvane
