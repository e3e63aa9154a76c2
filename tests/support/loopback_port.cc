#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <utility>

namespace corvane::test {
namespace {

// The system's range for ports it picks itself (a listener on port 0, an outgoing connection).
std::pair<int, int> EphemeralRange() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  int high = 60999;
  range >> low >> high;
  return {low, high};
}

bool CanListenOn(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

// A port the system picked could be handed out again, to the next listener on port 0 (a
// stand-in cloud started in between, say), before the program under test binds it. A port below
// the system's own range is never handed out that way; it is drawn at random, so tests side by
// side seldom draw the same one, and checked to be free.
std::uint16_t FreeLoopbackPort() {
  const auto [low, high] = EphemeralRange();
  const bool below = low > 10000;
  const int first = below ? 10000 : high + 1;
  const int last = below ? low - 1 : 65535;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (CanListenOn(port)) return port;
  }
  return 0;
}

}  // namespace corvane::test
