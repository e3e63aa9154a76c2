// Channel test support: an installer whose answers and progress a test scripts, a host that
// records what the server reports, and value-set helpers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel_host.h"
#include "channel/channel_installer.h"
#include "channel/value_set.h"

namespace corvane::test {

class ScriptedInstaller : public ChannelInstaller {
 public:
  std::int32_t IsServiceInstalled(int serviceId) override {
    Record("IsServiceInstalled " + std::to_string(serviceId));
    return isInstalledStatus.load();
  }
  std::int32_t InstallService(int serviceId) override {
    Record("InstallService " + std::to_string(serviceId));
    std::function<void(ScriptedInstaller&)> during;
    {
      std::lock_guard<std::mutex> hold(lock);
      during = duringInstall;
    }
    if (during) during(*this);
    return installStatus.load();
  }
  void ResetProgressStatus() override {
    Record("ResetProgressStatus");
    status = 0;
    progress = 0;
  }
  ChannelProgress GetProgressStatus() override {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++polls;
    }
    polled.notify_all();
    return CurrentProgress();
  }
  ChannelProgress CurrentProgress() const override { return {status.load(), progress.load()}; }
  void WriteLogLine(const std::string& message) override { Record("log: " + message); }

  // Sets the pair and waits until the progress thread has polled twice since.
  void Step(std::int64_t newStatus, std::int64_t newProgress) {
    status = newStatus;
    progress = newProgress;
    std::unique_lock<std::mutex> hold(lock);
    const int target = polls + 2;
    polled.wait(hold, [&] { return polls >= target; });
  }

  // What an installation does while it runs; the server's thread reads it, so it is set under
  // the lock (a client process in between is no ordering the thread checker can see).
  void SetDuringInstall(std::function<void(ScriptedInstaller&)> during) {
    std::lock_guard<std::mutex> hold(lock);
    duringInstall = std::move(during);
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }

  std::atomic<std::int32_t> isInstalledStatus{0};
  std::atomic<std::int32_t> installStatus{0};
  std::atomic<std::int64_t> status{0};
  std::atomic<std::int64_t> progress{0};

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  std::mutex lock;
  std::condition_variable polled;
  std::function<void(ScriptedInstaller&)> duringInstall;
  int polls = 0;
  std::vector<std::string> calls;
};

class RecordingHost : public ChannelHost {
 public:
  void WriteErrorEvent(const std::string& text) override { Add(events, text); }
  void OutputDebug(const std::string& text) override { Add(debug, text); }

  // Waits until some line of `which` contains `part`.
  bool WaitFor(const std::vector<std::string>& which, const std::string& part, int timeoutMs) {
    std::unique_lock<std::mutex> hold(lock);
    return added.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
      for (const auto& line : which)
        if (line.find(part) != std::string::npos) return true;
      return false;
    });
  }

  std::mutex lock;
  std::condition_variable added;
  std::vector<std::string> events;
  std::vector<std::string> debug;

 private:
  void Add(std::vector<std::string>& to, const std::string& text) {
    {
      std::lock_guard<std::mutex> hold(lock);
      to.push_back(text);
    }
    added.notify_all();
  }
};

inline VelmoraValueSet::AEFValueSet& Request(VelmoraValueSet::AEFValueSet& set,
                                             const std::u16string& command,
                                             const std::u16string& service = u"") {
  set.Clear();
  set.SetString("Command", command);
  if (!service.empty()) set.SetString("ServiceName", service);
  return set;
}

}  // namespace corvane::test
