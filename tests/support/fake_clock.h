// A clock whose time moves only when someone sleeps on it, so waits of minutes run at once.
#pragma once

#include <functional>
#include <vector>

#include "platform/clock.h"

namespace corvane::test {

class FakeClock : public platform::Clock {
 public:
  explicit FakeClock(platform::DWORD start = 5000) : _now(start) {}

  platform::DWORD GetTickCount() override { return _now; }
  void Sleep(platform::DWORD milliseconds) override {
    _now += milliseconds;
    sleeps.push_back(milliseconds);
    if (onSleep) onSleep(milliseconds);
  }

  // Every sleep asked for, in order.
  std::vector<platform::DWORD> sleeps;
  // Called after each sleep: lets a test change the world while the code under test waits.
  std::function<void(platform::DWORD)> onSleep;

 private:
  platform::DWORD _now;
};

}  // namespace corvane::test
