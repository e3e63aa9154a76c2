/*
 * Implements the process clock over std::chrono::steady_clock and std::this_thread::sleep_for.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace corvane::platform {
namespace {

class MonotonicClock final : public Clock {
 public:
  DWORD GetTickCount() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Truncating the millisecond count to 32 bits gives the tick count's wrap.
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  void Sleep(DWORD milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

}  // namespace

Clock& SystemClock() {
  // A function-local static, created on first use and shared by every caller.
  static MonotonicClock clock;
  return clock;
}

}  // namespace corvane::platform
