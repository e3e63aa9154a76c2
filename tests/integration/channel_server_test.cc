// links: corvane_channel
// The command server over real loopback sockets with the client library: handshake, key
// exchange, framing, dispatch, progress, and the server's own robustness (silent clients,
// oversized announcements, teardown, a taken port).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "channel/channel_client.h"
#include "channel/local_command_server.h"
#include "platform/socket.h"
#include "support/channel_fixtures.h"

namespace corvane {
namespace {

using test::Request;
using test::ScriptedInstaller;
using VelmoraValueSet::AEFValueSet;

// Error code expected in the reply when the service name is not one of the table's, including a
// name that differs only in letter case.
constexpr std::int64_t kNotImpl = -2147467263;

// Each test starts its own server on a port the system picks. The server owns the
// ScriptedInstaller, and installer_ points at it only while server_ lives.
class ChannelServerTest : public ::testing::Test {
 protected:
  // Only a progress interval left at exactly 500 ms is cut to 5 ms, so progress tests run fast
  // while a test can still set its own. The installer pointer is taken before ownership moves into
  // the server. A failing ASSERT only returns from this helper, so the caller goes on with port_
  // at 0.
  void StartServer(LocalCommandServerOptions options = {}) {
    options.port = options.port ? options.port : 0;
    if (options.progressInterval == std::chrono::milliseconds(500)) {
      options.progressInterval = std::chrono::milliseconds(5);
    }
    auto installer = std::make_unique<ScriptedInstaller>();
    installer_ = installer.get();
    server_ = std::make_unique<LocalCommandServer>(options, std::move(installer), host_);
    ASSERT_EQ(server_->Start(), 0);
    port_ = server_->WaitUntilListening(std::chrono::seconds(5));
    ASSERT_NE(port_, 0);
  }
  void SetUp() override { options_.port = 0; }

  // Open admits the client in the chosen mode. EXPECT rather than ASSERT lets the helper return
  // the client even on failure, with lastError in the message.
  std::unique_ptr<ChannelClient> Admitted(bool encrypted = false) {
    auto client = std::make_unique<ChannelClient>(5000);
    EXPECT_TRUE(client->Open(port_, encrypted)) << client->lastError();
    return client;
  }

  // True when the server closed the connection (no more bytes, EOF within the time-out).
  static bool ClosedByServer(ChannelClient& client) {
    std::uint8_t byte;
    return !client.ReceiveRaw(&byte, 1);
  }

  LocalCommandServerOptions options_;
  // Collects the server's debug and event lines; readers take host_.lock.
  test::RecordingHost host_;
  ScriptedInstaller* installer_ = nullptr;
  std::unique_ptr<LocalCommandServer> server_;
  std::uint16_t port_ = 0;
};

// The pairs fit index = (tag >> 3) & 15: 0x87 >> 3 is 16, masked to 0, and 0x2D >> 3 is 5. The
// digest input is 17 bytes, the challenge with the tag inserted. The bytes before the index are
// the challenge's own, and with the index at most 15, 'P' ends it.
TEST(ChannelProtocolTest, InsertsTheTagAtTheIndexItsMaskedBitsGive) {
  const std::uint8_t challenge[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                      'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
  for (auto [tag, index] : std::vector<std::pair<std::uint8_t, int>>{
           {0x00, 0}, {0x87, 0}, {0x08, 1}, {0x78, 15}, {0xFF, 15}, {0x2D, 5}}) {
    SCOPED_TRACE(tag);
    ASSERT_EQ(InsertionIndex(tag), index);
    const auto input = DigestInput(challenge, tag);
    EXPECT_EQ(input[static_cast<std::size_t>(index)], tag);
    EXPECT_EQ(std::memcmp(input.data(), challenge, static_cast<std::size_t>(index)), 0);
    EXPECT_EQ(input[16], 'P');  // the tag is never last
  }
}

// Each case uses a new connection and sets both installer statuses to its value. For IsExist, 0, 1
// and 1060 give their own results; any other status gives Error with an ErrorCode equal to the
// status sign-extended, so 0x80070005 as int32 is -2147024891. The Sender the client sends is
// ignored, and the reply carries the server's own.
TEST_F(ChannelServerTest, AnswersEveryCommandOfTheTableAndEndsTheConnectionAfterAnError) {
  StartServer();
  struct Case {
    const char* name;
    std::u16string command, service;
    std::int32_t installerStatus;
    std::u16string result;
    std::optional<std::int64_t> errorCode;
    std::string call;  // the installer call made, empty for none
  };
  const std::vector<Case> cases = {
      {"running CVN", u"IsExist", u"CVN", 0, u"StartSuccess", {}, "IsServiceInstalled 0"},
      {"started ZLS", u"IsExist", u"ZLS", 1, u"StartFail", {}, "IsServiceInstalled 1"},
      {"missing ZLS", u"IsExist", u"ZLS", 1060, u"NotExist", {}, "IsServiceInstalled 1"},
      {"failing check", u"IsExist", u"CVN", 1053, u"Error", 1053, "IsServiceInstalled 0"},
      {"negative status", u"IsExist", u"CVN", static_cast<std::int32_t>(0x80070005u), u"Error",
       -2147024891, "IsServiceInstalled 0"},
      {"letter case", u"IsExist", u"cvn", 0, u"Error", kNotImpl, ""},
      {"download CVN", u"Download", u"CVN", 0, u"DownloadSuccess", {}, "InstallService 0"},
      {"failed download", u"Download", u"ZLS", static_cast<std::int32_t>(0x80004005u), u"Error",
       -2147467259, "InstallService 1"},
      {"unknown service", u"Download", u"XYZ", 0, u"Error", kNotImpl, ""},
      {"unknown command", u"Remove", u"CVN", 0, u"Not Supported", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installer_->isInstalledStatus = c.installerStatus;
    installer_->installStatus = c.installerStatus;
    // Only calls made after this point count for this case, since the installer keeps every call
    // of the test.
    const std::size_t callsBefore = installer_->Calls().size();
    auto client = Admitted();
    AEFValueSet request, reply;
    Request(request, c.command, c.service);
    request.SetString("Sender", u"ignored");
    ASSERT_TRUE(client->Request(request, reply)) << client->lastError();
    EXPECT_EQ(reply.GetString("Command"), c.command);
    EXPECT_EQ(reply.GetString("Result"), c.result);
    EXPECT_EQ(reply.GetString("Sender"), u"Corvane_Control_Interface");
    EXPECT_EQ(reply.GetString("Version"), u"1.0.0.11");
    // Command, Result, Sender and Version, plus ErrorCode when the case expects one.
    EXPECT_EQ(reply.size(), c.errorCode ? 5u : 4u);
    if (c.errorCode) {
      std::int64_t code = 0;
      // ErrorCode's value is read as its 8 raw bytes.
      std::memcpy(&code, reply.Find("ErrorCode")->bytes().data(), 8);
      EXPECT_EQ(reply.Find("ErrorCode")->type(), VelmoraValueSet::kTypeInt64);
      EXPECT_EQ(code, *c.errorCode);
    }
    const auto calls = installer_->Calls();
    const bool called = std::find(calls.begin() + static_cast<long>(callsBefore), calls.end(),
                                  c.call) != calls.end();
    EXPECT_EQ(called, !c.call.empty());
    // After an error the server reads nothing more; otherwise the next request is answered.
    Request(request, u"Next");
    // After an Error the connection must end even though another request is sent. After any other
    // result, the same connection answers the next one.
    if (c.result == u"Error") {
      client->Send(request);
      EXPECT_TRUE(ClosedByServer(*client));
    } else {
      ASSERT_TRUE(client->Request(request, reply));
      EXPECT_EQ(reply.GetString("Result"), u"Not Supported");
    }
  }
}

// An Int64 Command and a set with no Command both get Not Supported, and the reply echoes the
// Command as an empty string field.
TEST_F(ChannelServerTest, TreatsAMissingOrNonStringCommandAsTheEmptyOne) {
  StartServer();
  auto client = Admitted();
  AEFValueSet request, reply;
  request.SetInt64("Command", 7);
  ASSERT_TRUE(client->Request(request, reply));
  EXPECT_EQ(reply.GetString("Command"), u"");
  EXPECT_EQ(reply.Find("Command")->type(), VelmoraValueSet::kTypeString);
  EXPECT_EQ(reply.GetString("Result"), u"Not Supported");
  request.Clear();
  request.SetString("Other", u"x");
  ASSERT_TRUE(client->Request(request, reply));
  EXPECT_EQ(reply.GetString("Result"), u"Not Supported");
}

// A request must work with both 32- and 16-byte key lengths, and the public blob is 276 bytes
// either way.
TEST_F(ChannelServerTest, EncryptedConnectionsWorkWithFullAndShortKeys) {
  StartServer();
  for (std::size_t keyLength : {32u, 16u}) {
    SCOPED_TRACE(keyLength);
    ChannelClient client(5000);
    ASSERT_TRUE(client.Connect(port_) && client.Handshake());
    // Nothing arrives before the mode message: the public key is sent only when asked for.
    EXPECT_EQ(client.socket()->bufferedBytes(), 0u);
    EXPECT_FALSE(platform::WaitReadable(client.socket()->handle(), 100));
    ASSERT_TRUE(client.SelectMode(true, keyLength)) << client.lastError();
    EXPECT_EQ(client.publicBlob().size(), 276u);
    installer_->isInstalledStatus = 1060;
    AEFValueSet request, reply;
    ASSERT_TRUE(client.Request(Request(request, u"IsExist", u"ZLS"), reply)) << client.lastError();
    EXPECT_EQ(reply.GetString("Result"), u"NotExist");
  }
  // The reply's payload on the wire is whole AES blocks.
  ChannelClient raw(5000);
  ASSERT_TRUE(raw.Open(port_, true));
  AEFValueSet request;
  ASSERT_TRUE(raw.Send(Request(request, u"Nothing")));
  std::uint8_t header[8];
  ASSERT_TRUE(raw.ReceiveRaw(header, 8));
  // The 8-byte frame header holds four fixed bytes and then the payload length as little-endian 32
  // bits, which must be a multiple of 16 here.
  EXPECT_EQ(GetLe32(header + 4) % 16, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(header, header + 4),
            (std::vector<std::uint8_t>{0xFA, 0x01, 0x00, 0x00}));
}

// Speaks the handshake by hand up to the answer, with the given answer header and payload.
std::vector<std::uint8_t> AnswerChallenge(ChannelClient& client, std::uint16_t total,
                                          std::uint16_t length, bool rightDigest, int extra) {
  // The hello is a 32-bit signature, one signature byte and a sixth byte the server does not look
  // at.
  std::uint8_t hello[6] = {};
  PutLe32(hello, kHelloSignature);
  hello[4] = kHelloSignatureByte;
  EXPECT_TRUE(client.SendRaw(hello, 6));
  std::uint8_t challenge[22];
  EXPECT_TRUE(client.ReceiveRaw(challenge, 22));
  // Each handshake message starts with type, tag, total length and payload length, the last two as
  // little-endian 16 bits. The challenge is type 1, 22 bytes in all, with 16 of payload.
  EXPECT_EQ(std::vector<std::uint8_t>(challenge, challenge + 6),
            (std::vector<std::uint8_t>{1, challenge[1], 22, 0, 16, 0}));
  for (int i = 6; i < 22; ++i) EXPECT_TRUE(std::isalnum(challenge[i]));
  // The answer's payload is the SHA-512 of the challenge with the tag inserted. One bit is flipped
  // when a wrong digest is wanted, and `extra` bytes of 0x55 follow.
  const auto input = DigestInput(challenge + 6, challenge[1]);
  Bytes digest = Sha512(input.data(), input.size());
  if (!rightDigest) digest[0] ^= 1;
  std::vector<std::uint8_t> answer = {2,
                                      challenge[1],
                                      static_cast<std::uint8_t>(total & 0xFF),
                                      static_cast<std::uint8_t>(total >> 8),
                                      static_cast<std::uint8_t>(length & 0xFF),
                                      static_cast<std::uint8_t>(length >> 8)};
  answer.insert(answer.end(), digest.begin(), digest.end());
  answer.insert(answer.end(), static_cast<std::size_t>(extra), 0x55);
  EXPECT_TRUE(client.SendRaw(answer.data(), answer.size()));
  std::vector<std::uint8_t> verdict(6);
  // An empty result means the server closed or stayed silent instead of giving a verdict.
  if (!client.ReceiveRaw(verdict.data(), 6)) return {};
  verdict.push_back(challenge[1]);  // the tag, for the caller
  return verdict;
}

// A verdict echoes the announced payload length, even 320 (bytes 0x40, 0x01) where the total says
// 70. The right answer gets type 3 and the others type 4, after which the server closes. A total
// of 71 with only 64 bytes sent gets no verdict.
TEST_F(ChannelServerTest, GivesTheVerdictsOfTheHandshakeByteForByte) {
  StartServer();
  struct Case {
    const char* name;
    std::uint16_t total, length;
    bool rightDigest;
    int extra;
    std::uint8_t type;  // 0: closed without a verdict
  };
  const std::vector<Case> cases = {
      {"right answer", 70, 64, true, 0, 3},
      {"wrong digest", 70, 64, false, 0, 4},
      {"payload 65 with the right digest", 71, 65, true, 1, 4},
      {"total 70 with payload 320", 70, 320, true, 256, 4},
      {"total that does not match", 71, 64, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelClient client(5000);
    ASSERT_TRUE(client.Connect(port_));
    const auto verdict = AnswerChallenge(client, c.total, c.length, c.rightDigest, c.extra);
    if (c.type == 0) {
      EXPECT_TRUE(verdict.empty());
      continue;
    }
    ASSERT_EQ(verdict.size(), 7u);
    const std::uint8_t tag = verdict[6];
    EXPECT_EQ(std::vector<std::uint8_t>(verdict.begin(), verdict.begin() + 6),
              (std::vector<std::uint8_t>{c.type, tag, 6, 0, static_cast<std::uint8_t>(c.length),
                                         static_cast<std::uint8_t>(c.length >> 8)}));
    if (c.type == 4) {
      EXPECT_TRUE(ClosedByServer(client));
    }
  }
}

TEST_F(ChannelServerTest, ReadsASplitHelloAndClosesOnAWrongOne) {
  StartServer();
  std::uint8_t hello[6] = {};
  PutLe32(hello, kHelloSignature);
  hello[4] = kHelloSignatureByte;
  ChannelClient split(5000);
  ASSERT_TRUE(split.Connect(port_));
  // The hello arrives one byte per send with 5 ms pauses, so the server must gather it across
  // several reads.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(split.SendRaw(hello + i, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::uint8_t challenge[22];
  EXPECT_TRUE(split.ReceiveRaw(challenge, 22));

  // Changing one bit in byte 0, 3 or 4 makes the server close without sending a challenge.
  for (int flip : {0, 3, 4}) {
    SCOPED_TRACE(flip);
    std::uint8_t wrong[6];
    std::memcpy(wrong, hello, 6);
    wrong[flip] ^= 0x01;
    ChannelClient client(5000);
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.SendRaw(wrong, 6));
    EXPECT_TRUE(ClosedByServer(client));
  }
  std::uint8_t anyLast[6];
  std::memcpy(anyLast, hello, 6);
  anyLast[5] = 0xEE;  // byte 5 is not looked at
  ChannelClient client(5000);
  ASSERT_TRUE(client.Connect(port_) && client.SendRaw(anyLast, 6));
  EXPECT_TRUE(client.ReceiveRaw(challenge, 22));
  // Refused connections consume no id.
  auto admitted = Admitted();
  AEFValueSet request, reply;
  ASSERT_TRUE(admitted->Request(Request(request, u"X"), reply));
  // The first admitted client brings the count to 1, so none of the earlier connections, whether
  // refused or left after the challenge, was counted.
  EXPECT_EQ(server_->connectionCount(), 1);
}

// Byte 2 equal to 0xAC makes a keep-alive. It is echoed as the same 8 bytes whatever the rest
// holds, even with a huge length on an encrypted connection, and the connection stays usable.
// Every data frame here ends the connection: a length of 0, a negative length, 0xFF FF FF 7F
// (2^31-1 read little-endian), byte 1 set to 0x02, a payload that is not a value set, or 15
// encrypted bytes, which are not whole 16-byte blocks.
TEST_F(ChannelServerTest, HandlesKeepAliveAndEndsTheLoopOnBadFrames) {
  StartServer();
  struct Case {
    const char* name;
    bool encrypted;
    std::vector<std::uint8_t> bytes;
    bool echoed;  // else: the server closes without a reply
  };
  const std::vector<Case> cases = {
      {"keep-alive", false, {0xFA, 0x00, 0xAC, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
      {"keep-alive with a length", false, {0xFA, 0x07, 0xAC, 0x33, 0x05, 0x00, 0x00, 0x00}, true},
      {"encrypted keep-alive", true, {0xFA, 0x01, 0xAC, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}, true},
      {"L = 0", false, {0xFA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
      {"negative L", false, {0xFA, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"byte 1 = 0x02",
       false,
       {0xFA, 0x02, 0x00, 0x00, 0x0A, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       false},
      {"not a value set", false, {0xFA, 0x01, 0x00, 0x00, 0x02, 0, 0, 0, 0x05, 0x41}, false},
      {"15 encrypted bytes",
       true,
       {0xFA, 0x01, 0x00, 0x00, 0x0F, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       false},
      {"announces 2^31-1 bytes", false, {0xFA, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Admitted(c.encrypted);
    ASSERT_TRUE(client->SendRaw(c.bytes.data(), c.bytes.size()));
    if (c.echoed) {
      std::vector<std::uint8_t> echo(8);
      ASSERT_TRUE(client->ReceiveRaw(echo.data(), 8));
      EXPECT_EQ(echo, c.bytes);
      AEFValueSet request, reply;
      ASSERT_TRUE(client->Request(Request(request, u"StillThere"), reply));
      EXPECT_EQ(reply.GetString("Result"), u"Not Supported");
    } else {
      EXPECT_TRUE(ClosedByServer(*client));
    }
  }
  // Every finished connection was closed and forgotten.
  EXPECT_TRUE(server_->WaitForNoOpenConnections(std::chrono::seconds(5)));
}

// Frames that arrive in one piece (a client that does not wait for each reply) are each
// answered, in order, however the receives split them.
TEST_F(ChannelServerTest, AnswersFramesThatArriveTogetherInOrder) {
  StartServer();
  auto client = Admitted();
  // One send carries a keep-alive and two data frames. They come back as the keep-alive echo and
  // then two value sets, with nothing left over.
  std::vector<std::uint8_t> stream = {0xFA, 0x00, 0xAC, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (const char16_t* command : {u"First", u"Second"}) {
    AEFValueSet request;
    Request(request, command);
    std::int32_t size = request.GetSize();
    Bytes encoded(static_cast<std::size_t>(size));
    ASSERT_TRUE(request.Serialize(encoded.data(), size));
    const auto header = DataFrameHeader(static_cast<std::int32_t>(encoded.size()));
    stream.insert(stream.end(), header.begin(), header.end());
    stream.insert(stream.end(), encoded.begin(), encoded.end());
  }
  ASSERT_TRUE(client->SendRaw(stream.data(), stream.size()));
  AEFValueSet reply;
  EXPECT_EQ(client->Receive(reply), ChannelClient::Frame::kKeepAlive);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(client->Receive(reply), ChannelClient::Frame::kValueSet) << client->lastError();
    EXPECT_EQ(reply.GetString("Result"), u"Not Supported");
  }
  EXPECT_EQ(client->socket()->bufferedBytes(), 0u);
  EXPECT_FALSE(platform::WaitReadable(client->socket()->handle(), 100));
}

// Reads the VmRSS line of /proc/self/status, in KiB; stoul skips the spaces and stops at the unit.
// Gives 0 when the line is missing.
std::size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST_F(ChannelServerTest, ClosesConnectionsThatAnnounceHugeKeysOrDeepNestingWithoutGrowing) {
  StartServer();
  const std::size_t before = ResidentKiB();
  for (int round = 0; round < 10; ++round) {
    // A key message announcing 2^31-1 bytes.
    ChannelClient key(5000);
    ASSERT_TRUE(key.Connect(port_) && key.Handshake());
    // This 16-byte mode message gets a 6-byte header and the 276-byte public blob back, and both
    // must be read before the key message is sent.
    const std::uint8_t mode[16] = {0xC1, 1};
    ASSERT_TRUE(key.SendRaw(mode, 16));
    std::uint8_t blob[6 + 276];
    ASSERT_TRUE(key.ReceiveRaw(blob, sizeof blob));
    // The key message header gives its length in bytes 2 to 5: 0xFF FF FF 7F is 2^31-1, and no
    // body follows.
    const std::uint8_t huge[6] = {0xFA, 0x01, 0xFF, 0xFF, 0xFF, 0x7F};
    ASSERT_TRUE(key.SendRaw(huge, 6));
    // The failed exchange leaves the connection without a key: its first frame ends it.
    const std::uint8_t data[8 + 16] = {0xFA, 0x01, 0, 0, 0x10, 0, 0, 0};
    key.SendRaw(data, sizeof data);
    EXPECT_TRUE(ClosedByServer(key));

    // A value set nested a million deep: 6 bytes a level.
    auto nested = Admitted();
    const std::int32_t depth = 1000000;
    // Each 6-byte level holds two bytes and then, little-endian, the size of every level after it,
    // so level i announces 6 * (999999 - i): the first 5999994 and the last 0. The frame is 8 +
    // 6000000 bytes.
    std::vector<std::uint8_t> frame = {0xFA, 0x01, 0, 0};
    frame.resize(8 + 6 * static_cast<std::size_t>(depth));
    PutLe32(frame.data() + 4, static_cast<std::uint32_t>(6 * depth));
    for (std::int32_t i = 0; i < depth; ++i) {
      std::uint8_t* entry = frame.data() + 8 + 6 * i;
      entry[0] = 0;
      entry[1] = 32;
      PutLe32(entry + 2, static_cast<std::uint32_t>(6 * (depth - 1 - i)));
    }
    nested->SendRaw(frame.data(), frame.size());
    EXPECT_TRUE(ClosedByServer(*nested));
  }
  // All 20 closed connections must be gone before memory is measured.
  EXPECT_TRUE(server_->WaitForNoOpenConnections(std::chrono::seconds(5)));
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine (up to 256 MiB), so the resident size says
  // nothing there; the bound on what the server allocates is checked by the other builds.
  EXPECT_LT(ResidentKiB(), before + 64 * 1024) << "resident memory grew by over 64 MiB";
#else
  (void)before;
#endif
}

TEST_F(ChannelServerTest, SilentClientsDelayNobodyAndAreDisconnectedAtTheHandshakeLimit) {
  // Raises the soft limit on open files to at least 4096, or to the hard limit if that is lower,
  // for 500 client sockets plus the server's end of each in this same process.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  LocalCommandServerOptions options;
  // A 30 s handshake time-out keeps all 500 silent connections waiting through the whole first
  // half.
  options.handshakeTimeout = std::chrono::seconds(30);
  StartServer(options);
  std::vector<platform::SOCKET> silent;
  for (int i = 0; i < 500; ++i) {
    const auto s = platform::ConnectSocket(platform::kLoopbackAddress, port_, 5000);
    ASSERT_NE(s, platform::INVALID_SOCKET) << i;
    silent.push_back(s);
  }
  // Served while all 500 still wait in their handshakes (a time-out of 3 s would only be
  // reached if the new client waited behind them).
  auto client = std::make_unique<ChannelClient>(3000);
  ASSERT_TRUE(client->Open(port_, false)) << client->lastError();
  AEFValueSet request, reply;
  ASSERT_TRUE(client->Request(Request(request, u"X"), reply));
  for (auto s : silent) platform::CloseSocket(s);
  server_.reset();  // teardown with no handshake left hanging

  // StartServer replaces server_ and installer_. With a 100 ms time-out, a client that never sends
  // the hello must be closed.
  options.handshakeTimeout = std::chrono::milliseconds(100);
  StartServer(options);
  ChannelClient idle(5000);
  ASSERT_TRUE(idle.Connect(port_));
  EXPECT_TRUE(ClosedByServer(idle));
}

TEST_F(ChannelServerTest, StreamsProgressOnlyOnChangesAndSendsTheReplyLast) {
  StartServer();
  // Steps are (status, percent), and the expected list shows that only changes are reported. The
  // first (1, 0) after (0, 0) is sent but its repeat is not. 7 and then -1 each count as a change
  // though both show as unknown, so changes follow the raw status.
  installer_->SetDuringInstall([](ScriptedInstaller& installer) {
    installer.Step(0, 0);  // nothing to report right after the reset
    installer.Step(1, 0);
    installer.Step(1, 0);
    installer.Step(1, 40);
    installer.Step(7, 40);
    installer.Step(-1, 40);
    installer.Step(6, 100);
  });
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    auto client = Admitted(encrypted);
    AEFValueSet request, reply;
    std::vector<std::pair<std::u16string, std::int64_t>> seen;
    // The callback receives each progress set that comes before the reply, and context carries the
    // list it fills.
    ASSERT_TRUE(client->Request(
        Request(request, u"Download", u"ZLS"), reply,
        [](const AEFValueSet& progress, void* context) {
          std::int64_t value = 0;
          std::memcpy(&value, progress.Find("Progress")->bytes().data(), 8);
          EXPECT_EQ(progress.GetString("Sender"), u"Corvane_Control_Interface");
          EXPECT_EQ(progress.size(), 4u);
          static_cast<std::vector<std::pair<std::u16string, std::int64_t>>*>(context)->emplace_back(
              progress.GetString("Status"), value);
        },
        &seen));
    EXPECT_EQ(reply.GetString("Result"), u"DownloadSuccess");
    EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, std::int64_t>>{{u"Downloading", 0},
                                                                          {u"Downloading", 40},
                                                                          {u"unknown", 40},
                                                                          {u"unknown", 40},
                                                                          {u"Complete", 100}}));
    // Nothing follows the reply.
    EXPECT_EQ(client->socket()->bufferedBytes(), 0u);
    EXPECT_FALSE(platform::WaitReadable(client->socket()->handle(), 100));
  }
}

// Four clients run at once, the odd ones encrypted, and clients 0 and 1 start with a download that
// sends 20 progress steps. A client counts only when all 50 replies name its own command, so an
// interleaved or broken frame shows as a count under 4.
TEST_F(ChannelServerTest, ConcurrentClientsEachReceiveWholeFrames) {
  StartServer();
  installer_->SetDuringInstall([](ScriptedInstaller& installer) {
    for (int p = 1; p <= 20; ++p) installer.Step(1, p);
  });
  std::vector<std::thread> threads;
  std::atomic<int> whole{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ChannelClient client(10000);
      if (!client.Open(port_, t % 2 == 1)) return;
      for (int i = 0; i < 50; ++i) {
        AEFValueSet request, reply;
        const bool download = t < 2 && i == 0;
        if (!client.Request(download ? Request(request, u"Download", u"CVN")
                                     : Request(request, u"Ping" + std::u16string(1, u'a' + t)),
                            reply)) {
          return;
        }
        if (reply.GetString("Command") != request.GetString("Command")) return;
      }
      ++whole;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(whole.load(), 4);
}

// A second Start on a running server returns kServerAlreadyListening. The first debug line names
// the connecting process by pid and name, here this test binary.
TEST_F(ChannelServerTest, RecordsWhoConnectedAndRefusesASecondStart) {
  StartServer();
  EXPECT_EQ(server_->Start(), kServerAlreadyListening);
  auto client = Admitted();
  EXPECT_TRUE(host_.WaitFor(host_.debug, "channel connection 1 from port", 5000));
  std::lock_guard<std::mutex> hold(host_.lock);
  ASSERT_FALSE(host_.debug.empty());
  EXPECT_NE(host_.debug[0].find("pid " + std::to_string(getpid())), std::string::npos)
      << host_.debug[0];
  EXPECT_NE(host_.debug[0].find("channel_server_test"), std::string::npos) << host_.debug[0];
}

TEST_F(ChannelServerTest, ReportsATakenPortAndListensThereOnceItIsFree) {
  // A listener on a system-picked port holds the port the server is then told to use.
  auto squatter = std::make_unique<CStreamSocketListener>();
  ASSERT_EQ(squatter->Listen(platform::kLoopbackAddress, 0, 4), 0u);
  const std::uint16_t taken = squatter->boundPort();

  LocalCommandServerOptions options;
  options.port = taken;
  options.bindRetryInterval = std::chrono::milliseconds(20);
  auto installer = std::make_unique<ScriptedInstaller>();
  ScriptedInstaller* scripted = installer.get();
  LocalCommandServer server(options, std::move(installer), host_);
  // Start succeeds though the port is taken. The server retries every 20 ms, records the port once
  // in host events, reports it in its first installer call, and is not listening after 100 ms.
  ASSERT_EQ(server.Start(), 0);
  EXPECT_TRUE(host_.WaitFor(host_.events, std::to_string(taken), 5000));
  EXPECT_EQ(server.WaitUntilListening(std::chrono::milliseconds(100)), 0);
  const auto calls = scripted->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].find("in use by another program"), std::string::npos) << calls[0];
  {
    std::lock_guard<std::mutex> hold(host_.lock);
    EXPECT_EQ(host_.events.size(), 1u) << "one entry, not one per retry";
  }

  // Freeing the port lets a retry bind it within 5 s, and clients are admitted there.
  squatter.reset();
  EXPECT_EQ(server.WaitUntilListening(std::chrono::seconds(5)), taken);
  ChannelClient client(5000);
  ASSERT_TRUE(client.Open(taken, false)) << client.lastError();
}

// Destroying the server closes an admitted plain client, an admitted encrypted one, and a
// connection that never sent its hello.
TEST_F(ChannelServerTest, TeardownEndsOpenConnectionsAndJoinsEveryThread) {
  StartServer();
  auto plain = Admitted();
  auto encrypted = Admitted(true);
  ChannelClient halfway(5000);
  ASSERT_TRUE(halfway.Connect(port_));
  server_.reset();
  EXPECT_TRUE(ClosedByServer(*plain));
  EXPECT_TRUE(ClosedByServer(*encrypted));
  EXPECT_TRUE(ClosedByServer(halfway));
}

}  // namespace
}  // namespace corvane
