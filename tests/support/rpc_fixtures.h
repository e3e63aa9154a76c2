// RPC front-end test support: installers whose answers and progress a test scripts (counting
// the live ones, so a test sees each destroyed), a clock whose one-second pauses the test lets
// pass one at a time, and a server run on a thread of its own with its console lines recorded.
// Header-only: a program that includes it links corvane_rpc.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_installer.h"
#include "rpc/rpc_session_client.h"
#include "rpc/run_rpc_server.h"

namespace corvane::test {

// Shared by every installer a server makes: the answers, the progress pair, and what happened.
struct InstallerScript {
  std::atomic<std::int32_t> isInstalledResult{0};
  std::atomic<std::int32_t> installResult{0};
  std::atomic<std::int64_t> status{0};
  std::atomic<std::int64_t> progress{0};
  // Runs inside InstallService before it answers.
  std::function<void()> duringInstall;

  std::atomic<int> live{0};
  std::atomic<int> made{0};

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;  // "IsServiceInstalled 1", "log: ...", ...
  int progressReads = 0;

  void Record(const std::string& call) {
    {
      std::lock_guard<std::mutex> hold(lock);
      calls.push_back(call);
    }
    changed.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  // Sets the pair and waits until it has been read by two callbacks since.
  void Step(std::int64_t newStatus, std::int64_t newProgress) {
    std::unique_lock<std::mutex> hold(lock);
    status = newStatus;
    progress = newProgress;
    const int target = progressReads + 2;
    changed.wait(hold, [&] { return progressReads >= target; });
  }
};

class ScriptedRpcInstaller : public RpcInstaller {
 public:
  explicit ScriptedRpcInstaller(InstallerScript& script) : _script(script) {
    ++_script.live;
    ++_script.made;
  }
  ~ScriptedRpcInstaller() override { --_script.live; }

  std::int32_t IsServiceInstalled(int serviceId) override {
    _script.Record("IsServiceInstalled " + std::to_string(serviceId));
    return _script.isInstalledResult;
  }
  std::int32_t InstallService(int serviceId) override {
    _script.Record("InstallService " + std::to_string(serviceId));
    if (_script.duringInstall) _script.duringInstall();
    return _script.installResult;
  }
  std::int64_t ProgressStatus() const override {
    {
      std::lock_guard<std::mutex> hold(_script.lock);
      ++_script.progressReads;
    }
    _script.changed.notify_all();
    return _script.status;
  }
  std::int64_t Progress() const override { return _script.progress; }
  std::atomic<bool>& MonitorStopRequested() override { return _stop; }
  void WriteLogLine(const std::string& message) override { _script.Record("log: " + message); }

 private:
  InstallerScript& _script;
  std::atomic<bool> _stop{false};
};

// A clock whose sleeps wait until the test lets them pass: each Release lets that many sleeps
// end; Open lets every sleep pass at once from then on.
class GatedClock : public platform::Clock {
 public:
  platform::DWORD GetTickCount() override { return 0; }
  void Sleep(platform::DWORD) override {
    std::unique_lock<std::mutex> hold(_lock);
    ++_entered;
    _changed.notify_all();
    _changed.wait(hold, [&] { return _open || _permits > 0; });
    if (!_open) --_permits;
  }
  // Waits until `count` sleeps have begun in all; false after five seconds.
  bool WaitForSleeps(int count) {
    std::unique_lock<std::mutex> hold(_lock);
    return _changed.wait_for(hold, std::chrono::seconds(5), [&] { return _entered >= count; });
  }
  int Sleeps() {
    std::lock_guard<std::mutex> hold(_lock);
    return _entered;
  }
  void Release(int count = 1) {
    std::lock_guard<std::mutex> hold(_lock);
    _permits += count;
    _changed.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> hold(_lock);
    _open = true;
    _changed.notify_all();
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  int _entered = 0;
  int _permits = 0;
  bool _open = false;
};

// RunRpcServer on a thread of its own with scripted installers (unless the settings name their
// own); stopped and joined on destruction.
class RpcServerThread {
 public:
  explicit RpcServerThread(InstallerScript& script, platform::Clock* clock,
                           RpcServerSettings settings = {}) {
    if (!settings.sessions.makeInstaller) {
      settings.sessions.makeInstaller = [&script] {
        return std::make_unique<ScriptedRpcInstaller>(script);
      };
    }
    settings.sessions.clock = clock;
    settings.sessions.console = [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(_lock);
      _lines.push_back(line);
    };
    _thread = std::thread([this, settings] {
      status = RunRpcServer(settings);
      done = true;
    });
  }
  ~RpcServerThread() { Stop(); }

  // Connects a client, retrying while the endpoint is not yet open.
  platform::DWORD Connect(std::unique_ptr<RpcSessionClient>& client,
                          RpcSessionClient::ProgressRoutine progress = {}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const platform::DWORD result = RpcSessionClient::Connect(client, progress);
      if (result != platform::RPC_S_SERVER_UNAVAILABLE || std::chrono::steady_clock::now() > end) {
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Stops a server that still runs (a request left for a server that has already returned
  // would end the next one) and joins the thread.
  void Stop() {
    if (!_thread.joinable()) return;
    if (!done) RequestRpcServerStop();
    _thread.join();
  }
  // Waits for a server that returns on its own (a failed set-up).
  void Join() {
    if (_thread.joinable()) _thread.join();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(_lock);
    return _lines;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> hold(_lock);
    _lines.clear();
  }
  // Waits until `line` has been written `count` times; false after five seconds.
  bool WaitForLine(const std::string& line, int count = 1) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      int seen = 0;
      for (const auto& l : Lines()) seen += l == line;
      if (seen >= count) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::atomic<platform::DWORD> status{0xFFFFFFFF};
  std::atomic<bool> done{false};

 private:
  std::mutex _lock;
  std::vector<std::string> _lines;
  std::thread _thread;
};

}  // namespace corvane::test
