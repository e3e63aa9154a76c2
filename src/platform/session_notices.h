// Session changes from logind, for the service dispatcher: a new session (a logon), and a
// session locked or unlocked, each turned into a session-change event with the session's id.
// Only on a real machine (CORVANE_ROOT unset) whose system bus answers; under a test root the
// session changes come from `corvane-sc control` alone.
#pragma once

#include <functional>
#include <memory>

#include "platform/errors.h"

namespace corvane::platform {

class SessionNotices {
 public:
  // Null when there is nothing to watch (a test root, no system bus, logind absent).
  static std::unique_ptr<SessionNotices> Open();
  virtual ~SessionNotices() = default;

  // What to poll: the descriptor, its events, and the longest wait in milliseconds (-1: none).
  virtual int fd() const = 0;
  virtual short events() const = 0;
  virtual int timeoutMs() const = 0;
  // Handles what arrived; `deliver` gets (event type, session id) for each notice. False when
  // the connection is lost (then stop polling it).
  virtual bool Process(const std::function<void(DWORD eventType, DWORD sessionId)>& deliver) = 0;
};

}  // namespace corvane::platform
