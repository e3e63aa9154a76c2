// links: corvane_rpc_runtime
// The local RPC run time over real Unix sockets on a temporary root, with a small example
// interface: sessions held by context handles, an adding procedure, a monitoring procedure that
// calls its client back until it is stopped, and a procedure that faults.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/rpc_client.h"
#include "platform/rpc/rpc_server.h"
#include "platform/rpc/rpc_socket.h"
#include "support/temp_root.h"

extern char** environ;

namespace corvane::platform::rpc {
namespace {

using namespace std::chrono_literals;

// The endpoint name that the server and every client in this file share. EndpointPath turns it
// into the socket's path.
constexpr char kEndpoint[] = "ExampleEndpoint";

// Procedure numbers are positions in both description.procedures and served.routines, so the three
// lists must stay in the same order.
enum Procedure : std::uint32_t { kOpen, kClose, kAdd, kMonitor, kStop, kFail };

// The example interface as both sides know it.
RpcInterfaceDescription ExampleDescription() {
  RpcInterfaceDescription description;
  UuidFromString("6A1F3C2E-0B7D-4E55-9A10-3C4D5E6F7081", description.id.uuid);
  description.id.majorVersion = 1;
  description.procedures = {
      {{ParamKind::kOutContext}},                                            // Open
      {{ParamKind::kInOutContext}},                                          // Close
      {{ParamKind::kInContext, ParamKind::kInInt64, ParamKind::kOutInt64}},  // Add
      {{ParamKind::kInContext, ParamKind::kInInt64}},                        // Monitor
      {{ParamKind::kInContext}},                                             // Stop
      {{ParamKind::kInInt64}},                                               // Fail
  };
  description.callbacks = {{{ParamKind::kInInt64, ParamKind::kInInt64, ParamKind::kInInt64}}};
  return description;
}

// A session of the example; counts the live ones so tests can see each freed.
struct Session {
  // Counts every Session constructed minus every one destroyed, across all tests. Tests expect it
  // back at zero once handles are closed or run down.
  static inline std::atomic<int> live{0};
  // Atomic because Add and the monitoring loop can use one session from several calls at the same
  // time.
  std::atomic<std::int64_t> total{0};
  // Set by Stop and read before each callback of every monitoring call on the session. Monitor
  // clears it when it starts, so a stop sent earlier is forgotten.
  std::atomic<bool> stopRequested{false};
  Session() { ++live; }
  ~Session() { --live; }
};

// The server side of the example, on its own endpoint.
struct ExampleServer {
  std::atomic<int> procedureRuns{0};
  std::atomic<int> rundowns{0};
  std::mutex lock;
  std::vector<DWORD> callbackResults;  // what each monitoring call's last callback returned
  std::unique_ptr<RpcServer> server;

  // maxCalls is passed to RegisterIf, and the busy test below relies on it as the number of calls
  // that may run at once. The descriptor is passed to UseProtseqEp and decides which peers may
  // connect.
  explicit ExampleServer(unsigned maxCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT,
                         RpcServerOptions options = {},
                         const SecurityDescriptor* descriptor = nullptr)
      : server(std::make_unique<RpcServer>(options)) {
    RpcServerInterface served;
    served.description = ExampleDescription();
    // Context slot 0 holds the session as a shared_ptr<void>; this casts it back to the Session it
    // points to.
    const auto session = [](RpcServerCall& call) {
      return static_cast<Session*>(call.Context(0).get());
    };
    served.routines = {
        [this](RpcServerCall& call) {
          ++procedureRuns;
          // The fresh session goes into the out-context, and the run time turns it into the handle
          // the client receives.
          call.Context(0) = std::make_shared<Session>();
          return RPC_S_OK;
        },
        [this](RpcServerCall& call) {
          ++procedureRuns;
          // With the context reset, the handle returned to the client is null and the Session is
          // freed, as the first runtime test checks.
          call.Context(0).reset();
          return RPC_S_OK;
        },
        [this, session](RpcServerCall& call) {
          ++procedureRuns;
          // The value is added atomically to the running total, and the new total is written to
          // out parameter 2. For example, 42 followed by 1 gives 43.
          call.Int64(2) = session(call)->total += call.Int64(1);
          return RPC_S_OK;
        },
        [this, session](RpcServerCall& call) {
          ++procedureRuns;
          Session* s = session(call);
          s->stopRequested = false;
          DWORD status = RPC_S_OK;
          // Every 20 ms the loop checks the stop flag before it calls back with (tick, total,
          // cookie). The first callback that does not return RPC_S_OK ends the loop, and that
          // status becomes the procedure's result.
          for (std::int64_t tick = 1;; ++tick) {
            std::this_thread::sleep_for(20ms);
            if (s->stopRequested) break;
            status = call.CallBack(0, {tick, s->total, call.Int64(1)});
            if (status != RPC_S_OK) break;
          }
          // Only the status the loop ended with is recorded, one entry per monitoring call.
          std::lock_guard guard(lock);
          callbackResults.push_back(status);
          return status;
        },
        [this, session](RpcServerCall& call) {
          ++procedureRuns;
          session(call)->stopRequested = true;
          return RPC_S_OK;
        },
        [this](RpcServerCall& call) {
          ++procedureRuns;
          // The 64-bit argument is cast to a 32-bit DWORD. A code such as 0x80070057 sent as an
          // integer comes back unchanged as the call's status.
          return static_cast<DWORD>(call.Int64(0));
        },
    };
    // Runs for each handle still open when its client's connection ends, but not for handles
    // already closed. Resetting drops the run time's reference to that context.
    served.rundown = [this](std::shared_ptr<void> context) {
      ++rundowns;
      context.reset();
    };
    EXPECT_EQ(
        server->UseProtseqEp("ncalrpc", RPC_C_PROTSEQ_MAX_REQS_DEFAULT, kEndpoint, descriptor),
        RPC_S_OK);
    // RPC_IF_AUTOLISTEN has calls served without a Listen call; none of the tests that make calls
    // call Listen first.
    EXPECT_EQ(
        server->RegisterIf(served, RPC_IF_AUTOLISTEN | RPC_IF_ALLOW_LOCAL_ONLY, maxCalls, nullptr),
        RPC_S_OK);
  }
};

// A client binding of the example with typed helpers.
struct ExampleClient {
  std::unique_ptr<RpcClientBinding> binding;
  std::mutex lock;
  // One entry per callback received. callbackThreads has the entry at the same index, holding the
  // thread that ran it.
  std::vector<std::vector<std::int64_t>> progress;  // callbacks received
  std::vector<std::thread::id> callbackThreads;
  std::atomic<DWORD> callbackAnswer{RPC_S_OK};

  DWORD Bind() {
    // Index 0 of this vector answers the description's single callback. It records under the lock
    // because callbacks arrive on the threads that made the calls.
    std::vector<CallbackRoutine> callbacks = {[this](const std::vector<std::int64_t>& args) {
      std::lock_guard guard(lock);
      progress.push_back(args);
      callbackThreads.push_back(std::this_thread::get_id());
      return callbackAnswer.load();
    }};
    return RpcClientBinding::Bind(kEndpoint, ExampleDescription(), std::move(callbacks), binding);
  }
  DWORD Open(ContextHandleWire& handle) {
    std::vector<WireValue> args(1);
    const DWORD status = binding->Call(kOpen, args);
    // The out-context is copied out even when the call fails.
    handle = args[0].context;
    return status;
  }
  DWORD Close(ContextHandleWire& handle) {
    std::vector<WireValue> args(1);
    args[0].context = handle;
    const DWORD status = binding->Call(kClose, args);
    // The handle is replaced only on success, so a failed close leaves the caller's handle as it
    // was.
    if (status == RPC_S_OK) handle = args[0].context;
    return status;
  }
  DWORD Add(const ContextHandleWire& handle, std::int64_t value, std::int64_t& total) {
    std::vector<WireValue> args(3);
    args[0].context = handle;
    args[1].integer = value;
    const DWORD status = binding->Call(kAdd, args);
    // The total is read back whatever the status is.
    total = args[2].integer;
    return status;
  }
  DWORD Monitor(const ContextHandleWire& handle, std::int64_t cookie) {
    std::vector<WireValue> args(2);
    args[0].context = handle;
    args[1].integer = cookie;
    return binding->Call(kMonitor, args);
  }
  DWORD Stop(const ContextHandleWire& handle) {
    std::vector<WireValue> args(1);
    args[0].context = handle;
    return binding->Call(kStop, args);
  }
  std::size_t ProgressCount() {
    std::lock_guard guard(lock);
    return progress.size();
  }
};

// Polls every 2 ms until done() is true. It gives up with false once the limit (5 s by default)
// has passed.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Child processes: the test program runs itself with CORVANE_RPC_TEST_CHILD set.
//   hold        binds, opens a session, writes "ready" and waits to be killed
//   as-nobody   becomes nobody, binds and writes the bind status
int RunChild(const std::string& mode) {
  if (mode == "as-nobody") {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      return 3;
    }
  }
  ExampleClient client;
  const DWORD status = client.Bind();
  if (mode == "as-nobody") {
    // std::endl flushes the status. The std::_Exit that follows skips stream flushing, so without
    // it the parent could read nothing.
    std::cout << status << std::endl;
    return 0;
  }
  ContextHandleWire handle;
  if (status != RPC_S_OK || client.Open(handle) != RPC_S_OK) return 2;
  std::cout << "ready" << std::endl;
  // Blocks: its callbacks keep answering RPC_S_OK and nothing ever sends a stop.
  client.Monitor(handle, 7);  // held until killed
  return 0;
}

// Runs during static initialization, before the tests start. A child therefore does only its own
// work and leaves through std::_Exit without running any test.
[[maybe_unused]] const bool kChildRan = [] {
  if (const char* mode = std::getenv("CORVANE_RPC_TEST_CHILD")) std::_Exit(RunChild(mode));
  return false;
}();

// Starts this program as a child in `mode`; its standard output comes through `output`.
pid_t SpawnChild(const std::string& mode, int& output) {
  int pipeFds[2];
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::vector<std::string> env = {"CORVANE_RPC_TEST_CHILD=" + mode,
                                  "CORVANE_ROOT=" + corvane::test::TestRoot()};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // /proc/self/exe starts this same test program again.
  char program[] = "/proc/self/exe";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  output = pipeFds[0];
  return pid;
}

// Reads until EOF or an error, so it returns only after the child has closed its output.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  return text;
}

class RpcRuntimeTest : public corvane::test::RootTest {};

TEST_F(RpcRuntimeTest, SessionsOpenAddAndCloseWithSixtyFourBitValues) {
  ExampleServer example;
  ExampleClient client;
  ASSERT_EQ(client.Bind(), RPC_S_OK);
  ContextHandleWire handle;
  ASSERT_EQ(client.Open(handle), RPC_S_OK);
  EXPECT_FALSE(handle.IsNull());
  EXPECT_EQ(handle.attributes, 0u);
  EXPECT_EQ(Session::live, 1);

  std::int64_t total = 0;
  // The int32 cast makes the 64-bit value -2147024809. Adding 2^40 next gives 1099511627776 -
  // 2147024809 = 1097364602967, which shows no bits are lost above 32.
  ASSERT_EQ(client.Add(handle, static_cast<std::int32_t>(0x80070057u), total), RPC_S_OK);
  EXPECT_EQ(total, -2147024809);
  ASSERT_EQ(client.Add(handle, std::int64_t{1} << 40, total), RPC_S_OK);
  EXPECT_EQ(total, (std::int64_t{1} << 40) - 2147024809);

  const ContextHandleWire stale = handle;
  ASSERT_EQ(client.Close(handle), RPC_S_OK);
  EXPECT_TRUE(handle.IsNull());
  EXPECT_EQ(Session::live, 0);
  // The server keeps no context for the closed handle.
  EXPECT_EQ(example.server->OpenContextCount(), 0u);

  const int runs = example.procedureRuns;
  // Closing a null handle reaches the procedure, which finds nothing to close.
  EXPECT_EQ(client.Close(handle), RPC_S_OK);
  EXPECT_EQ(example.procedureRuns, runs + 1);
  // A handle that was closed is no handle of this client any more.
  EXPECT_EQ(client.Add(stale, 1, total), RPC_X_SS_CONTEXT_MISMATCH);
  // Unchanged: the stale handle was refused before the procedure ran.
  EXPECT_EQ(example.procedureRuns, runs + 1);
  // No rundowns, because the handle was closed rather than abandoned.
  EXPECT_EQ(example.rundowns, 0);
}

TEST_F(RpcRuntimeTest, BadCallsAreRefusedBeforeTheProcedureRuns) {
  ExampleServer example;
  ExampleClient client, other;
  ASSERT_EQ(client.Bind(), RPC_S_OK);
  ASSERT_EQ(other.Bind(), RPC_S_OK);
  ContextHandleWire handle;
  ASSERT_EQ(client.Open(handle), RPC_S_OK);
  const int runs = example.procedureRuns;
  std::int64_t total = 0;

  EXPECT_EQ(client.Add(ContextHandleWire{}, 1, total), RPC_X_SS_IN_NULL_CONTEXT);
  EXPECT_EQ(client.Stop(ContextHandleWire{}), RPC_X_SS_IN_NULL_CONTEXT);
  // Handles are tied to the connection that opened them, so the same bytes are refused when sent
  // by other.
  EXPECT_EQ(other.Add(handle, 1, total), RPC_X_SS_CONTEXT_MISMATCH) << "another client's handle";
  ContextHandleWire forged = handle;
  // Flipping one bit of the handle's uuid makes it a handle the server never issued.
  forged.uuid[0] ^= 1;
  EXPECT_EQ(client.Add(forged, 1, total), RPC_X_SS_CONTEXT_MISMATCH);
  EXPECT_EQ(example.procedureRuns, runs);

  // A client that knows more procedures than the server has.
  RpcInterfaceDescription longer = ExampleDescription();
  longer.procedures.push_back({{ParamKind::kInInt64}});
  std::unique_ptr<RpcClientBinding> binding;
  // The bind succeeds because the interface id is unchanged. Only calling the extra procedure
  // (number 6) is refused.
  ASSERT_EQ(RpcClientBinding::Bind(kEndpoint, longer, {}, binding), RPC_S_OK);
  std::vector<WireValue> args(1);
  EXPECT_EQ(binding->Call(6, args), RPC_S_PROCNUM_OUT_OF_RANGE);
  EXPECT_EQ(example.procedureRuns, runs);

  // A procedure's failure is the call's fault, whatever its value.
  for (const std::uint32_t code : {5u, 0x80070057u, 1775u}) {
    std::vector<WireValue> failArgs(1);
    failArgs[0].integer = code;
    EXPECT_EQ(client.binding->Call(kFail, failArgs), code);
  }
}

TEST_F(RpcRuntimeTest, BindingsAreCheckedAgainstTheRegisteredInterface) {
  ExampleServer example;
  struct Case {
    const char* what;
    std::uint16_t major, minor;
    bool changeUuid;
    DWORD status;
  };
  const Case cases[] = {
      {"the same version", 1, 0, false, RPC_S_OK},
      {"a newer minor version", 1, 1, false, RPC_S_UNKNOWN_IF},
      {"another major version", 2, 0, false, RPC_S_UNKNOWN_IF},
      {"another interface", 1, 0, true, RPC_S_UNKNOWN_IF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RpcInterfaceDescription description = ExampleDescription();
    description.id.majorVersion = c.major;
    description.id.minorVersion = c.minor;
    // Flipping the last uuid byte gives an interface id the server has not registered.
    if (c.changeUuid) description.id.uuid[15] ^= 0xFF;
    std::unique_ptr<RpcClientBinding> binding;
    EXPECT_EQ(RpcClientBinding::Bind(kEndpoint, description, {}, binding), c.status);
  }
  std::unique_ptr<RpcClientBinding> binding;
  EXPECT_EQ(RpcClientBinding::Bind("NoSuchEndpoint", ExampleDescription(), {}, binding),
            RPC_S_SERVER_UNAVAILABLE);
  // A name with a path separator is refused before any connection is tried.
  EXPECT_EQ(RpcClientBinding::Bind("../escape", ExampleDescription(), {}, binding),
            RPC_S_INVALID_ENDPOINT_FORMAT);
}

TEST_F(RpcRuntimeTest, CallsOnOneHandleRunTogetherAndCallbacksReachTheCallingThread) {
  ExampleServer example;
  ExampleClient client;
  ASSERT_EQ(client.Bind(), RPC_S_OK);
  ContextHandleWire handle;
  ASSERT_EQ(client.Open(handle), RPC_S_OK);
  std::int64_t total = 0;
  ASSERT_EQ(client.Add(handle, 42, total), RPC_S_OK);

  std::thread::id firstThread, secondThread;
  auto first = std::async(std::launch::async, [&] {
    firstThread = std::this_thread::get_id();
    return client.Monitor(handle, 1001);
  });
  auto second = std::async(std::launch::async, [&] {
    secondThread = std::this_thread::get_id();
    return client.Monitor(handle, 1002);
  });
  // Six callbacks make it likely that both calls are in their loops before the Add below.
  ASSERT_TRUE(WaitFor([&] { return client.ProgressCount() >= 6; }));
  // Meanwhile the same handle serves other calls.
  ASSERT_EQ(client.Add(handle, 1, total), RPC_S_OK);
  EXPECT_EQ(total, 43);
  // One stop ends both monitoring calls.
  ASSERT_EQ(client.Stop(handle), RPC_S_OK);
  EXPECT_EQ(first.get(), RPC_S_OK);
  EXPECT_EQ(second.get(), RPC_S_OK);

  // Holding the client's lock keeps callbacks from changing the vectors while they are read.
  std::lock_guard guard(client.lock);
  bool sawFirst = false, sawSecond = false;
  for (std::size_t i = 0; i < client.progress.size(); ++i) {
    const auto& args = client.progress[i];
    ASSERT_EQ(args.size(), 3u);
    EXPECT_GE(args[0], 1);
    // 42 before the Add below and 43 after it, depending on when each callback fired.
    EXPECT_TRUE(args[1] == 42 || args[1] == 43);
    // Each callback runs on the thread whose call it belongs to.
    const std::thread::id expected = args[2] == 1001 ? firstThread : secondThread;
    EXPECT_EQ(client.callbackThreads[i], expected) << "callback " << i;
    sawFirst = sawFirst || args[2] == 1001;
    sawSecond = sawSecond || args[2] == 1002;
  }
  EXPECT_TRUE(sawFirst && sawSecond);
}

TEST_F(RpcRuntimeTest, AFailingCallbackEndsTheServerProcedureWithItsFault) {
  ExampleServer example;
  ExampleClient client;
  ASSERT_EQ(client.Bind(), RPC_S_OK);
  ContextHandleWire handle;
  ASSERT_EQ(client.Open(handle), RPC_S_OK);
  client.callbackAnswer = ERROR_ACCESS_DENIED;
  // The first callback's failure ends the loop, and the client receives that same status as the
  // call's result.
  EXPECT_EQ(client.Monitor(handle, 3), ERROR_ACCESS_DENIED);
  EXPECT_EQ(client.ProgressCount(), 1u);
  std::lock_guard guard(example.lock);
  EXPECT_EQ(example.callbackResults, std::vector<DWORD>{ERROR_ACCESS_DENIED});
}

TEST_F(RpcRuntimeTest, HandlesAreRunDownWhenTheirClientGoesAndLiveOnForCallsInProgress) {
  ExampleServer example;
  {
    ExampleClient client;
    ASSERT_EQ(client.Bind(), RPC_S_OK);
    // a and b are left open and closed is closed properly, so ending this client must run down
    // exactly two handles.
    ContextHandleWire a, b, closed;
    ASSERT_EQ(client.Open(a), RPC_S_OK);
    ASSERT_EQ(client.Open(b), RPC_S_OK);
    ASSERT_EQ(client.Open(closed), RPC_S_OK);
    ASSERT_EQ(client.Close(closed), RPC_S_OK);
  }
  ASSERT_TRUE(WaitFor([&] { return example.rundowns == 2; }));
  EXPECT_EQ(Session::live, 0);

  // A client that breaks off while its monitoring call runs: the call's callback fails, the
  // handle is run down, and the session is freed once the call has let go of it.
  ExampleClient client;
  ASSERT_EQ(client.Bind(), RPC_S_OK);
  ContextHandleWire handle;
  ASSERT_EQ(client.Open(handle), RPC_S_OK);
  auto monitoring = std::async(std::launch::async, [&] { return client.Monitor(handle, 9); });
  ASSERT_TRUE(WaitFor([&] { return client.ProgressCount() >= 1; }));
  client.binding->Abort();
  // Once the binding is aborted, the pending call fails on the client side, and the server's next
  // callback fails as well.
  EXPECT_EQ(monitoring.get(), RPC_S_CALL_FAILED);
  // Three rundowns in all: the two from the first client and the aborted one.
  ASSERT_TRUE(WaitFor([&] { return example.rundowns == 3 && Session::live == 0; }));
  ASSERT_TRUE(WaitFor([&] { return example.server->ConnectionCount() == 0; }));
  std::lock_guard guard(example.lock);
  ASSERT_EQ(example.callbackResults.size(), 1u);
  EXPECT_EQ(example.callbackResults[0], RPC_S_CALL_FAILED);
}

TEST_F(RpcRuntimeTest, AClientKilledWithSigkillHasItsSessionRunDown) {
  ExampleServer example;
  int output = -1;
  const pid_t child = SpawnChild("hold", output);
  char ready[6] = {};
  ASSERT_EQ(::read(output, ready, 5), 5);
  EXPECT_STREQ(ready, "ready");
  // Two procedure runs: the child's open and its monitoring call, so the child is now blocked
  // inside Monitor.
  ASSERT_TRUE(WaitFor([&] { return example.procedureRuns >= 2; }));  // open, then monitoring
  EXPECT_EQ(Session::live, 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(output);
  ASSERT_TRUE(WaitFor([&] { return example.rundowns == 1 && Session::live == 0; }));
  // The killed client's context is gone from the server.
  EXPECT_EQ(example.server->OpenContextCount(), 0u);

  // The server goes on serving others.
  ExampleClient client;
  ASSERT_EQ(client.Bind(), RPC_S_OK);
  ContextHandleWire handle;
  EXPECT_EQ(client.Open(handle), RPC_S_OK);
}

TEST_F(RpcRuntimeTest, TwoHundredClientsAtOnceLeaveNothingBehind) {
  ExampleServer example;
  constexpr int kClients = 200;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      ExampleClient client;
      ContextHandleWire handle;
      std::int64_t total = 0;
      if (client.Bind() != RPC_S_OK || client.Open(handle) != RPC_S_OK) return;
      if (client.Add(handle, i, total) != RPC_S_OK || total != i) return;
      // Adding -2i to i leaves -i, which checks negative values on the wire.
      if (client.Add(handle, -2 * i, total) != RPC_S_OK || total != -i) return;
      // Every other client leaves without closing: its session is run down.
      if (i % 2 == 0 && (client.Close(handle) != RPC_S_OK || !handle.IsNull())) return;
      ++succeeded;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded, kClients);
  ASSERT_TRUE(WaitFor([&] { return example.server->ConnectionCount() == 0; }));
  EXPECT_EQ(example.rundowns, kClients / 2);
  EXPECT_EQ(example.server->OpenContextCount(), 0u);
  EXPECT_EQ(Session::live, 0);
}

TEST_F(RpcRuntimeTest, CallsBeyondTheLimitAreRefusedAsTooBusy) {
  // Only two calls may run at once.
  ExampleServer example(/*maxCalls=*/2);
  ExampleClient client;
  ASSERT_EQ(client.Bind(), RPC_S_OK);
  ContextHandleWire handle;
  ASSERT_EQ(client.Open(handle), RPC_S_OK);
  auto first = std::async(std::launch::async, [&] { return client.Monitor(handle, 1); });
  auto second = std::async(std::launch::async, [&] { return client.Monitor(handle, 2); });
  // Three runs: the open plus both monitoring calls, which now fill both call slots.
  ASSERT_TRUE(WaitFor([&] { return example.procedureRuns >= 3; }));
  std::int64_t total = 0;
  EXPECT_EQ(client.Add(handle, 1, total), RPC_S_SERVER_TOO_BUSY);
  // Stop is refused too while both run; ending the binding ends them.
  EXPECT_EQ(client.Stop(handle), RPC_S_SERVER_TOO_BUSY);
  // Aborting the binding makes both blocked calls fail, which frees the slots again.
  client.binding->Abort();
  EXPECT_EQ(first.get(), RPC_S_CALL_FAILED);
  EXPECT_EQ(second.get(), RPC_S_CALL_FAILED);
}

TEST_F(RpcRuntimeTest, ListeningIsExclusiveAndEndsOnRequest) {
  ExampleServer example;
  // With the third argument true, Listen returns at once instead of waiting.
  ASSERT_EQ(example.server->Listen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, true), RPC_S_OK);
  EXPECT_EQ(example.server->Listen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, false),
            RPC_S_ALREADY_LISTENING);
  // WaitServerListen blocks until listening is stopped, which the 50 ms timeout confirms before
  // the stop.
  auto waiting = std::async(std::launch::async, [&] { return example.server->WaitServerListen(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(example.server->StopListening(), RPC_S_OK);
  EXPECT_EQ(waiting.get(), RPC_S_OK);
  EXPECT_EQ(example.server->StopListening(), RPC_S_NOT_LISTENING);

  // A waiting Listen returns when listening is stopped.
  auto listening = std::async(std::launch::async, [&] {
    return example.server->Listen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, false);
  });
  // StopListening is retried until it succeeds, because the Listen thread may not have started
  // listening yet.
  ASSERT_TRUE(WaitFor([&] { return example.server->StopListening() == RPC_S_OK; }));
  EXPECT_EQ(listening.get(), RPC_S_OK);

  std::vector<std::string> bindings;
  ASSERT_EQ(example.server->InqBindings(bindings), RPC_S_OK);
  EXPECT_EQ(bindings, std::vector<std::string>{"ncalrpc:[ExampleEndpoint]"});
  EXPECT_EQ(example.server->EpRegister(ExampleDescription().id, bindings), RPC_S_OK);
  // Registering with no bindings is refused.
  EXPECT_EQ(example.server->EpRegister(ExampleDescription().id, {}), RPC_S_NO_BINDINGS);

  // A server with no protocol sequence can neither listen nor report bindings.
  RpcServer idle;
  EXPECT_EQ(idle.Listen(1, 10, true), RPC_S_NO_PROTSEQS_REGISTERED);
  EXPECT_EQ(idle.InqBindings(bindings), RPC_S_NO_BINDINGS);
}

TEST_F(RpcRuntimeTest, EndpointsAreLocalNamedAndOwnedByOneServer) {
  RpcServer server;
  EXPECT_EQ(server.UseProtseqEp("ncacn_ip_tcp", 10, "CVNRpcEndpoint", nullptr),
            RPC_S_PROTSEQ_NOT_SUPPORTED);
  // An empty name, a path separator, a leading dot and a space are each refused.
  for (const char* bad : {"", "../x", "a/b", ".hidden", "name with blank"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(server.UseProtseqEp("ncalrpc", 10, bad, nullptr), RPC_S_INVALID_ENDPOINT_FORMAT);
  }
  // A socket file left by a server that ended is taken over; a live one is not.
  const std::string path = EndpointPath("CVNRpcEndpoint");
  // Written so that the endpoint's directory exists before the raw socket is bound into it.
  corvane::test::WriteRootFile("run/corvane/rpc/.keep", "");
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Binding creates the socket file, and closing without listening leaves it behind with nobody
    // serving it.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  ASSERT_EQ(server.UseProtseqEp("ncalrpc", 10, "CVNRpcEndpoint", nullptr), RPC_S_OK);
  RpcServer second;
  // The live server still owns the endpoint, so a second one is refused.
  EXPECT_EQ(second.UseProtseqEp("ncalrpc", 10, "CVNRpcEndpoint", nullptr),
            RPC_S_DUPLICATE_ENDPOINT);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(RpcRuntimeTest, TheDescriptorDecidesWhichUnprivilegedPeersGetIn) {
  // Only root can switch the child to nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  // Opens the test root for others so that nobody can reach the socket path inside it.
  ASSERT_EQ(::chmod(corvane::test::TestRoot().c_str(), 0755), 0);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string capability = "Velmora.CorvaneControlInterface_h4rk2nd8xw0pe";
  struct Case {
    const char* what;
    const char* sddl;
    std::string appContainers;
    DWORD status;
  };
  const std::string everyone = "D:(A;;GA;;;WD)";
  const Case cases[] = {
      {"Everyone admits nobody", "D:(A;;GA;;;WD)", "", RPC_S_OK},
      {"root only refuses nobody", "D:(A;;GA;;;SY)", "", ERROR_ACCESS_DENIED},
      {"a deny entry refuses nobody", "D:(D;;GA;;;S-1-22-1-65534)(A;;GA;;;WD)", "",
       ERROR_ACCESS_DENIED},
      {"a sandboxed nobody without the capability is refused", "D:(A;;GA;;;WD)",
       "65534 otherCapability\n", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    corvane::test::WriteRootFile("etc/corvane/app-containers", c.appContainers);
    SecurityDescriptor descriptor;
    ASSERT_EQ(SecurityDescriptorFromSddl(c.sddl, descriptor), ERROR_SUCCESS);
    ExampleServer example(RPC_C_LISTEN_MAX_CALLS_DEFAULT, {}, &descriptor);
    ::chmod(EndpointPath(kEndpoint).c_str(), 0666);  // let the check at connect time decide
    int output = -1;
    const pid_t child = SpawnChild("as-nobody", output);
    // Reads until the child exits and its end of the pipe closes, so the whole status line is
    // there.
    const std::string said = ReadAll(output);
    ::close(output);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(said, std::to_string(c.status) + "\n");
  }
}

TEST_F(RpcRuntimeTest, APeerThatStallsOrLiesAboutLengthsIsCutOffAndRunDown) {
  RpcServerOptions options;
  // Short limits keep the stalling cases well inside closedByServer's five seconds.
  options.messageTimeoutMs = 200;
  options.bindTimeoutMs = 200;
  ExampleServer example(RPC_C_LISTEN_MAX_CALLS_DEFAULT, options);
  const auto connect = [] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, EndpointPath(kEndpoint).c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const std::string bind =
      EncodeMessage(MessageType::kBind, 0, 0, EncodeBind(ExampleDescription().id));
  const std::string open = EncodeMessage(MessageType::kRequest, 1, kOpen);
  // True once recv returns 0, meaning the server closed the connection. False on an error or when
  // five seconds pass.
  const auto closedByServer = [](int fd) {
    char buffer[256];
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got == 0) return true;
      if (got < 0) return false;
    }
    return false;
  };

  struct Case {
    const char* what;
    std::string sent;
  };
  std::string huge = EncodeMessage(MessageType::kRequest, 2, kAdd);
  huge[8] = 0, huge[9] = 0, huge[10] = 0, huge[11] = 0x10;  // 256 MiB announced
  const Case cases[] = {
      {"stops in the middle of a header", bind + open + std::string("\x01\x03\0\0", 4)},
      {"stops in the middle of a body",
       bind + open +
           EncodeMessage(MessageType::kRequest, 2, kAdd, std::string(36, '\0')).substr(0, 30)},
      {"announces a body beyond the bound", bind + open + huge},
      {"sends a server's message", bind + open + EncodeMessage(MessageType::kResponse, 2, 0)},
  };
  int expectedRundowns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connect();
    ASSERT_TRUE(SendAll(fd, c.sent));
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
    ++expectedRundowns;
    // The counter grows by one per case, so the wait checks each case's rundown separately.
    EXPECT_TRUE(WaitFor([&] { return example.rundowns == expectedRundowns; }));
  }
  // A connection that never binds is closed after the bind time limit.
  const int silent = connect();
  EXPECT_TRUE(closedByServer(silent));
  ::close(silent);
  EXPECT_TRUE(WaitFor([&] { return example.server->ConnectionCount() == 0; }));
  EXPECT_EQ(Session::live, 0);
}

}  // namespace
}  // namespace corvane::platform::rpc
