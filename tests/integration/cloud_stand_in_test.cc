// links: corvane_cloud_stand_in corvane_cloud corvane_installer
// The stand-in cloud's own promises, seen through plain HTTP on 127.0.0.1: package files served
// from memory or streamed from disk, the misbehaviours a test can order (chunked, zero length,
// cut off, redirect, delay, scripted status), and requests recorded byte for byte.
#include <cpprest/http_client.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "cloud/cloud_variables.h"
#include "installer/service_installer.h"
#include "package_source.h"
#include "stand_in_cloud.h"
#include "support/stand_in_cloud_test.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using standin::Fault;
using standin::FileTransfer;
using standin::Route;
using standin::ScriptedResponse;
using standin::StandInCertificate;
using standin::StandInCloud;
using standin::StandInPackage;
using test::RandomBytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A package whose bytes Publish gives it.
StandInPackage Package(const std::string& fileName, Fault fault = {}) {
  // Model, category and version are fixed because these tests reach packages only by id and file
  // name.
  StandInPackage package = test::Package("M", "13", "1.0", fileName, "");
  package.fault = std::move(fault);
  return package;
}

// A header of a response, "(none)" when it has none.
std::string Header(const httplib::Result& result, const char* name) {
  // No result at all is reported apart from a response that merely lacks the header.
  if (!result) return "(no answer)";
  return result->has_header(name) ? result->get_header_value(name) : "(none)";
}

// Fixture that gives every published package the same suite-wide random bytes, so any served body
// can be compared with them.
class CloudStandInTest : public test::StandInCloudTest {
 protected:
  static void SetUpTestSuite() {
    StandInCloudTest::SetUpTestSuite();
    // Created once per suite and kept behind a raw pointer that TearDownTestSuite deletes.
    bytes_ = new std::string(RandomBytes(600 * 1024));  // several slices of a streamed answer
  }
  static void TearDownTestSuite() { delete bytes_; }

  // Publishes `package` holding the test's bytes, in memory or in a file of the root.
  std::int32_t Publish(StandInPackage package, bool fromDisk) {
    if (fromDisk) {
      package.filePath = test::WriteRootFile("/packages/" + package.fileName, *bytes_);
    } else {
      package.contents = *bytes_;
    }
    return cloud_.AddPackage(std::move(package));
  }

  // A GET of the package file `id`, redirects not followed.
  httplib::Result Get(std::int32_t id) {
    const std::string url = cloud_.PackageUrl(id);
    httplib::Client client(cloud_.PackagesBaseUrl());
    // PackageUrl is a full URL; cutting off the base leaves the path httplib's client wants, and
    // that client follows no redirect unless told to.
    return client.Get(url.substr(cloud_.PackagesBaseUrl().size()).c_str());
  }

  static inline std::string* bytes_ = nullptr;
};

TEST_F(CloudStandInTest, PackageFilesGoOutAsTheirFaultSaysFromMemoryAndFromDisk) {
  struct Case {
    const char* name;
    Fault fault;
    const char* contentLength;  // nullptr: the size of the bytes
    const char* transferEncoding;
    bool withBytes;
  };
  // Zero length announces Content-Length 0 and sends no bytes; chunked sends no Content-Length at
  // all.
  const Case cases[] = {
      {"no fault", {}, nullptr, "(none)", true},
      {"chunked", Fault::SentAs(FileTransfer::kChunked), "(none)", "chunked", true},
      {"zero length", Fault::SentAs(FileTransfer::kZeroLength), "0", "(none)", false},
  };
  // Every case runs once from memory and once from disk.
  for (const bool fromDisk : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fromDisk ? ", from disk" : ", from memory"));
      const std::int32_t id = Publish(Package(std::string(c.name) + ".zip", c.fault), fromDisk);
      ASSERT_GT(id, 0);

      const httplib::Result result = Get(id);

      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(Header(result, "Content-Length"),
                c.contentLength ? c.contentLength : std::to_string(bytes_->size()));
      EXPECT_EQ(Header(result, "Transfer-Encoding"), c.transferEncoding);
      // EXPECT_TRUE on the comparison keeps a failure from printing 600 KiB of bytes.
      EXPECT_TRUE(result->body == (c.withBytes ? *bytes_ : ""));
    }
  }
  EXPECT_THAT(cloud_.UnexpectedRequests(), IsEmpty());
}

// The length stays announced (or the chunks unterminated) and the connection drops after the
// very byte the cut names, within a slice or across slices; a cut at the end changes nothing.
TEST_F(CloudStandInTest, ACutOffFileDropsTheConnectionAfterTheBytesItNames) {
  struct Case {
    const char* name;
    bool fromDisk;
    bool chunked;
    std::uint64_t cutAfter;
    const char* contentLength;  // nullptr: the size of the bytes
    bool complete;
  };
  const std::uint64_t size = bytes_->size();
  const Case cases[] = {
      {"within the second slice, from memory", false, false, 300 * 1024 + 7, nullptr, false},
      {"within the second slice, from disk", true, false, 300 * 1024 + 7, nullptr, false},
      {"before the first byte", false, false, 0, nullptr, false},
      {"chunked, from disk", true, true, 10, "(none)", false},
      {"at the end", true, false, size, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault fault = Fault::CutOffAfter(c.cutAfter);
    if (c.chunked) fault.transfer = FileTransfer::kChunked;
    const std::int32_t id =
        Publish(Package("cut " + std::string(c.name) + ".zip", fault), c.fromDisk);
    ASSERT_GT(id, 0);
    httplib::Client client(cloud_.PackagesBaseUrl());
    std::string contentLength = "(no answer)";
    std::string body;

    // The handlers keep the headers and every byte that arrives, so the partial body can be
    // checked even when the result reports failure.
    const httplib::Result result = client.Get(
        cloud_.PackageUrl(id).substr(cloud_.PackagesBaseUrl().size()),
        [&](const httplib::Response& response) {
          contentLength = response.has_header("Content-Length")
                              ? response.get_header_value("Content-Length")
                              : "(none)";
          return true;
        },
        [&](const char* data, std::size_t length) {
          body.append(data, length);
          return true;
        });

    // The result is false whenever the cut falls short of the end, since the connection drops
    // before the announced length or the final chunk.
    EXPECT_EQ(static_cast<bool>(result), c.complete);
    EXPECT_EQ(contentLength, c.contentLength ? c.contentLength : std::to_string(size));
    // Exactly cutAfter bytes arrive, for example 307207 in the second-slice cases and none for a
    // cut at 0.
    EXPECT_EQ(body.size(), c.cutAfter);
    EXPECT_TRUE(body == bytes_->substr(0, c.cutAfter));
  }
  EXPECT_THAT(cloud_.UnexpectedRequests(), IsEmpty());
}

TEST_F(CloudStandInTest, ARedirectPointsAtWhereItWasToldAndCarriesNoBytes) {
  const std::int32_t target = Publish(Package("target.zip"), false);
  // The redirect points at the other package's full URL.
  const std::int32_t moved =
      Publish(Package("moved.zip", Fault::RedirectedTo(cloud_.PackageUrl(target))), false);

  const httplib::Result result = Get(moved);

  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(Header(result, "Location"), cloud_.PackageUrl(target));
  EXPECT_EQ(result->body, "");
  // The record keeps the 302 that was sent.
  EXPECT_EQ(cloud_.Requests(Route::kPackageFile).back().status, 302);
}

TEST_F(CloudStandInTest, TheRoutesFaultAndScriptReachEveryFileWithoutAFaultOfItsOwn) {
  const std::int32_t plain = Publish(Package("plain.zip"), false);
  const std::int32_t chunked =
      Publish(Package("own.zip", Fault::SentAs(FileTransfer::kChunked)), true);
  // The route-wide fault reaches plain.zip, while own.zip keeps its own chunked fault.
  cloud_.SetFault(Route::kPackageFile, Fault::SentAs(FileTransfer::kZeroLength));

  EXPECT_EQ(Header(Get(plain), "Content-Length"), "0");
  EXPECT_EQ(Header(Get(chunked), "Transfer-Encoding"), "chunked");

  cloud_.SetFault(Route::kPackageFile, {});
  // With the route's fault cleared, a scripted answer replaces the file outright.
  cloud_.Script(Route::kPackageFile, ScriptedResponse{503, "busy", "text/plain"});
  const httplib::Result scripted = Get(plain);
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 503);
  EXPECT_EQ(scripted->body, "busy");
}

TEST_F(CloudStandInTest, AFileFromDiskIsHashedByTheStandInAndReadAtEachRequest) {
  // A clean root, fresh settings and a new installer, so the token and details requests run
  // against this test's cloud.
  test::ClearTestRoot();
  InitializeCloud(cloud_.Settings());
  ServiceInstaller installer;
  const std::int32_t id = Publish(Package("disk.zip"), true);
  StandInPackage missing = Package("missing.zip");
  missing.filePath = test::TestRoot() + "/no such file.zip";

  installer.GetLimitedTimeToken().wait();
  installer.GetDownloadPath(std::to_string(id)).wait();

  EXPECT_EQ(g_Checksum, standin::Md5Hex(*bytes_));
  // A path with no file makes AddPackage refuse the package.
  EXPECT_EQ(cloud_.AddPackage(std::move(missing)), -1);
  std::filesystem::remove(test::TestRoot() + "/packages/disk.zip");
  // Removing the file after publishing gives 500 on the next GET, so the file is opened again at
  // each request.
  EXPECT_EQ(Get(id)->status, 500);
}

TEST_F(CloudStandInTest, ADelayHoldsTheAnswerBackUntilAStopCutsItShort) {
  constexpr std::chrono::milliseconds kDelay{200};
  const std::int32_t id = Publish(Package("slow.zip"), false);
  cloud_.SetFault(Route::kPackageFile, Fault::Delayed(kDelay));
  auto start = std::chrono::steady_clock::now();
  const httplib::Result delayed = Get(id);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
  ASSERT_TRUE(delayed);
  EXPECT_TRUE(delayed->body == *bytes_);

  cloud_.SetFault(Route::kPackageFile, Fault::Delayed(std::chrono::minutes(10)));
  auto pending = std::async(std::launch::async, [&] { return Get(id); });
  // The request is recorded once it arrives, so waiting for the second entry means the ten-minute
  // delay has begun.
  while (cloud_.Requests(Route::kPackageFile).size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  start = std::chrono::steady_clock::now();
  // Stop must cut the pending delay short; ten seconds is far below the delay it ordered.
  cloud_.Stop();
  pending.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The body is kept as it came, bytes the form does not allow included; a body the server
// library would have decoded first is refused unread.
TEST_F(CloudStandInTest, RequestBodiesAreRecordedByteForByte) {
  ExpectContractBreaches();  // the encoded body is one, and the test checks its verdict
  // Six bytes of prefix, four raw bytes (NUL, CR, LF and 0xFF) and 36 filler bytes, 46 in all.
  const std::string body = "Token=" + std::string("\0\r\n\xff", 4) + std::string(36, 'k');
  web::http::client::http_client client{web::uri(cloud_.Settings().tokenServiceUrl)};
  web::http::http_request post(web::http::methods::POST);
  post.headers().add("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  // A byte-vector body keeps the embedded NUL, which a C string would end at.
  post.set_body(std::vector<unsigned char>(body.begin(), body.end()));
  EXPECT_EQ(client.request(post).get().status_code(), 401);

  web::http::http_request encoded(web::http::methods::POST);
  encoded.headers().add("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  encoded.headers().add("Content-Encoding", "gzip");
  encoded.set_body(std::vector<unsigned char>(body.begin(), body.end()));
  EXPECT_EQ(client.request(encoded).get().status_code(), 415);

  const auto requests = cloud_.Requests(Route::kToken);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, body);
  // The refused body was never read, so the record holds it empty.
  EXPECT_EQ(requests[1].body, "");
  EXPECT_THAT(cloud_.UnexpectedRequests(),
              ElementsAre("a Content-Encoding, body not read: POST /developer/api-token-auth/"));
}

}  // namespace
}  // namespace corvane
