// links: corvane_cloud_stand_in corvane_cloud
// The stand-in cloud against a hostile client: heads and bodies over their caps, connections
// that idle or drip, crowds of idle connections, and a record that never grows past its window.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_cloud.h"
#include "support/stand_in_cloud_test.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using standin::Route;
using standin::StandInCloud;
using standin::StandInLimits;

int PortOf(const std::string& baseUrl) { return std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1)); }

// A plain TCP connection to 127.0.0.1.
class RawConnection {
 public:
  explicit RawConnection(int port) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(_fd); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return _connected; }
  // False once the peer no longer takes bytes.
  bool Send(const std::string& bytes) {
    return ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything the peer sends until it closes (or `wait` passes without a byte).
  std::string ReceiveUntilClosed(std::chrono::milliseconds wait = 10s) {
    std::string received;
    char buffer[4096];
    for (;;) {
      pollfd entry{_fd, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return received + "(open)";
      const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
      if (n <= 0) return received;
      received.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int _fd;
  bool _connected = false;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class CloudStandInLimitsTest : public test::RootTest {
 protected:
  static void SetUpTestSuite() {
    test::BypassProxies();
    certificate_ = test::TrustedStandInCertificate();
    ASSERT_NE(certificate_, nullptr);
  }

  std::unique_ptr<StandInCloud> Started(StandInLimits limits = {}) {
    auto cloud = std::make_unique<StandInCloud>(certificate_, limits);
    EXPECT_TRUE(cloud->Start());
    return cloud;
  }

  static std::shared_ptr<const standin::StandInCertificate> certificate_;
};

std::shared_ptr<const standin::StandInCertificate> CloudStandInLimitsTest::certificate_;

TEST_F(CloudStandInLimitsTest, OversizedHeadsAndBodiesAreRefusedBeforeTheyAreRead) {
  StandInLimits limits;
  limits.server.maxHeaderBytes = 8 * 1024;
  limits.server.maxBodyBytes = 4 * 1024;
  const auto cloud = Started(limits);
  const std::string head = "POST /dl.velmora.test/1/x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string manyHeaders;
  for (int i = 0; manyHeaders.size() <= limits.server.maxHeaderBytes; ++i)
    manyHeaders += "X-Pad-" + std::to_string(i) + ": some value\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"many small headers", head + manyHeaders + "\r\n", "HTTP/1.1 431"},
      {"one header line without end", head + "X-Long: " + std::string(64 * 1024, 'a'),
       "HTTP/1.1 431"},
      {"a terabyte declared", head + "Content-Length: 1000000000000\r\n\r\n", "HTTP/1.1 413"},
      {"a length past 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413"},
      {"a chunked body over the cap",
       head + "Transfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(0x2000, 'b') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"a body within the cap", head + "Content-Length: 4\r\n\r\nabcd", "HTTP/1.1 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(PortOf(cloud->PackagesBaseUrl()));
    ASSERT_TRUE(connection.connected());
    connection.Send(c.request);
    EXPECT_EQ(StatusLine(connection.ReceiveUntilClosed()).substr(0, 12), c.status);
  }
  const auto unexpected = cloud->UnexpectedRequests();
  EXPECT_EQ(std::count_if(unexpected.begin(), unexpected.end(),
                          [](const std::string& line) {
                            return line.starts_with("headers over the limit, refused with 431");
                          }),
            2);
  EXPECT_EQ(std::count_if(unexpected.begin(), unexpected.end(),
                          [](const std::string& line) {
                            return line.starts_with("body over the limit, refused with 413");
                          }),
            3);
}

TEST_F(CloudStandInLimitsTest, AnEndlessHeadIsCutOffAtTheCap) {
  const auto cloud = Started();
  RawConnection connection(PortOf(cloud->PackagesBaseUrl()));
  ASSERT_TRUE(connection.connected());
  connection.Send("GET / HTTP/1.1\r\n");
  const std::string line = "X-Flood: " + std::string(100, 'f') + "\r\n";
  std::string block;
  while (block.size() < 64 * 1024) block += line;
  // A server that buffers every header would take all of it.
  std::size_t sent = 0;
  while (sent < 256u * 1024 * 1024 && connection.Send(block)) sent += block.size();
  EXPECT_LT(sent, 256u * 1024 * 1024);
}

TEST_F(CloudStandInLimitsTest, OverTheTlsListenerTooAHeadOverTheCapGets431) {
  StandInLimits limits;
  limits.server.maxHeaderBytes = 4 * 1024;
  const auto cloud = Started(limits);
  httplib::SSLClient client("127.0.0.1", PortOf(cloud->ServicesBaseUrl()));
  client.enable_server_certificate_verification(false);
  httplib::Headers headers;
  for (int i = 0; i < 300; ++i) headers.emplace("X-Pad-" + std::to_string(i), "some value");
  const auto result = client.Get("/api/V1/Config/GetCountryCode", headers);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 431) << result->body;
  // An ordinary head passes the cap (and goes on to the contract's checks).
  const auto fine = client.Get("/api/V1/Config/GetCountryCode");
  ASSERT_TRUE(fine);
  EXPECT_NE(fine->status, 431);
}

TEST_F(CloudStandInLimitsTest, ConnectionsThatIdleOrDripAreClosed) {
  StandInLimits limits;
  limits.server.idleTimeout = 300ms;
  limits.server.requestDeadline = 1s;
  const auto cloud = Started(limits);
  struct Case {
    const char* name;
    std::string prefix;  // sent at once
    bool drip;           // then a header byte every 100 ms, forever
  };
  const Case cases[] = {
      {"silent after connecting", "", false},
      {"silent within the head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
      {"dripping the head", "GET / HTTP/1.1\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(PortOf(cloud->PackagesBaseUrl()));
    ASSERT_TRUE(connection.connected());
    connection.Send(c.prefix);
    bool open = true;
    // Well past the deadline; a server without one would keep the connection for good.
    for (int i = 0; i < 50 && open; ++i) {
      if (c.drip && !connection.Send("X")) open = false;
      if (connection.ReceiveUntilClosed(100ms) != "(open)") open = false;
    }
    EXPECT_FALSE(open);
  }
}

// Idle connections do not take the workers a real request needs: it is answered while they
// are all still open.
TEST_F(CloudStandInLimitsTest, ARealRequestIsAnsweredWhileManyConnectionsIdle) {
  StandInLimits limits;
  limits.server.idleTimeout = 20s;  // none of the idle ones is closed during the test
  const auto cloud = Started(limits);
  std::vector<std::unique_ptr<RawConnection>> idle;
  // More than the eight workers a fixed pool of the server library has.
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<RawConnection>(PortOf(cloud->PackagesBaseUrl())));
    ASSERT_TRUE(idle.back()->connected());
  }
  httplib::Client client(cloud->PackagesBaseUrl());
  // Shorter than the time an idle connection may hold a worker.
  client.set_read_timeout(3s);
  const auto result = client.Get("/dl.velmora.test/101/none.zip");
  ASSERT_TRUE(result) << "no answer while idle connections were open";
  EXPECT_EQ(result->status, 404);
  idle.clear();
}

TEST_F(CloudStandInLimitsTest, OnlyTheLatestRequestsAreKept) {
  StandInLimits limits;
  limits.recordedRequests = 3;
  const auto cloud = Started(limits);
  httplib::Client client(cloud->PackagesBaseUrl());
  for (int i = 1; i <= 5; ++i) client.Get(("/missing/" + std::to_string(i)).c_str());
  const auto requests = cloud->Requests(Route::kPackageFile);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests.front().target, "/missing/3");
  EXPECT_EQ(requests.back().target, "/missing/5");
  const auto unexpected = cloud->UnexpectedRequests();
  ASSERT_EQ(unexpected.size(), 3u);
  EXPECT_EQ(unexpected.back(), "no such package file: GET /missing/5");
}

}  // namespace
}  // namespace corvane
