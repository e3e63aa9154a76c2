/*
 * Formats what the client's commands print. JsonString escapes text into a quoted JSON literal.
 * ErrorName maps a failure code to a fixed name. DrawProgress shows a clamped percentage either as
 * a bar redrawn in place or as one line per call, and it sets view.drawn when a bar is left
 * unfinished.
 */
#include "client_output.h"

#include <cstdio>

namespace corvane::client {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Bytes are read as unsigned, so UTF-8 bytes of 0x80 and above fail the `c < 0x20` test and pass
  // through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

const char* ErrorName(std::uint32_t code) {
  switch (code) {
    case 0x80004001u:
      return "E_NOTIMPL";
    case 0x80004005u:
      return "E_FAIL";
    case 0x80070057u:
      return "E_INVALIDARG";
    case 0x8007000Eu:
      return "E_OUTOFMEMORY";
    case 0x8007000Du:
      return "ERROR_INVALID_DATA";
    case 0x80070005u:
      return "E_ACCESSDENIED";
    case 1053:
      return "ERROR_SERVICE_REQUEST_TIMEOUT";
    case 1058:
      return "ERROR_SERVICE_DISABLED";
    case 0xA0810004u:
      return "download: out of memory";
    case 0xA0810005u:
      return "download: empty body";
    case 0xA0810006u:
      return "download: checksum mismatch";
    case 0xA0810007u:
      return "download: not an archive";
    default:
      return nullptr;
  }
}

void DrawProgress(ProgressView& view, const std::string& status, std::int64_t percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (view.terminal) {
    const int width = 30;
    // Integer division rounds down, so 50 gives 15 of 30 cells and 99 gives 29.
    const int filled = static_cast<int>(percent * width / 100);
    // The leading \r returns to the start of the line, so each call overwrites the previous bar
    // instead of adding a line.
    std::printf("\r[%s%s] %-17s %3lld%%",
                std::string(static_cast<std::size_t>(filled), '#').c_str(),
                std::string(static_cast<std::size_t>(width - filled), ' ').c_str(), status.c_str(),
                static_cast<long long>(percent));
    // This flag tells the caller to print a newline once the bar is finished.
    view.drawn = true;
  } else {
    std::printf("%s %lld%%\n", status.c_str(), static_cast<long long>(percent));
  }
  std::fflush(stdout);
}

}  // namespace corvane::client
