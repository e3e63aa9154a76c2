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
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/download.h"
#include "download/http_get.h"
#include "installer/service_installer.h"
#include "integration/test_zip.h"
#include "stand_in_cloud.h"
#include "support/file_tree.h"
#include "support/raw_http_server.h"
#include "support/small_disk.h"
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
  // Fills in the fixed names and version test::Package takes, then sets the status the file route
  // answers with and the fault it is served with. The defaults are 200 and an empty Fault.
  StandInPackage package = test::Package("M", "C", "1.0", std::move(fileName), std::move(contents));
  package.fileStatus = status;
  package.fault = std::move(fault);
  return package;
}

// The first bytes of the stored package, served by a connection that drops after ten of them.
constexpr std::size_t kBrokenSize = 1000;
// Broken.zip holds the first 1000 stored bytes, so its Content-Length announces 1000 and the 10
// bytes sent make progress 1 percent.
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
    // Builds a real zip in the test root, holding a script with mode 0755 and a 5000-byte file in
    // a subfolder. Its bytes are read back as the archive package.
    const std::string zipPath = test::TestRoot() + "/package.zip";
    test::WriteZip(zipPath, {test::ZipFile("silentinstall.sh", "#!/bin/sh\n", 0755),
                             test::ZipFile("Service/Data/data.bin", RandomBytes(5000))});
    archiveBytes_ = new std::string(test::ReadWholeFile(zipPath));
    cloud_ = new StandInCloud(certificate_);
    const auto stored = cloud_->AddPackage(Package("Cfg.zip", *storedBytes_));
    const auto archive = cloud_->AddPackage(Package("CVN.zip", *archiveBytes_));
    // Gone.zip answers 404, Empty.zip answers 200 with no body, Chunked.zip has no Content-Length,
    // and Broken.zip is cut off after kBrokenAfter bytes.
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
    // Checked before the cloud is deleted. Any request the cloud did not expect fails the suite.
    EXPECT_THAT(cloud_->UnexpectedRequests(), IsEmpty());
    delete cloud_;
    // The shared strings are heap-allocated in SetUpTestSuite and freed here alongside the cloud.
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
    // The fields are the root, a target under it, the URL, false for not unpacking, and the
    // expected MD5 of bytes.
    return {g_DownloadRoot, target, url, false, Md5Of(bytes)};
  }
  DownloadRequest Archive(const std::string& url, const std::string& bytes) const {
    // An archive request: unpacked into /CVN, with true as the unpack flag.
    return {g_DownloadRoot, "/CVN", url, true, Md5Of(bytes)};
  }
  static std::string Prepare(const std::string& path = "") {
    return g_DownloadRoot + "/Prepare" + path;
  }
  static std::string Uncompression() { return g_DownloadRoot + "/Uncompression"; }
  // Requests accumulate across the suite's tests, so callers take a difference around one
  // download.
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
  // A matching stored download ends with the status moved on to Unzipping and progress at 0.
  EXPECT_EQ(installer_->_progressStatus.load(), Unzipping);
  EXPECT_EQ(installer_->_progress.load(), 0);
  EXPECT_EQ(installer_->_errorStep, "");
  EXPECT_THAT(test::LogMessages(),
              ElementsAre("Download", "Downloading " + *storedUrl_ + " to " + target,
                          "Downloaded file " + target));
  // The last package-file request is this test's. It must carry user agent LUP/1.0 and no Accept
  // header.
  const auto request = cloud_->Requests(Route::kPackageFile).back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_THAT(request.headers,
              Contains(std::pair<const std::string, std::string>("user-agent", "LUP/1.0")));
  EXPECT_EQ(request.headers.count("accept"), 0u);
}

TEST_F(DownloadTest, ASecondStoredDownloadReplacesTheFirst) {
  // WriteRootFile takes a path relative to the test root, hence lexically_relative.
  test::WriteRootFile(fs::path(Prepare("/Cfg.zip")).lexically_relative(test::TestRoot()),
                      "an older package");

  EXPECT_EQ(Download(*installer_, Stored(*storedUrl_, "/Cfg.zip", *storedBytes_)), 0);

  EXPECT_TRUE(FileHolds(Prepare("/Cfg.zip"), *storedBytes_));
}

TEST_F(DownloadTest, AMismatchIsFetchedThreeTimesAndLeavesNothingAtTheTarget) {
  const std::size_t before = PackageRequests();
  DownloadRequest request = Stored(*storedUrl_, "/CVN/Config/Cfg.zip", *storedBytes_);
  // Flipping the lowest bit of the last digest byte makes the expected checksum differ from that
  // of the served bytes, so every transfer mismatches.
  request.checksum[15] ^= 1;

  EXPECT_EQ(Download(*installer_, request), static_cast<HRESULT>(0xA0810006u));

  EXPECT_EQ(installer_->_errorStep, "Download CompareChecksum");
  EXPECT_EQ(PackageRequests() - before, 3u);
  // The target's folders were made and stay, but no file is kept.
  EXPECT_THAT(test::TreeOf(Prepare()), ElementsAre("CVN", "CVN/Config"));
  EXPECT_EQ(installer_->_progressStatus.load(), Downloading);
  // Each transfer arrived whole, so progress is 100, yet the status stays Downloading because no
  // digest matched.
  EXPECT_EQ(installer_->_progress.load(), 100);
  EXPECT_EQ(test::LogMessages().size(), 2u);
}

TEST_F(DownloadTest, AnArchiveIsUnpackedReportedAndDeleted) {
  EXPECT_EQ(Download(*installer_, Archive(*archiveUrl_, *archiveBytes_)), 0);

  EXPECT_THAT(test::TreeOf(Prepare("/CVN")),
              ElementsAre("Service", "Service/Data", "Service/Data/data.bin", "silentinstall.sh"));
  // The temporary archive under Uncompression is deleted after unpacking.
  EXPECT_THAT(test::TreeOf(Uncompression()), IsEmpty());
  EXPECT_EQ(installer_->_progressStatus.load(), Unzipping);
  const auto log = test::LogMessages();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "Download");
  EXPECT_THAT(log[1], StartsWith("Downloading " + *archiveUrl_ + " to " + Uncompression() + "/{"));
  // The temporary archive's path is read from the log so the next lines can be checked against it.
  const std::string archive = log[1].substr(("Downloading " + *archiveUrl_ + " to ").size());
  // One for "/", 38 for a braced GUID (36 characters plus 2 braces), and 4 for ".zip".
  EXPECT_EQ(archive.size(), Uncompression().size() + 1 + 38 + 4);
  EXPECT_THAT(archive, ::testing::MatchesRegex(".*/\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                               "[0-9A-F]{4}-[0-9A-F]{12}\\}\\.zip"));
  EXPECT_EQ(log[2], "Downloaded zip file " + archive);
  EXPECT_EQ(log[3], "Unzipping file from " + archive + " to " + Prepare("/CVN"));
  EXPECT_EQ(log[4], "Upzipped file from " + archive + " to " + Prepare("/CVN"));
  // The two "Collect" lines may come in either order, hence the unordered match.
  EXPECT_THAT(std::vector<std::string>(log.begin() + 5, log.end()),
              ::testing::UnorderedElementsAre(
                  "Collect unziped file " + Prepare("/CVN/silentinstall.sh"),
                  "Collect unziped file " + Prepare("/CVN/Service/Data/data.bin")));
}

TEST_F(DownloadTest, AnArchiveThatIsNoZipIsRefusedAndDeleted) {
  // The random stored bytes match their digest but are no zip, so the check after download refuses
  // them.
  EXPECT_EQ(Download(*installer_, Archive(*storedUrl_, *storedBytes_)),
            static_cast<HRESULT>(0xA0810007u));

  EXPECT_EQ(installer_->_errorStep, "Download CheckZippedFile with srcFile");
  EXPECT_EQ(installer_->_progressStatus.load(), Unzipping);  // its digest did match
  EXPECT_THAT(test::TreeOf(Uncompression()), IsEmpty());
  // Only the target folder CVN was made before the refusal.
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
  // Port 1 on loopback, where a connection is expected to be refused.
  const std::string refusedUrl = "http://127.0.0.1:1/package.zip";
  // The last two cases expect an empty error step, unlike all the others.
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
    // Each case starts from an empty root and a fresh installer, so an earlier case's step and log
    // do not carry over.
    test::ClearTestRoot();
    installer_ = std::make_unique<test::TestInstaller>();

    DownloadRequest request = Stored(c.url, "/Config/Cfg.zip", *storedBytes_);
    // Unzip cases replace the request with an Archive, which targets /CVN through Uncompression.
    if (c.unzip) request = Archive(c.url, *storedBytes_);
    EXPECT_EQ(Download(*installer_, request), c.result);

    EXPECT_EQ(installer_->_errorStep, c.step);
    EXPECT_THAT(test::TreeOf(Prepare()), IsEmpty());
    EXPECT_THAT(test::TreeOf(Uncompression()), IsEmpty());
    EXPECT_EQ(test::LogMessages().size(), 2u);  // "Download" and "Downloading ..." alone
  }
}

TEST_F(DownloadTest, ABodyThatBreaksOffLeavesNothingBehind) {
  // The expected digest is that of the 1000 bytes Broken.zip holds, so only the cut-off can fail
  // the download.
  EXPECT_EQ(Download(*installer_,
                     Stored(*brokenUrl_, "/Config/Cfg.zip", storedBytes_->substr(0, kBrokenSize))),
            HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_CONNECTION_ERROR));

  EXPECT_EQ(installer_->_errorStep, "Download WinHttpReadData");
  EXPECT_EQ(installer_->_progress.load(), 1);  // 10 of 1000 bytes arrived
  // The folder made before the transfer remains, emptied of the partial file.
  EXPECT_TRUE(fs::is_directory(Prepare("/Config")));
  EXPECT_THAT(test::TreeOf(Prepare("/Config")), IsEmpty());
}

TEST_F(DownloadTest, ARedirectIsFollowed) {
  // The cloud answers with a Location relative to its server; following it yields the stored
  // package.
  EXPECT_EQ(Download(*installer_, Stored(*movedUrl_, "/Config/Cfg.zip", *storedBytes_)), 0);

  EXPECT_TRUE(FileHolds(Prepare("/Config/Cfg.zip"), *storedBytes_));
}

// The receive limit of a download is minutes; the transfer itself takes a shorter one here, from
// a stand-in that holds its answer back until it stops.
TEST_F(DownloadTest, AServerThatGoesSilentTimesOut) {
  // A separate cloud, so the ten-minute hold never stalls the shared one; that hold far exceeds
  // the 1000 ms limits below.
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
  // Without the Uncompression folder the temporary archive cannot be created, so the download
  // stops at CreateFileW before anything reaches Prepare.
  fs::remove(Uncompression());

  EXPECT_EQ(Download(*installer_, Archive(*archiveUrl_, *archiveBytes_)),
            static_cast<HRESULT>(0x80070003u));

  EXPECT_EQ(installer_->_errorStep, "Download CreateFileW");
  EXPECT_THAT(test::TreeOf(Prepare()), IsEmpty());
}

TEST_F(DownloadTest, AStoredPackageWhoseFolderCannotBeMadeIsReported) {
  // A regular file where the Prepare folder belongs, so the target's folders cannot be created
  // under it.
  test::WriteRootFile(fs::path(Prepare()).lexically_relative(test::TestRoot()), "a file");

  EXPECT_EQ(Download(*installer_, Stored(*storedUrl_, "/Config/Cfg.zip", *storedBytes_)),
            static_cast<HRESULT>(0x80070003u));

  EXPECT_EQ(installer_->_errorStep, "Download CreateDirectoryRecursively1");
}

// The stand-in serves packages over plain http; its service listener is the https peer here,
// scripted to answer with the package, with a certificate the test root trusts or does not.
TEST_F(DownloadTest, HttpsIsVerifiedAgainstTheMachinesCertificates) {
  StandInCloud tls{certificate_};
  // Only the country route is scripted, and it answers with the stored package's bytes.
  tls.Script(Route::kCountry, ScriptedResponse{200, *storedBytes_, "application/octet-stream"});
  ASSERT_TRUE(tls.Start());
  const std::string url = tls.Settings().countryCodeUrl;
  ASSERT_THAT(url, StartsWith("https://127.0.0.1:"));

  // The root's CA bundle does not yet hold this certificate, so verification fails at send time
  // and nothing is stored.
  EXPECT_EQ(Download(*installer_, Stored(url, "/Cfg.zip", *storedBytes_)),
            HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_SECURE_FAILURE));
  EXPECT_EQ(installer_->_errorStep, "Download WinHttpSendRequest");
  EXPECT_THAT(test::TreeOf(Prepare()), IsEmpty());

  // With the certificate in the root's bundle, the same URL now verifies and downloads.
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
  // The same https route now redirects to the shared cloud's plain http URL of this package. The
  // client must refuse while receiving the response.
  tls.SetFault(Route::kCountry, Fault::RedirectedTo(*storedUrl_));
  EXPECT_EQ(Download(*installer_, request),
            HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_REDIRECT_FAILED));
  EXPECT_EQ(installer_->_errorStep, "Download WinHttpReceiveResponse");
  EXPECT_THAT(test::TreeOf(Prepare("/Config")), IsEmpty());
  EXPECT_THAT(tls.UnexpectedRequests(), IsEmpty());
}

// A head announcing `length` bytes, then `body`.
std::string Answer200(std::uint64_t length, const std::string& body) {
  // For example, Answer200(10, "abc") announces 10 bytes but sends 3.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

TEST_F(DownloadTest, AnAnswerThatIsNoHttpIsAnInvalidResponseAndOnlyARedirectFailsAsOne) {
  // Each filler line is 44 bytes plus its number's digits, so 2000 lines make 94,890 bytes of
  // head.
  std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
  for (int line = 0; line < 2000; ++line)
    manyHeaders += "X-Filler-" + std::to_string(line) + ": 0123456789012345678901234567890\r\n";
  struct Case {
    const char* what;
    std::string answer;
    DWORD error;
  };
  // Every case fails while receiving the response. Only the ftp redirect is reported as a redirect
  // failure; the rest are invalid responses.
  const std::vector<Case> cases = {
      {"an HTTP/0.9 answer", "just bytes, no status line\n",
       platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"a status that is no number", "HTTP/1.1 2x0 OK\r\nContent-Length: 1\r\n\r\nx",
       platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"a four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 1\r\n\r\nx",
       platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"a header of one megabyte",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\nContent-Length: 1\r\n\r\nx",
       platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"a head of many small headers", manyHeaders + "Content-Length: 1\r\n\r\nx",
       platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"a redirect to a scheme that is not followed",
       "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/p.zip\r\nContent-Length: 0\r\n\r\n",
       platform::ERROR_WINHTTP_REDIRECT_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ClearTestRoot();
    installer_ = std::make_unique<test::TestInstaller>();
    // A fresh raw server per case answers with exactly c.answer.
    test::RawHttpServer server(test::Answering(c.answer));

    // The expected digest is of "x", the one-byte body, so only the head can make the download
    // fail.
    EXPECT_EQ(Download(*installer_, Stored(server.Url(), "/Config/Cfg.zip", "x")),
              HRESULT_FROM_WIN32(c.error));
    EXPECT_EQ(installer_->_errorStep, "Download WinHttpReceiveResponse");
    EXPECT_THAT(test::TreeOf(Prepare()), IsEmpty());
  }
}

TEST_F(DownloadTest, BytesPastTheContentLengthAreNotPartOfThePackage) {
  // The head announces 10 bytes and more follow. Only those 10 are stored, and their digest
  // matches "0123456789".
  test::RawHttpServer server(
      test::Answering(Answer200(10, "0123456789 and what follows is no package")));

  EXPECT_EQ(Download(*installer_, Stored(server.Url(), "/Cfg.zip", "0123456789")), 0);
  EXPECT_TRUE(FileHolds(Prepare("/Cfg.zip"), "0123456789"));
}

// The case the checksum retries exist for: bytes damaged on the way, whole the next time.
TEST_F(DownloadTest, AMismatchFollowedByAMatchKeepsThePackage) {
  const std::string package = RandomBytes(4000);
  std::string damaged = package;
  // XOR with 0x20 changes one bit of byte 1234, so the damaged copy's digest mismatches.
  damaged[1234] ^= 0x20;
  test::RawAnswer answer = test::Answering(Answer200(package.size(), package));
  // The damaged copy is given to answer first; the later connection receives the whole package.
  answer.firstAnswers = {Answer200(damaged.size(), damaged)};
  test::RawHttpServer server(answer);

  EXPECT_EQ(Download(*installer_, Stored(server.Url(), "/Config/Cfg.zip", package)), 0);
  // Two connections: one mismatch, then one match, and no third transfer.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(FileHolds(Prepare("/Config/Cfg.zip"), package));
  EXPECT_EQ(installer_->_errorStep, "Download CompareChecksum");  // the first transfer's
}

TEST_F(DownloadTest, ALengthPastTheFreeSpaceIsRefusedBeforeWriting) {
  // Fifty terabytes: more than any disk this runs on has free.
  test::RawHttpServer server(test::Answering(Answer200(50'000'000'000'000ull, "")));

  // The 50-terabyte head is refused at CheckContentLength for both the stored and the archive
  // request, before any file is made. The installer is shared across both iterations.
  for (bool unzip : {false, true}) {
    SCOPED_TRACE(unzip ? "archive" : "stored");
    DownloadRequest request = Stored(server.Url(), "/Config/Cfg.zip", "");
    if (unzip) request = Archive(server.Url(), "");
    EXPECT_EQ(Download(*installer_, request), HRESULT_FROM_WIN32(platform::ERROR_DISK_FULL));
    EXPECT_EQ(installer_->_errorStep, "Download CheckContentLength");
    EXPECT_THAT(test::TreeOf(Uncompression()), IsEmpty());
    EXPECT_THAT(test::TreeOf(Prepare("/Config")), IsEmpty());
  }
}

TEST_F(DownloadTest, ADiskThatFillsDuringTheTransferLeavesNoPartialFile) {
  // A 1 MiB file system mounted at Prepare; the test is skipped where one cannot be mounted.
  test::SmallDisk disk(Prepare(), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a small file system cannot be mounted here";
  const std::string package = RandomBytes(800 << 10);
  test::RawAnswer answer = test::Answering(Answer200(package.size(), package));
  // 800 KiB at 32 KiB every 20 ms is 25 drips, about half a second, which leaves the filler time
  // to act.
  answer.dripBytes = 32 << 10;
  answer.dripEvery = std::chrono::milliseconds(20);
  test::RawHttpServer server(answer);
  // Once the package's file is there, something else takes most of the disk.
  std::thread filler([&] {
    // Waits up to 1000 × 2 ms = 2 s for the first entry under Prepare, which is the package's own
    // file, since its target /Cfg.zip sits directly there.
    for (int wait = 0; wait < 1000 && test::TreeOf(Prepare()).empty(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // 600 KiB of filler plus 800 KiB of package exceeds 1 MiB, so a later write of the package
    // fails.
    std::ofstream(Prepare("/filler"), std::ios::binary) << std::string(600 << 10, 'f');
  });

  const HRESULT result = Download(*installer_, Stored(server.Url(), "/Cfg.zip", package));
  // Joined before the checks, so the filler file is complete on disk.
  filler.join();

  EXPECT_EQ(result, HRESULT_FROM_WIN32(platform::ERROR_DISK_FULL));
  EXPECT_EQ(installer_->_errorStep, "Download WriteFile");
  // Only the filler remains; the partial package was removed.
  EXPECT_THAT(test::TreeOf(Prepare()), ElementsAre("filler"));
}

// A transfer that keeps going, too slowly to end in any sound time: its deadline, from its length
// and the slowest sound rate, ends it long before its bytes would have arrived.
TEST_F(DownloadTest, ATransferTooSlowForItsLengthEndsAtItsDeadline) {
  // Announces 1,000,000 bytes but sends only 400.
  test::RawAnswer answer = test::Answering(Answer200(1'000'000, std::string(400, 'x')));
  answer.dripBytes = 10;
  answer.dripEvery = std::chrono::milliseconds(100);  // 100 bytes a second: 4 s for what is sent
  test::RawHttpServer server(answer);
  class Ignore : public HttpResponseHandler {
    HRESULT OnResponse(long, std::optional<std::uint64_t>) override { return platform::S_OK; }
    HRESULT OnBody(const std::uint8_t*, std::size_t) override { return platform::S_OK; }
  } handler;
  HttpTimeouts timeouts;
  timeouts.minimumBytesPerSecond = 1'000'000;  // one second for the length...
  timeouts.deadlineGraceMs = 500;              // ...and half a second besides
  HttpStage stage = HttpStage::kHandler;

  // The deadline is 1,000,000 / 1,000,000 = 1 s plus 0.5 s of grace, so 1.5 s. At 100 bytes a
  // second, about 150 of the 400 bytes have arrived by then.
  EXPECT_EQ(HttpGet(server.Url(), "LUP/1.0", timeouts, handler, &stage),
            HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_TIMEOUT));
  // The head arrived in time, so the stop is while reading data.
  EXPECT_EQ(stage, HttpStage::kReadData);
}

TEST_F(DownloadTest, ArchivesAnInterruptedRunLeftAreRemovedAtTheNextDownload) {
  // Names in the braced-GUID .zip form that Download gives its temporary archives.
  const std::string old = Uncompression() + "/{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}.zip";
  const std::string recent = Uncompression() + "/{1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}.zip";
  const std::string other = Uncompression() + "/notes.zip";
  for (const std::string& path : {old, recent, other}) {
    test::WriteRootFile(fs::path(path).lexically_relative(test::TestRoot()), "left");
  }
  // old and other are backdated an hour, while recent keeps the current time.
  const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(old, anHourAgo);
  fs::last_write_time(other, anHourAgo);

  EXPECT_EQ(Download(*installer_, Archive(*archiveUrl_, *archiveBytes_)), 0);

  // A fresh one may belong to a download still running elsewhere; other names are not ours.
  EXPECT_THAT(test::TreeOf(Uncompression()),
              ::testing::UnorderedElementsAre(fs::path(recent).filename().string(), "notes.zip"));
}

}  // namespace
}  // namespace corvane
