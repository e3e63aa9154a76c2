// The local RPC run time's round trip against the floor under it: a call that does no work (the
// shape of a status query: a session handle and an integer in, an integer out) against a raw
// echo of a message of the same size over a Unix socket, both served by threads of this process.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "platform/rpc/rpc_client.h"
#include "platform/rpc/rpc_server.h"
#include "platform/rpc/rpc_socket.h"
#include "rpc/rpc_session_client.h"
#include "rpc/run_rpc_server.h"

namespace {

using namespace corvane::platform;
using namespace corvane::platform::rpc;

// Server and client both build the interface from this function, so the id and procedure shapes
// agree. Procedure 0 returns only a context; procedure 1 takes a context and an integer and
// returns an integer.
RpcInterfaceDescription Description() {
  RpcInterfaceDescription description;
  UuidFromString("6A1F3C2E-0B7D-4E55-9A10-3C4D5E6F7081", description.id.uuid);
  description.id.majorVersion = 1;
  description.procedures = {
      {{ParamKind::kOutContext}},
      {{ParamKind::kInContext, ParamKind::kOutInt64, ParamKind::kInInt64}},
  };
  return description;
}

void BM_RpcEmptyCall(benchmark::State& state) {
  corvane::bench::BenchRoot();
  RpcServer server;
  // Handler 0 stores a new context in parameter slot 0. Handler 1 copies the input integer (slot
  // 2) into the output (slot 1). The third callable ignores the context it is given.
  RpcServerInterface served{Description(),
                            {[](RpcServerCall& call) {
                               call.Context(0) = std::make_shared<int>(0);
                               return RPC_S_OK;
                             },
                             [](RpcServerCall& call) {
                               call.Int64(1) = call.Int64(2);
                               return RPC_S_OK;
                             }},
                            [](std::shared_ptr<void>) {}};
  // The endpoint name registered here is the one Bind uses below; if either call fails, the
  // benchmark is skipped before any client work.
  if (server.UseProtseqEp("ncalrpc", 10, "BenchEndpoint", nullptr) != RPC_S_OK ||
      server.RegisterIf(served, RPC_IF_AUTOLISTEN, 1234, nullptr) != RPC_S_OK) {
    state.SkipWithError("cannot serve");
    return;
  }
  std::unique_ptr<RpcClientBinding> binding;
  // One slot for procedure 0's out context. After the call, open[0].context holds the server's
  // context, which every timed call passes back in slot 0.
  std::vector<WireValue> open(1);
  if (RpcClientBinding::Bind("BenchEndpoint", Description(), {}, binding) != RPC_S_OK ||
      binding->Call(0, open) != RPC_S_OK) {
    state.SkipWithError("cannot call");
    return;
  }
  // The slots match procedure 1's parameter order: 0 is the in context, 1 the out integer, 2 the
  // in integer.
  std::vector<WireValue> args(3);
  args[0].context = open[0].context;
  for (auto _ : state) {
    args[2].integer = 1;
    if (binding->Call(1, args) != RPC_S_OK) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor for BM_RpcEmptyCall: the same message size each way over a Unix stream socket, with no
// RPC layer in between.
void BM_UnixSocketEcho(benchmark::State& state) {
  const std::string path = corvane::bench::BenchRoot() + "/echo.sock";
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  // The request of BM_RpcEmptyCall is 16 + 28 bytes; the echo sends as many each way.
  constexpr std::size_t kSize = kHeaderSize + 28;
  // Reads exactly kSize bytes, however many recv calls that takes, then sends them back. The
  // thread ends when the client closes (recv returns 0) or a send fails.
  std::thread echo([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    char buffer[kSize];
    while (true) {
      std::size_t got = 0;
      while (got < kSize) {
        const ssize_t n = ::recv(peer, buffer + got, kSize - got, 0);
        if (n <= 0) {
          ::close(peer);
          return;
        }
        got += static_cast<std::size_t>(n);
      }
      if (!SendAll(peer, std::string_view(buffer, kSize))) break;
    }
    ::close(peer);
  });
  // connect can complete before the thread's accept runs, because the listen backlog of 1 holds
  // the pending connection.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const std::string message(kSize, 'x');
  char reply[kSize];
  // Each iteration is one full round trip: send kSize bytes, then read until kSize bytes have come
  // back.
  for (auto _ : state) {
    SendAll(client, message);
    std::size_t got = 0;
    while (got < kSize) {
      const ssize_t n = ::recv(client, reply + got, kSize - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(client);
  // The client is closed first, which makes the echo thread's recv return 0 so the thread ends;
  // without that, join would wait forever.
  echo.join();
  ::close(listener);
  ::unlink(path.c_str());
}

// The front end's IsServiceInstalled through RunRpcServer, with an installer that answers at once:
// the session interface's own cost (console lines to a discarding sink) over the run time's.
class InstantInstaller : public corvane::RpcInstaller {
 public:
  std::int32_t IsServiceInstalled(int) override { return 0; }
  std::int32_t InstallService(int) override { return 0; }
  std::int64_t ProgressStatus() const override { return 0; }
  std::int64_t Progress() const override { return 0; }
  // Returns a reference to the member flag, so callers share this installer's stop state for as
  // long as the installer lives.
  std::atomic<bool>& MonitorStopRequested() override { return _stop; }
  void WriteLogLine(const std::string&) override {}

 private:
  std::atomic<bool> _stop{false};
};

void BM_FrontEndIsServiceInstalled(benchmark::State& state) {
  corvane::bench::BenchRoot();
  corvane::RpcServerSettings settings;
  settings.endpoint = "BenchFrontEnd";
  // Each session's installer comes from this factory, and console lines go to a lambda that drops
  // them, so the measured cost excludes installation and output.
  settings.sessions.makeInstaller = [] { return std::make_unique<InstantInstaller>(); };
  settings.sessions.console = [](const std::string&) {};
  DWORD served = 0;
  std::thread server([&] { served = corvane::RunRpcServer(settings); });
  std::unique_ptr<corvane::RpcSessionClient> client;
  corvane::SessionHandle session;
  DWORD status = RPC_S_SERVER_UNAVAILABLE;
  // Waits for the server thread to start listening: up to 500 tries 10 ms apart, about 5 s. The
  // loop stops at the first status other than RPC_S_SERVER_UNAVAILABLE; a server ready after 35 ms
  // costs about four failed tries.
  for (int i = 0; i < 500 && status == RPC_S_SERVER_UNAVAILABLE; ++i) {
    status = corvane::RpcSessionClient::Connect(client, {}, "BenchFrontEnd");
    if (status == RPC_S_SERVER_UNAVAILABLE)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status != RPC_S_OK || client->OpenSession(session) != RPC_S_OK) {
    state.SkipWithError("cannot call the front end");
  } else {
    std::int64_t result = 0;
    for (auto _ : state) {
      if (client->IsServiceInstalled(session, result, 1) != RPC_S_OK) {
        state.SkipWithError("call failed");
      }
    }
    state.SetItemsProcessed(state.iterations());
    client->CloseSession(session);
  }
  // The session is closed and the client dropped before the stop request. join then waits for
  // RunRpcServer to return.
  client.reset();
  corvane::RequestRpcServerStop();
  server.join();
}

// Real time is used because the served work runs on other threads, which the CPU time of the
// benchmark thread would miss.
BENCHMARK(BM_RpcEmptyCall)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UnixSocketEcho)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FrontEndIsServiceInstalled)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
