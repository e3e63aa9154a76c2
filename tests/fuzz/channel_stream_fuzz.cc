// links: corvane_channel
// The command server's readers on any byte stream from a peer: the handshake reader (the bytes
// from the first one on), and the mode message, key exchange and frame loop (the bytes after an
// admitted handshake). One server serves every input, as it serves every client: whatever a peer
// sends, its connection ends once the peer has closed its side, nothing of it stays in the
// server's tables, and the next client is still served.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "channel/channel_client.h"
#include "channel/local_command_server.h"
#include "fuzz_support.h"

namespace corvane::fuzz {
namespace {

using namespace std::chrono_literals;
using VelmoraValueSet::AEFValueSet;

// Answers at once, so a fuzzed "Download" costs no time.
class InstantInstaller : public ChannelInstaller {
 public:
  std::int32_t IsServiceInstalled(int) override { return 0; }
  std::int32_t InstallService(int) override { return 0; }
  void ResetProgressStatus() override {}
  ChannelProgress GetProgressStatus() override { return {}; }
  ChannelProgress CurrentProgress() const override { return {}; }
  void WriteLogLine(const std::string&) override {}
};

class QuietHost : public ChannelHost {
 public:
  void WriteErrorEvent(const std::string&) override {}
  void OutputDebug(const std::string&) override {}
};

struct Served {
  QuietHost host;
  std::unique_ptr<LocalCommandServer> server;
  std::uint16_t port = 0;

  Served() {
    LocalCommandServerOptions options;
    options.port = 0;
    options.handshakeTimeout = 2000ms;
    options.keyPoolSize = 2;
    options.lookUpPeers = false;
    server =
        std::make_unique<LocalCommandServer>(options, std::make_unique<InstantInstaller>(), host);
    FUZZ_CHECK(server->Start() == 0, "the server does not start");
    port = server->WaitUntilListening(5s);
    FUZZ_CHECK(port != 0, "the server does not listen");
  }
};

Served& TheServer() {
  static Served served;
  return served;
}

// Sends the stream, closes the sending side and reads whatever the server answers until it
// closes the connection.
void Play(ChannelClient& client, const std::uint8_t* data, std::size_t size) {
  if (size > 0 && !client.SendRaw(data, size)) return;  // the server may have closed already
  ::shutdown(client.socket()->handle(), SHUT_WR);
  client.SetTimeout(5000);
  std::uint8_t byte = 0;
  while (client.ReceiveRaw(&byte, 1)) {
  }
}

void CheckStillServing(Served& served) {
  FUZZ_CHECK(served.server->WaitForNoOpenConnections(5s), "a finished connection stays open");
  ChannelClient client(5000);
  FUZZ_CHECK(client.Open(served.port, false), "a new client is not served: " + client.lastError());
  AEFValueSet request;
  request.SetString("Command", u"Ping");
  AEFValueSet reply;
  FUZZ_CHECK(client.Request(request, reply), "no reply: " + client.lastError());
  FUZZ_CHECK(reply.GetString("Result") == u"Not Supported", "a wrong reply to an unknown command");
}

}  // namespace
}  // namespace corvane::fuzz

// The first byte chooses where the stream begins: even, at the first byte of the connection;
// odd, after an admitted handshake.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::fuzz;
  if (size == 0 || size > (1u << 16)) return 0;
  Served& served = TheServer();
  {
    corvane::ChannelClient client(5000);
    FUZZ_CHECK(client.Connect(served.port), "cannot connect");
    if (data[0] % 2 == 1) {
      FUZZ_CHECK(client.Handshake(), "the handshake fails: " + client.lastError());
    }
    Play(client, data + 1, size - 1);
  }
  static unsigned inputs = 0;
  if (++inputs % 16 == 0) CheckStillServing(served);
  return 0;
}
