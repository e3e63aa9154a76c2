// The local command channel: an encrypted connection's set-up (connect, handshake, key exchange,
// first reply) with the key-pair pool warm and with key generation inline; requests per second
// on one open connection, plain and encrypted, against a raw loopback TCP echo of the same sizes;
// and the value-set encoding of a typical reply and of a 64 KiB set.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "channel/channel_client.h"
#include "channel/local_command_server.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using VelmoraValueSet::AEFValueSet;

// Answers at once: the benchmarks measure the channel, not an installation.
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

QuietHost& Host() {
  static QuietHost host;
  return host;
}

std::unique_ptr<LocalCommandServer> StartServer(std::size_t keyPoolSize, std::uint16_t* port) {
  LocalCommandServerOptions options;
  options.port = 0;
  options.keyPoolSize = keyPoolSize;
  options.lookUpPeers = false;
  auto server =
      std::make_unique<LocalCommandServer>(options, std::make_unique<InstantInstaller>(), Host());
  if (server->Start() != 0) return nullptr;
  *port = server->WaitUntilListening(5s);
  return *port == 0 ? nullptr : std::move(server);
}

void CommandRequest(const std::u16string& command, AEFValueSet& request) {
  request.Clear();
  request.SetString("Command", command);
  request.SetString("ServiceName", u"CVN");
  request.SetString("Sender", u"bench");
  request.SetString("Version", u"1.0.0.0");
}

// Connect, handshake, key exchange and the reply to "IsExist": what a desktop client waits for.
// Each connection is timed on its own (manual time) and the median and 99th percentile of the
// run are reported as counters, in milliseconds. The pool is given time to refill between
// connections, as it has between real clients.
void BM_EncryptedConnect(benchmark::State& state) {
  bench::BenchRoot();
  const std::size_t pool = static_cast<std::size_t>(state.range(0));
  std::uint16_t port = 0;
  auto server = StartServer(pool, &port);
  if (!server) return state.SkipWithError("cannot serve");
  if (pool > 0) server->keyPool().WaitUntilFull();
  AEFValueSet request;
  CommandRequest(u"IsExist", request);
  std::vector<double> milliseconds;
  for (auto _ : state) {
    ChannelClient client;
    AEFValueSet reply;
    const auto start = std::chrono::steady_clock::now();
    const bool served = client.Open(port, true) && client.Request(request, reply);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!served) {
      state.SkipWithError(client.lastError().c_str());
      break;
    }
    state.SetIterationTime(took.count());
    milliseconds.push_back(took.count() * 1000);
    client.Close();
    if (pool > 0) server->keyPool().WaitUntilFull();  // a warm pool, as between real clients
  }
  if (milliseconds.empty()) return;
  std::sort(milliseconds.begin(), milliseconds.end());
  state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
  state.counters["p99_ms"] = milliseconds[(milliseconds.size() * 99) / 100];
}

// One open connection, a command with no installer work ("Not Supported").
void BM_ChannelRequest(benchmark::State& state) {
  bench::BenchRoot();
  const bool encrypted = state.range(0) != 0;
  std::uint16_t port = 0;
  auto server = StartServer(4, &port);
  if (!server) return state.SkipWithError("cannot serve");
  ChannelClient client;
  if (!client.Open(port, encrypted)) return state.SkipWithError(client.lastError().c_str());
  AEFValueSet request;
  CommandRequest(u"Nothing", request);
  AEFValueSet reply;
  for (auto _ : state) {
    if (!client.Request(request, reply)) {
      state.SkipWithError(client.lastError().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

bool SendAll(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool ReceiveAll(int socket, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(socket, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The floor under a request: a loopback TCP round trip of a request's size out and a reply's
// size back, served by a thread that does nothing else.
void BM_TcpEcho(benchmark::State& state) {
  std::uint32_t requestSize = 0;
  std::uint32_t replySize = 0;
  {
    AEFValueSet request;
    CommandRequest(u"Nothing", request);
    AEFValueSet reply;
    reply.SetString("Command", u"Nothing");
    reply.SetString("Result", u"Not Supported");
    reply.SetString("Sender", u"Corvane_Control_Interface");
    reply.SetString("Version", u"1.0.0.11");
    requestSize = kFrameHeaderSize + static_cast<std::uint32_t>(request.GetSize());
    replySize = kFrameHeaderSize + static_cast<std::uint32_t>(reply.GetSize());
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return state.SkipWithError("cannot listen");
  }
  std::thread echo([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    const int on = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> in(requestSize), out(replySize, 'r');
    while (ReceiveAll(peer, in.data(), in.size()) && SendAll(peer, out.data(), out.size())) {
    }
    ::close(peer);
  });
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("cannot connect");
  } else {
    std::vector<char> out(requestSize, 'q'), in(replySize);
    for (auto _ : state) {
      if (!SendAll(client, out.data(), out.size()) || !ReceiveAll(client, in.data(), in.size())) {
        state.SkipWithError("echo failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(client);
  echo.join();
  ::close(listener);
}

void TypicalReply(AEFValueSet& reply) {
  reply.SetString("Command", u"Download");
  reply.SetString("Result", u"Error");
  reply.SetInt64("ErrorCode", -2147467263);
  reply.SetString("Sender", u"Corvane_Control_Interface");
  reply.SetString("Version", u"1.0.0.11");
}

// About 64 KiB: 256 strings of 120 code units.
void LargeSet(AEFValueSet& set) {
  for (int i = 0; i < 256; ++i) {
    set.SetString("Key" + std::to_string(1000 + i), std::u16string(120, u'a' + i % 26));
  }
}

void Encode(benchmark::State& state, const AEFValueSet& set) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(set.GetSize()));
  for (auto _ : state) {
    std::int32_t capacity = static_cast<std::int32_t>(buffer.size());
    benchmark::DoNotOptimize(set.Serialize(buffer.data(), capacity));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer.size()));
}

void Parse(benchmark::State& state, const AEFValueSet& set) {
  std::int32_t size = set.GetSize();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
  set.Serialize(buffer.data(), size);
  for (auto _ : state) {
    AEFValueSet parsed;
    std::int32_t length = size;
    benchmark::DoNotOptimize(parsed.Parse(buffer.data(), length));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer.size()));
}

template <void (*Fill)(AEFValueSet&), void (*Measure)(benchmark::State&, const AEFValueSet&)>
void Measured(benchmark::State& state) {
  AEFValueSet set;
  Fill(set);
  Measure(state, set);
}

void BM_EncodeTypicalReply(benchmark::State& state) { Measured<TypicalReply, Encode>(state); }
void BM_ParseTypicalReply(benchmark::State& state) { Measured<TypicalReply, Parse>(state); }
void BM_Encode64KiBSet(benchmark::State& state) { Measured<LargeSet, Encode>(state); }
void BM_Parse64KiBSet(benchmark::State& state) { Measured<LargeSet, Parse>(state); }

BENCHMARK(BM_EncryptedConnect)
    ->Arg(4)
    ->Arg(0)
    ->ArgName("pool")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK(BM_ChannelRequest)->Arg(0)->Arg(1)->ArgName("encrypted")->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TcpEcho)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EncodeTypicalReply);
BENCHMARK(BM_ParseTypicalReply);
BENCHMARK(BM_Encode64KiBSet);
BENCHMARK(BM_Parse64KiBSet);

}  // namespace

BENCHMARK_MAIN();
