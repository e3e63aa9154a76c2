/*
 * Reads and writes framed RPC messages on a connected socket. ReadMessage waits up to the idle
 * limit for the first byte. It then fixes one deadline from the message limit, and that deadline
 * covers both the 16-byte header and the body. ReadExactly spends whatever is left of the deadline
 * across its polls. The body length comes from DecodeHeader, which caps it at kMaxBodySize, so a
 * message can never ask for an unbounded buffer. SendAll loops over partial sends, and
 * IsValidEndpointName rejects '/' and a leading '.' for names that EndpointPath appends to the RPC
 * directory.
 */
#include "platform/rpc/rpc_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "platform/root.h"

namespace corvane::platform::rpc {
namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly `size` bytes before `deadline`.
DWORD ReadExactly(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    // Most messages arrive whole: try to take the bytes before waiting for them.
    const ssize_t taken = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
    if (taken > 0) {
      done += static_cast<std::size_t>(taken);
      continue;
    }
    // A zero-byte recv means the peer closed before the count was reached.
    if (taken == 0) return RPC_S_CALL_FAILED;
    // Only would-block and EINTR lead on to waiting; any other error ends the read.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return RPC_S_CALL_FAILED;
    // The remaining time is recomputed each round, so many short reads cannot stretch the total;
    // with 30 ms left, poll waits at most 30 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ERROR_TIMEOUT;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return RPC_S_CALL_FAILED;
    if (ready == 0) return ERROR_TIMEOUT;
    const ssize_t got = ::recv(fd, out + done, size - done, 0);
    // EINTR or EAGAIN after poll goes back to the nonblocking attempt at the top.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return RPC_S_CALL_FAILED;
    done += static_cast<std::size_t>(got);
  }
  return RPC_S_OK;
}

}  // namespace

DWORD ReadMessage(int fd, int idleTimeoutMs, int messageTimeoutMs, MessageHeader& header,
                  std::string& body) {
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, idleTimeoutMs < 0 ? -1 : idleTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return RPC_S_CALL_FAILED;
    if (ready == 0) return ERROR_TIMEOUT;
    break;
  }
  // The deadline starts only once data is readable, so the idle wait does not eat into the message
  // budget.
  const auto deadline = Clock::now() + std::chrono::milliseconds(messageTimeoutMs);
  char raw[kHeaderSize];
  if (const DWORD status = ReadExactly(fd, raw, sizeof raw, deadline); status != RPC_S_OK) {
    return status;
  }
  if (const DWORD status =
          DecodeHeader(std::span(reinterpret_cast<const std::uint8_t*>(raw), sizeof raw), header);
      status != RPC_S_OK) {
    return status;
  }
  // The length is already capped by DecodeHeader; a zero length makes ReadExactly return RPC_S_OK
  // at once.
  body.resize(header.bodyLength);
  return ReadExactly(fd, body.data(), body.size(), deadline);
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // Zero bytes sent counts as failure so the loop cannot spin; a send timeout shows up here as
    // EAGAIN.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string EndpointPath(std::string_view endpoint) {
  return RootPath("/run/corvane/rpc/") + std::string(endpoint);
}

bool IsValidEndpointName(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.size() > 64 || endpoint.front() == '.') return false;
  for (char c : endpoint) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvane::platform::rpc
