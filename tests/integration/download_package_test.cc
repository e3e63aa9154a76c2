// links: corvane_installer corvane_cloud_stand_in
// Download against the stand-in cloud on 127.0.0.1: packages kept only when their digest
// matches, archives unpacked and removed, redirects followed (never from https down to http),
// and every failure (odd responses included: no Content-Length, a body that breaks off, a server
// that goes silent) reported with its step and code and nothing left where the installer would
// use it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/download.h"
#include "download/http_get.h"
#include "installer/service_installer.h"
#include "integration/test_zip.h"
#include "stand_in_cloud.h"
#include "support/file_tree.h"
#include "support/stand_in_cloud_test.h"
#include "support/temp_root.h"
#include "support/test_installer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::HRESULT_FROM_WIN32;
using standin::Fault;
using standin::FileTransfer;
using standin::Route;
using standin::ScriptedResponse;
using standin::StandInCertificate;
using standin::StandInCloud;
using standin::StandInPackage;
using test::Md5Of;
using test::RandomBytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

StandInPackage Package(std::string fileName, std::string contents, int status = 200,
                       Fault fault = {}) {
  StandInPackage package = test::Package("M", "C", "1.0", std::move(fileName), std::move(contents));
  package.fileStatus = status;
  package.fault = std::move(fault);
  return package;
}

// The first bytes of the stored package, served by a connection that drops after ten of them.
constexpr std::size_t kBrokenSize = 1000;
constexpr std::uint64_t kBrokenAfter = 10;

// Whether the file holds exactly `bytes` (a failure does not print megabytes).
bool FileHolds(const std::string& path, const std::string& bytes) {
  return test::ReadWholeFile(path) == bytes;
}

class DownloadTest : public test::RootTest {
 protected:
  static void SetUpTestSuite() {
    test::BypassProxies();
    // The stand-ins' certificate; Download trusts it only through the root's CA bundle.
    certificate_ = test::TrustedStandInCertificate();
    // Several reads, and digest blocks filled more than once.
    storedBytes_ = new std::string(RandomBytes((5 << 20) / 2));
    const std::string zipPath = test::TestRoot() + "/package.zip";
    test::WriteZip(zipPath, {test::ZipFile("silentinstall.sh", "#!/bin/sh\n", 0755),
                             test::ZipFile("Service/Data/data.bin", RandomBytes(5000))});
    archiveBytes_ = new std::string(test::ReadWholeFile(zipPath));
    cloud_ = new StandInCloud(certificate_);
    const auto stored = cloud_->AddPackage(Package("Cfg.zip", *storedBytes_));
    const auto archive = cloud_->AddPackage(Package("CVN.zip", *archiveBytes_));
    const auto missing = cloud_->AddPackage(Package("Gone.zip", "", 404));
    const auto empty = cloud_->AddPackage(Package("Empty.zip", ""));
    const auto chunked = cloud_->AddPackage(
        Package("Chunked.zip", *storedBytes_, 200, Fault::SentAs(FileTransfer::kChunked)));
    const auto broken = cloud_->AddPackage(Package(
        "Broken.zip", storedBytes_->substr(0, kBrokenSize), 200, Fault::CutOffAfter(kBrokenAfter)));
    ASSERT_TRUE(cloud_->Start());
    storedUrl_ = new std::string(cloud_->PackageUrl(stored));
    archiveUrl_ = new std::string(cloud_->PackageUrl(archive));
    missingUrl_ = new std::string(cloud_->PackageUrl(missing));
    emptyUrl_ = new std::string(cloud_->PackageUrl(empty));
    chunkedUrl_ = new std::string(cloud_->PackageUrl(chunked));
    brokenUrl_ = new std::string(cloud_->PackageUrl(broken));
    // A Location relative to the server, as the client has to resolve it.
    const auto moved = cloud_->AddPackage(
        Package("Moved.zip", "", 200,
                Fault::RedirectedTo(storedUrl_->substr(cloud_->PackagesBaseUrl().size()))));
    movedUrl_ = new std::string(cloud_->PackageUrl(moved));
  }
  static void TearDownTestSuite() {
    EXPECT_THAT(cloud_->UnexpectedRequests(), IsEmpty());
    delete cloud_;
    for (std::string* text : {storedBytes_, archiveBytes_, storedUrl_, archiveUrl_, missingUrl_,
                              emptyUrl_, chunkedUrl_, brokenUrl_, movedUrl_}) {
      delete text;
    }
  }

  void SetUp() override {
    RootTest::SetUp();
    installer_ = std::make_unique<test::TestInstaller>();
    installer_->_progressStatus = Downloading;  // as the installation flow leaves it
  }

  DownloadRequest Stored(const std::string& url, const std::string& target,
                         const std::string& bytes) const {
    return {g_DownloadRoot, target, url, false, Md5Of(bytes)};
  }
  DownloadRequest Archive(const std::string& url, const std::string& bytes) const {
    return {g_DownloadRoot, "/CVN", url, true, Md5Of(bytes)};
  }
  static std::string Prepare(const std::string& path = "") {
    return g_DownloadRoot + "/Prepare" + path;
  }
  static std::string Uncompression() { return g_DownloadRoot + "/Uncompression"; }
  static std::size_t PackageRequests() { return cloud_->Requests(Route::kPackageFile).size(); }

  static inline std::shared_ptr<const StandInCertificate> certificate_;
  static StandInCloud* cloud_;
  static std::string* storedBytes_;
  static std::string* archiveBytes_;
  static std::string* storedUrl_;
  static std::string* archiveUrl_;
  static std::string* missingUrl_;
  static std::string* emptyUrl_;
  static std::string* chunkedUrl_;
  static std::string* brokenUrl_;
  static std::string* movedUrl_;
  std::unique_ptr<test::TestInstaller> installer_;
};

StandInCloud* DownloadTest::cloud_ = nullptr;
std::string* DownloadTest::storedBytes_ = nullptr;
std::string* DownloadTest::archiveBytes_ = nullptr;
std::string* DownloadTest::storedUrl_ = nullptr;
std::string* DownloadTest::archiveUrl_ = nullptr;
std::string* DownloadTest::missingUrl_ = nullptr;
std::string* DownloadTest::emptyUrl_ = nullptr;
std::string* DownloadTest::chunkedUrl_ = nullptr;
std::string* DownloadTest::brokenUrl_ = nullptr;
std::string* DownloadTest::movedUrl_ = nullptr;

TEST_F(DownloadTest, AStoredPackageThatMatchesLandsAtItsTarget) {
  const std::string target = Prepare("/CVN/Config/Cfg.zip");

  EXPECT_EQ(Download(*installer_, Stored(*storedUrl_, "/CVN/Config/Cfg.zip", *storedBytes_)), 0);

  EXPECT_TRUE(FileHolds(target, *storedBytes_));
  EXPECT_THAT(test::TreeOf(Prepare()), ElementsAre("CVN", "CVN/Config", "CVN/Config/Cfg.zip"));
  EXPECT_EQ(installer_->_progressStatus.load(), Unzipping);
  EXPECT_EQ(installer_->_progress.load(), 0);
  EXPECT_EQ(installer_->_errorStep, "");
  EXPECT_THAT(test::LogMessages(),
              ElementsAre("Download", "Downloading " + *storedUrl_ + " to " + target,
                          "Downloaded file " + target));
  const auto request = cloud_->Requests(Route::kPackageFile).back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_THAT(request.headers,
              Contains(std::pair<const std::string, std::string>("user-agent", "LUP/1.0")));
  EXPECT_EQ(request.headers.count("accept"), 0u);
}

TEST_F(DownloadTest, ASecondStoredDownloadReplacesTheFirst) {
  test::WriteRootFile(fs::path(Prepare("/Cfg.zip")).lexically_relative(test::TestRoot()),
                      "an older package");

  EXPECT_EQ(Download(*installer_, Stored(*storedUrl_, "/Cfg.zip", *storedBytes_)), 0);

  EXPECT_TRUE(FileHolds(Prepare("/Cfg.zip"), *storedBytes_));
}

TEST_F(DownloadTest, AMismatchIsFetchedThreeTimesAndLeavesNothingAtTheTarget) {
  const std::size_t before = PackageRequests();
  DownloadRequest request = Stored(*storedUrl_, "/CVN/Config/Cfg.zip", *storedBytes_);
  request.checksum[15] ^= 1;

  EXPECT_EQ(Download(*installer_, request), static_cast<HRESULT>(0xA0810006u));

  EXPECT_EQ(installer_->_errorStep, "Download CompareChecksum");
  EXPECT_EQ(PackageRequests() - before, 3u);
  EXPECT_THAT(test::TreeOf(Prepare()), ElementsAre("CVN", "CVN/Config"));
  EXPECT_EQ(installer_->_progressStatus.load(), Downloading);
  EXPECT_EQ(installer_->_progress.load(), 100);
  EXPECT_EQ(test::LogMessages().size(), 2u);
}

TEST_F(DownloadTest, AnArchiveIsUnpackedReportedAndDeleted) {
  EXPECT_EQ(Download(*installer_, Archive(*archiveUrl_, *archiveBytes_)), 0);

  EXPECT_THAT(test::TreeOf(Prepare("/CVN")),
              ElementsAre("Service", "Service/Data", "Service/Data/data.bin", "silentinstall.sh"));
  EXPECT_THAT(test::TreeOf(Uncompression()), IsEmpty());
  EXPECT_EQ(installer_->_progressStatus.load(), Unzipping);
  const auto log = test::LogMessages();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "Download");
  EXPECT_THAT(log[1], StartsWith("Downloading " + *archiveUrl_ + " to " + Uncompression() + "/{"));
  const std::string archive = log[1].substr(("Downloading " + *archiveUrl_ + " to ").size());
  EXPECT_EQ(archive.size(), Uncompression().size() + 1 + 38 + 4);
  EXPECT_THAT(archive, ::testing::MatchesRegex(".*/\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                               "[0-9A-F]{4}-[0-9A-F]{12}\\}\\.zip"));
  EXPECT_EQ(log[2], "Downloaded zip file " + archive);
  EXPECT_EQ(log[3], "Unzipping file from " + archive + " to " + Prepare("/CVN"));
  EXPECT_EQ(log[4], "Upzipped file from " + archive + " to " + Prepare("/CVN"));
  EXPECT_THAT(std::vector<std::string>(log.begin() + 5, log.end()),
              ::testing::UnorderedElementsAre(
                  "Collect unziped file " + Prepare("/CVN/silentinstall.sh"),
                  "Collect unziped file " + Prepare("/CVN/Service/Data/data.bin")));
}

TEST_F(DownloadTest, AnArchiveThatIsNoZipIsRefusedAndDeleted) {
  EXPECT_EQ(Download(*installer_, Archive(*storedUrl_, *storedBytes_)),
            static_cast<HRESULT>(0xA0810007u));

  EXPECT_EQ(installer_->_errorStep, "Download CheckZippedFile with srcFile");
  EXPECT_EQ(installer_->_progressStatus.load(), Unzipping);  // its digest did match
  EXPECT_THAT(test::TreeOf(Uncompression()), IsEmpty());
  EXPECT_THAT(test::TreeOf(Prepare()), ElementsAre("CVN"));
}

TEST_F(DownloadTest, FailuresNameTheirStepAndLeaveNoFileBehind) {
  struct Case {
    const char* what;
    std::string url;
    bool unzip;
    HRESULT result;
    const char* step;
  };
  const std::string refusedUrl = "http://127.0.0.1:1/package.zip";
  const std::vector<Case> cases = {
      {"404", *missingUrl_, false, static_cast<HRESULT>(0xA0818194u), "Download CheckStatusCode"},
      {"404 of an archive", *missingUrl_, true, static_cast<HRESULT>(0xA0818194u),
       "Download CheckStatusCode"},
      {"empty body", *emptyUrl_, false, static_cast<HRESULT>(0xA0810005u),
       "Download CheckContentLength"},
      {"empty archive body", *emptyUrl_, true, static_cast<HRESULT>(0xA0810005u),
       "Download CheckContentLength"},
      {"no Content-Length", *chunkedUrl_, false,
       HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_HEADER_NOT_FOUND),
       "Download WinHttpQueryHeaders with CONTENT_LENGTH"},
      {"connection refused", refusedUrl, true,
       HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_CANNOT_CONNECT), "Download WinHttpSendRequest"},
      {"name not resolved", "http://package.host.invalid/p.zip", false,
       HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_NAME_NOT_RESOLVED),
       "Download WinHttpSendRequest"},
      {"scheme not http", "ftp://127.0.0.1/p.zip", false,
       HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_UNRECOGNIZED_SCHEME), ""},
      {"not a URL", "127.0.0.1 p.zip", true,
       HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_INVALID_URL), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ClearTestRoot();
    installer_ = std::make_unique<test::TestInstaller>();

    DownloadRequest request = Stored(c.url, "/Config/Cfg.zip", *storedBytes_);
    if (c.unzip) request = Archive(c.url, *storedBytes_);
    EXPECT_EQ(Download(*installer_, request), c.result);

    EXPECT_EQ(installer_->_errorStep, c.step);
    EXPECT_THAT(test::TreeOf(Prepare()), IsEmpty());
    EXPECT_THAT(test::TreeOf(Uncompression()), IsEmpty());
    EXPECT_EQ(test::LogMessages().size(), 2u);  // "Download" and "Downloading ..." alone
  }
}

TEST_F(DownloadTest, ABodyThatBreaksOffLeavesNothingBehind) {
  EXPECT_EQ(Download(*installer_,
                     Stored(*brokenUrl_, "/Config/Cfg.zip", storedBytes_->substr(0, kBrokenSize))),
            HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_CONNECTION_ERROR));

  EXPECT_EQ(installer_->_errorStep, "Download WinHttpReadData");
  EXPECT_EQ(installer_->_progress.load(), 1);  // 10 of 1000 bytes arrived
  EXPECT_TRUE(fs::is_directory(Prepare("/Config")));
  EXPECT_THAT(test::TreeOf(Prepare("/Config")), IsEmpty());
}

TEST_F(DownloadTest, ARedirectIsFollowed) {
  EXPECT_EQ(Download(*installer_, Stored(*movedUrl_, "/Config/Cfg.zip", *storedBytes_)), 0);

  EXPECT_TRUE(FileHolds(Prepare("/Config/Cfg.zip"), *storedBytes_));
}

// The receive limit of a download is minutes; the transfer itself takes a shorter one here, from
// a stand-in that holds its answer back until it stops.
TEST_F(DownloadTest, AServerThatGoesSilentTimesOut) {
  StandInCloud silent{certificate_};
  const auto id = silent.AddPackage(
      Package("Silent.zip", *storedBytes_, 200, Fault::Delayed(std::chrono::minutes(10))));
  ASSERT_TRUE(silent.Start());
  class Ignore : public HttpResponseHandler {
    HRESULT OnResponse(long, std::optional<std::uint64_t>) override { return platform::S_OK; }
    HRESULT OnBody(const std::uint8_t*, std::size_t) override { return platform::S_OK; }
  } handler;
  HttpStage stage = HttpStage::kHandler;

  const HRESULT result =
      HttpGet(silent.PackageUrl(id), "LUP/1.0", HttpTimeouts{1000, 1000}, handler, &stage);

  EXPECT_EQ(result, HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_TIMEOUT));
  EXPECT_EQ(stage, HttpStage::kReceiveResponse);
}

TEST_F(DownloadTest, AnArchiveNeedsTheUncompressionFolder) {
  fs::remove(Uncompression());

  EXPECT_EQ(Download(*installer_, Archive(*archiveUrl_, *archiveBytes_)),
            static_cast<HRESULT>(0x80070003u));

  EXPECT_EQ(installer_->_errorStep, "Download CreateFileW");
  EXPECT_THAT(test::TreeOf(Prepare()), IsEmpty());
}

TEST_F(DownloadTest, AStoredPackageWhoseFolderCannotBeMadeIsReported) {
  test::WriteRootFile(fs::path(Prepare()).lexically_relative(test::TestRoot()), "a file");

  EXPECT_EQ(Download(*installer_, Stored(*storedUrl_, "/Config/Cfg.zip", *storedBytes_)),
            static_cast<HRESULT>(0x80070003u));

  EXPECT_EQ(installer_->_errorStep, "Download CreateDirectoryRecursively1");
}

// The stand-in serves packages over plain http; its service listener is the https peer here,
// scripted to answer with the package, with a certificate the test root trusts or does not.
TEST_F(DownloadTest, HttpsIsVerifiedAgainstTheMachinesCertificates) {
  StandInCloud tls{certificate_};
  tls.Script(Route::kCountry, ScriptedResponse{200, *storedBytes_, "application/octet-stream"});
  ASSERT_TRUE(tls.Start());
  const std::string url = tls.Settings().countryCodeUrl;
  ASSERT_THAT(url, StartsWith("https://127.0.0.1:"));

  EXPECT_EQ(Download(*installer_, Stored(url, "/Cfg.zip", *storedBytes_)),
            HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_SECURE_FAILURE));
  EXPECT_EQ(installer_->_errorStep, "Download WinHttpSendRequest");
  EXPECT_THAT(test::TreeOf(Prepare()), IsEmpty());

  test::WriteRootFile("/etc/ssl/certs/ca-certificates.crt", tls.certificate().pem());
  EXPECT_EQ(Download(*installer_, Stored(url, "/Cfg.zip", *storedBytes_)), 0);
  EXPECT_TRUE(FileHolds(Prepare("/Cfg.zip"), *storedBytes_));
  EXPECT_THAT(tls.UnexpectedRequests(), IsEmpty());
}

// The https peer serves the package as above, then redirects to the same package over http.
TEST_F(DownloadTest, ARedirectFromHttpsDownToHttpIsRefused) {
  StandInCloud tls{certificate_};
  tls.Script(Route::kCountry, ScriptedResponse{200, *storedBytes_, "application/octet-stream"});
  ASSERT_TRUE(tls.Start());
  test::WriteRootFile("/etc/ssl/certs/ca-certificates.crt", tls.certificate().pem());
  const DownloadRequest request =
      Stored(tls.Settings().countryCodeUrl, "/Config/Cfg.zip", *storedBytes_);

  EXPECT_EQ(Download(*installer_, request), 0);

  fs::remove(Prepare("/Config/Cfg.zip"));
  tls.SetFault(Route::kCountry, Fault::RedirectedTo(*storedUrl_));
  EXPECT_EQ(Download(*installer_, request),
            HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_REDIRECT_FAILED));
  EXPECT_EQ(installer_->_errorStep, "Download WinHttpReceiveResponse");
  EXPECT_THAT(test::TreeOf(Prepare("/Config")), IsEmpty());
  EXPECT_THAT(tls.UnexpectedRequests(), IsEmpty());
}

}  // namespace
}  // namespace corvane
