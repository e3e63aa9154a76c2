// The one clock of the system: a 32-bit millisecond tick count and a sleep. Waits of seconds are
// written against this interface so that tests can run them on a fake clock in microseconds.
#pragma once

#include "platform/errors.h"

namespace corvane::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; wraps after about 49.7 days like the real tick count.
  virtual DWORD GetTickCount() = 0;
  virtual void Sleep(DWORD milliseconds) = 0;
};

// The real clock (monotonic), shared by the whole process.
Clock& SystemClock();

}  // namespace corvane::platform
