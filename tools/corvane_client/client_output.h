// What corvane-client's commands share: the exit codes, JSON text, the names of known failure
// codes and the progress display (a bar on a terminal, a line per change otherwise).
#pragma once

#include <cstdint>
#include <string>

namespace corvane::client {

// Exit codes.
constexpr int kExitSuccess = 0;     // StartSuccess, DownloadSuccess
constexpr int kExitError = 1;       // "Result" = "Error"
constexpr int kExitNotRunning = 2;  // StartFail, NotExist
constexpr int kExitConnection = 3;  // no connection, handshake refused, connection lost
constexpr int kExitUsage = 64;      // bad command line

// `text` as a JSON string literal.
std::string JsonString(const std::string& text);

// The name of a failure code the service reports, or null.
const char* ErrorName(std::uint32_t code);

struct ProgressView {
  bool json;
  bool terminal;
  bool drawn = false;
};

// Shows a state and percentage (clamped to 0..100) as a bar or a line.
void DrawProgress(ProgressView& view, const std::string& status, std::int64_t percent);

}  // namespace corvane::client
