// links: corvane_download corvane_cloud_stand_in
// Download against responses the stand-in cloud does not give: no Content-Length, a body that
// breaks off, redirects (followed, but never from https down to http), and a server that goes
// silent. A small loopback server of the test's own plays them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "download/download.h"
#include "download/http_get.h"
#include "integration/test_zip.h"
#include "stand_in_certificate.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::HRESULT_FROM_WIN32;

// The bytes every route serves. Stored expects their MD5, so a download that receives them whole
// passes the digest check.
constexpr const char* kPackage = "package bytes of a configuration archive";

// Computes the 16-byte MD5 of bytes in one EVP_Digest call. The length written to size is 16 for
// MD5, which matches the array.
std::array<std::uint8_t, 16> Md5Of(const std::string& bytes) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

// A loopback server on an ephemeral port, stopped when the object goes.
class LoopbackServer {
 public:
  // Takes ownership of any httplib::Server. The same wrapper therefore runs the plain server of
  // the fixture and the SSLServer of the redirect test.
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server) : _server(std::move(server)) {}
  // stop() makes listen_after_bind return so the join can finish. A handler still blocked in
  // /silent.zip must be released first, and TearDown does that before the fixture's members are
  // destroyed.
  ~LoopbackServer() {
    _server->stop();
    if (_thread.joinable()) _thread.join();
  }

  // Routes are registered through this reference before Start, while the server is not yet
  // listening.
  httplib::Server& routes() { return *_server; }

  // Starts listening; the base URL, "" on failure.
  std::string Start(const char* scheme) {
    // Binding to any port lets the OS choose a free one and returns it before listening starts. A
    // result of zero or less means no port could be bound.
    const int port = _server->bind_to_any_port("127.0.0.1");
    if (port <= 0) return "";
    // listen_after_bind blocks until stop(), so it runs on the owned thread. Start then polls
    // is_running every millisecond, so a request sent right after Start does not race the
    // listener.
    _thread = std::thread([this] { _server->listen_after_bind(); });
    while (!_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }

 private:
  std::unique_ptr<httplib::Server> _server;
  std::thread _thread;
};

// Each test gets a fresh root, a fresh installer and its own loopback server with five routes.
class DownloadOddResponsesTest : public testing::RootTest {
 protected:
  static void SetUpTestSuite() {
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }

  void SetUp() override {
    RootTest::SetUp();
    installer_ = std::make_unique<ServiceInstaller>();
    auto& routes = server_.routes();
    // set_content sends the whole package at once, so the answer carries a Content-Length equal to
    // the package's length.
    routes.Get("/package.zip", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kPackage, "application/octet-stream");
    });
    routes.Get("/chunked.zip", [](const httplib::Request&, httplib::Response& response) {
      // A chunked provider sends no Content-Length. The whole package goes out as one chunk, and
      // done() ends the stream.
      response.set_chunked_content_provider("application/octet-stream",
                                            [](std::size_t, httplib::DataSink& sink) {
                                              sink.write(kPackage, std::strlen(kPackage));
                                              sink.done();
                                              return true;
                                            });
    });
    routes.Get("/broken.zip", [](const httplib::Request&, httplib::Response& response) {
      // Announces 1000 bytes in Content-Length but writes only the first 10. Returning false makes
      // the server abort the connection mid-body.
      response.set_content_provider(1000, "application/octet-stream",
                                    [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write(kPackage, 10);
                                      return false;  // the connection drops here
                                    });
    });
    routes.Get("/moved.zip", [](const httplib::Request&, httplib::Response& response) {
      // The Location is the relative path /package.zip on this same server.
      response.set_redirect("/package.zip");
    });
    // Blocks until released_ is set, so no response head is ever sent. The lambda captures this,
    // and released_ outlives the server thread because server_ is declared after it and so is
    // destroyed first.
    routes.Get("/silent.zip", [this](const httplib::Request&, httplib::Response&) {
      while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // Routes are all registered before Start. The ASSERT ends the test when no port could be
    // bound.
    baseUrl_ = server_.Start("http");
    ASSERT_FALSE(baseUrl_.empty());
  }

  // Releases a handler stuck in /silent.zip so the server's destructor can stop and join its
  // thread.
  void TearDown() override { released_ = true; }

  DownloadRequest Stored(const std::string& path) const {
    // The request names the download root, the target /Config/Cfg.zip, the URL built from path,
    // false for not unpacking, and kPackage's digest. Stored("") gives the bare base URL, which
    // callers then replace.
    return {g_DownloadRoot, "/Config/Cfg.zip", baseUrl_ + path, false, Md5Of(kPackage)};
  }
  static std::string Prepare() { return g_DownloadRoot + "/Prepare"; }
  // True for a missing folder, or for one whose recursive iterator starts at end, meaning it has
  // no entries at all.
  static bool NothingBelow(const std::string& folder) {
    return !fs::exists(folder) ||
           fs::recursive_directory_iterator(folder) == fs::recursive_directory_iterator();
  }

  std::atomic<bool> released_{false};
  LoopbackServer server_{std::make_unique<httplib::Server>()};
  std::string baseUrl_;
  std::unique_ptr<ServiceInstaller> installer_;
};

TEST_F(DownloadOddResponsesTest, ABodyWithoutContentLengthIsRefused) {
  EXPECT_EQ(Download(*installer_, Stored("/chunked.zip")),
            HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_HEADER_NOT_FOUND));

  EXPECT_EQ(installer_->_errorStep, "Download WinHttpQueryHeaders with CONTENT_LENGTH");
  // A refused chunked body must not leave even folders under Prepare.
  EXPECT_TRUE(NothingBelow(Prepare()));
}

TEST_F(DownloadOddResponsesTest, ABodyThatBreaksOffLeavesNothingBehind) {
  EXPECT_EQ(Download(*installer_, Stored("/broken.zip")),
            HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_CONNECTION_ERROR));

  EXPECT_EQ(installer_->_errorStep, "Download WinHttpReadData");
  // Progress is a percentage of the announced length: 10 * 100 / 1000 = 1.
  EXPECT_EQ(installer_->_progress.load(), 1);  // 10 of 1000 bytes arrived
  // The target's folder is made before the transfer and stays; only the partial file is removed.
  EXPECT_TRUE(fs::is_directory(Prepare() + "/Config"));
  EXPECT_TRUE(NothingBelow(Prepare() + "/Config"));
}

TEST_F(DownloadOddResponsesTest, ARedirectIsFollowed) {
  // A result of 0 means the client followed the relative Location and stored the bytes of
  // /package.zip.
  EXPECT_EQ(Download(*installer_, Stored("/moved.zip")), 0);

  EXPECT_EQ(testing::ReadWholeFile(Prepare() + "/Config/Cfg.zip"), kPackage);
}

TEST_F(DownloadOddResponsesTest, ARedirectFromHttpsDownToHttpIsRefused) {
  const auto certificate = standin::StandInCertificate::Create();
  ASSERT_NE(certificate, nullptr);
  testing::WriteRootFile("/etc/ssl/certs/ca-certificates.crt", certificate->pem());
  LoopbackServer tls(
      std::make_unique<httplib::SSLServer>(certificate->certificate(), certificate->key()));
  // An absolute http URL, so the https server's redirect changes the scheme downward.
  const std::string plainUrl = baseUrl_ + "/package.zip";
  tls.routes().Get("/package.zip", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kPackage, "application/octet-stream");
  });
  tls.routes().Get("/down.zip", [plainUrl](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plainUrl);
  });
  const std::string tlsUrl = tls.Start("https");
  ASSERT_FALSE(tlsUrl.empty());
  DownloadRequest request = Stored("");

  request.url = tlsUrl + "/package.zip";
  // A direct https download succeeds first, showing that the failure below comes from the redirect
  // alone.
  EXPECT_EQ(Download(*installer_, request), 0);

  // Removing the stored file lets the check below show that the refused download wrote nothing.
  fs::remove(Prepare() + "/Config/Cfg.zip");
  request.url = tlsUrl + "/down.zip";
  EXPECT_EQ(Download(*installer_, request),
            HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_REDIRECT_FAILED));
  EXPECT_EQ(installer_->_errorStep, "Download WinHttpReceiveResponse");
  EXPECT_TRUE(NothingBelow(Prepare() + "/Config"));
}

// The receive limit of a download is minutes; the transfer itself takes a shorter one here.
TEST_F(DownloadOddResponsesTest, AServerThatGoesSilentTimesOut) {
  class Ignore : public HttpResponseHandler {
    // Accepts every callback; the test observes only the result and the stage.
    HRESULT OnResponse(long, std::optional<std::uint64_t>) override { return platform::S_OK; }
    HRESULT OnBody(const std::uint8_t*, std::size_t) override { return platform::S_OK; }
  } handler;
  // Starting at kHandler makes the expectation below prove that HttpGet wrote the stage where it
  // stopped.
  HttpStage stage = HttpStage::kHandler;

  // The silent route never sends a head, so HttpGet ends at its 1000 ms limits while waiting for
  // the response.
  const HRESULT result =
      HttpGet(baseUrl_ + "/silent.zip", "LUP/1.0", HttpTimeouts{1000, 1000}, handler, &stage);

  EXPECT_EQ(result, HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_TIMEOUT));
  EXPECT_EQ(stage, HttpStage::kReceiveResponse);
}

}  // namespace
}  // namespace corvane
