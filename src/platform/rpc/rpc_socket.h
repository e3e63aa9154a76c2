// Message I/O on a connected Unix socket, shared by the RPC server and client. Every read of a
// message that has begun is bounded in time, and every length comes from a checked header.
#pragma once

#include <string>
#include <string_view>

#include "platform/rpc/rpc_wire.h"

namespace corvane::platform::rpc {

// Waits up to `idleTimeoutMs` (negative: no limit) for a message to begin, then reads its header
// and body within `messageTimeoutMs`. RPC_S_CALL_FAILED when the peer closed or the socket failed,
// ERROR_TIMEOUT when the wait ran out, RPC_S_PROTOCOL_ERROR for a malformed header.
DWORD ReadMessage(int fd, int idleTimeoutMs, int messageTimeoutMs, MessageHeader& header,
                  std::string& body);

// Writes all bytes (never raising SIGPIPE); false when the peer has gone or the socket's send
// time limit ran out.
bool SendAll(int fd, std::string_view bytes);

// The endpoint's socket path: <root>/run/corvane/rpc/<endpoint>.
std::string EndpointPath(std::string_view endpoint);

// Endpoint names are 1 to 64 characters of letters, digits, '_', '-' and '.', not starting with
// '.'.
bool IsValidEndpointName(std::string_view endpoint);

}  // namespace corvane::platform::rpc
