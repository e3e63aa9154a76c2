#include "platform/debug_output.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/root.h"
#include "platform/syslog_line.h"

namespace corvane::platform {
namespace {

// Facility user (1) and priority debug (7) or error (3), as <facility * 8 + priority>.
constexpr int kUserDebugPriority = 1 * 8 + 7;
constexpr int kUserErrorPriority = 1 * 8 + 3;

// "<15>Mmm dd hh:mm:ss ident[pid]: text", the classic syslog line that journald and rsyslog read.
std::string SyslogLine(int priority, std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string line = "<";
  line += std::to_string(priority);
  line += '>';
  line += stamp;
  line += ' ';
  line += program_invocation_short_name;
  line += '[';
  line += std::to_string(::getpid());
  line += "]: ";
  line += text;
  return line;
}

}  // namespace

void SendSyslogLine(int priority, std::string_view text) {
  const std::string socketPath = RootPath("/dev/log");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const std::string line = SyslogLine(priority, text);
  // The log reader normally keeps up; one that does not costs a line, not the caller's progress.
  const timeval sendLimit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    while (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
}

void OutputDebugString(std::string_view text) { SendSyslogLine(kUserDebugPriority, text); }

void OutputDebugError(std::string_view text) { SendSyslogLine(kUserErrorPriority, text); }

}  // namespace corvane::platform
