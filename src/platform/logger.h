// Logger: where a library below the product writes its log lines. The owner of the log (the
// installer) implements it; the download and cloud code take it, so they name no one above them.
#pragma once

#include <fmt/printf.h>

#include <exception>
#include <string>
#include <string_view>

namespace corvane::platform {

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one line made from a printf-style format, formatted type-safely (a format that does
  // not match its arguments is written as it stands). Returns the characters written, 0 when no
  // line was written.
  template <typename... Args>
  int WriteLog(std::string_view format, const Args&... args) {
    return WriteLogLine(FormatLogMessage(format, args...));
  }

 protected:
  // Writes `message` as one line of the log. May be called from any thread.
  virtual int WriteLogLine(const std::string& message) = 0;

 private:
  template <typename... Args>
  static std::string FormatLogMessage(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return std::string(format);
    } else {
      try {
        return fmt::sprintf(format, args...);
      } catch (const std::exception&) {
        return std::string(format);
      }
    }
  }
};

}  // namespace corvane::platform
