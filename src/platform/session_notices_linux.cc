/*
 * Watches logind on the system bus and turns its signals into session-change events for the
 * dispatcher. Open subscribes to three signals, each routed to OnSignal with this object as its
 * userdata. The caller then polls fd, events and timeoutMs, and calls Process once the descriptor
 * is ready. Process keeps the deliver callback only while it runs, so OnSignal drops signals
 * handled at any other time. SessionNew carries the session id in its body, while Lock and Unlock
 * carry it in their object path.
 */
#include "platform/session_notices.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/service_dispatcher.h"

namespace corvane::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionPathPrefix = "/org/freedesktop/login1/session";

// logind's session ids are usually numbers ("2"); others ("c1") have no number: 0.
DWORD SessionNumber(const char* id) {
  // Checking the first character rejects a leading sign or blank, which strtoul would accept: "c1"
  // gives 0, "12" gives 12.
  if (id == nullptr || *id < '0' || *id > '9') return 0;
  char* end = nullptr;
  const unsigned long number = std::strtoul(id, &end, 10);
  // Trailing characters ("2a") or a value wider than 32 bits also give 0.
  return *end == '\0' && number <= 0xFFFFFFFFul ? static_cast<DWORD>(number) : 0;
}

class LogindNotices : public SessionNotices {
 public:
  explicit LogindNotices(sd_bus* bus) : _bus(bus) {}
  ~LogindNotices() override { sd_bus_flush_close_unref(_bus); }

  bool Subscribe() {
    // If any match fails, Subscribe returns false and Open drops the object along with its bus.
    return sd_bus_match_signal(_bus, nullptr, kLogind, nullptr, "org.freedesktop.login1.Manager",
                               "SessionNew", &LogindNotices::OnSignal, this) >= 0 &&
           sd_bus_match_signal(_bus, nullptr, kLogind, nullptr, "org.freedesktop.login1.Session",
                               "Lock", &LogindNotices::OnSignal, this) >= 0 &&
           sd_bus_match_signal(_bus, nullptr, kLogind, nullptr, "org.freedesktop.login1.Session",
                               "Unlock", &LogindNotices::OnSignal, this) >= 0;
  }

  int fd() const override { return sd_bus_get_fd(_bus); }
  short events() const override {
    const int events = sd_bus_get_events(_bus);
    return static_cast<short>(events < 0 ? 0 : events);
  }
  int timeoutMs() const override {
    std::uint64_t until = 0;
    // sd-bus reports an absolute CLOCK_MONOTONIC deadline in microseconds, and UINT64_MAX means no
    // deadline.
    if (sd_bus_get_timeout(_bus, &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (until <= nowUs) return 0;
    // Rounding up keeps poll from waking before the deadline: 1500 µs left gives 2 ms. The wait is
    // capped at 60 s.
    const std::uint64_t waitMs = (until - nowUs + 999) / 1000;
    return waitMs > 60000 ? 60000 : static_cast<int>(waitMs);
  }

  bool Process(const std::function<void(DWORD, DWORD)>& deliver) override {
    _deliver = &deliver;
    int result;
    // Bounded, so a flood of messages cannot keep the control thread here.
    for (int round = 0; round < 64 && (result = sd_bus_process(_bus, nullptr)) > 0; ++round) {
    }
    _deliver = nullptr;
    return result >= 0;
  }

 private:
  static int OnSignal(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* notices = static_cast<LogindNotices*>(self);
    // Outside Process there is no callback to hand the notice to.
    if (notices->_deliver == nullptr) return 0;
    const char* member = sd_bus_message_get_member(message);
    if (member == nullptr) return 0;
    if (std::strcmp(member, "SessionNew") == 0) {
      const char* id = nullptr;
      const char* path = nullptr;
      // The body holds the session id and the session's object path; only the id is used.
      if (sd_bus_message_read(message, "so", &id, &path) < 0) return 0;
      (*notices->_deliver)(WTS_SESSION_LOGON, SessionNumber(id));
      return 0;
    }
    const DWORD event = std::strcmp(member, "Unlock") == 0 ? WTS_SESSION_UNLOCK
                        : std::strcmp(member, "Lock") == 0 ? WTS_SESSION_LOCK
                                                           : 0;
    if (event == 0) return 0;
    char* id = nullptr;
    const char* path = sd_bus_message_get_path(message);
    // The last element of the path, unescaped, is the session id, which sd_bus_path_decode
    // allocates. A path outside the prefix gives no event.
    if (path == nullptr || sd_bus_path_decode(path, kSessionPathPrefix, &id) <= 0) return 0;
    const DWORD session = SessionNumber(id);
    std::free(id);
    (*notices->_deliver)(event, session);
    return 0;
  }

  sd_bus* _bus;
  const std::function<void(DWORD, DWORD)>* _deliver = nullptr;
};

}  // namespace

std::unique_ptr<SessionNotices> SessionNotices::Open() {
  // A test root never hears the machine's own sessions.
  const char* root = std::getenv("CORVANE_ROOT");
  if (root != nullptr && *root != '\0') return nullptr;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  auto notices = std::make_unique<LogindNotices>(bus);
  if (!notices->Subscribe()) return nullptr;
  return notices;
}

}  // namespace corvane::platform
