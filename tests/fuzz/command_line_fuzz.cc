// links: corvane_platform
// Command lines split by the Windows quoting rules: never more arguments than the text allows,
// plain words split at blanks, and any argument list quoted by the inverse rules comes back
// exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/command_line.h"

namespace corvane::fuzz {
namespace {

using platform::SplitCommandLine;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Show(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// Text without quotes or backslashes: the program name runs to the first blank, then words.
std::vector<std::string> SplitPlainWords(std::string_view line) {
  std::vector<std::string> args;
  if (line.empty()) return args;
  std::size_t pos = 0;
  while (pos < line.size() && !IsBlank(line[pos])) ++pos;
  args.emplace_back(line.substr(0, pos));
  while (pos < line.size()) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !IsBlank(line[pos])) ++pos;
    if (pos > start) args.emplace_back(line.substr(start, pos - start));
  }
  return args;
}

// Quotes one argument so that the run time's rules give it back: backslashes are doubled before
// a quote and before the closing quote, and each quote is escaped.
std::string Quote(std::string_view arg) {
  std::string quoted = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    quoted += c;
  }
  quoted.append(2 * slashes, '\\');
  return quoted + "\"";
}

void CheckSplit(std::string_view line) {
  const std::vector<std::string> args = SplitCommandLine(line);
  FUZZ_CHECK(args.size() <= line.size() + 1, "more arguments than bytes: " + Show(args));
  FUZZ_CHECK(line.empty() == args.empty(), "arguments without text, or text without any");
  std::size_t bytes = 0;
  for (const std::string& arg : args) bytes += arg.size();
  FUZZ_CHECK(bytes <= line.size(), "arguments longer than the line: " + Show(args));
  if (!line.empty() && line[0] == '"') {
    FUZZ_CHECK(args[0].find('"') == std::string::npos, "a quote in a quoted program name");
  }
  if (line.find_first_of("\"\\") == std::string_view::npos) {
    FUZZ_CHECK(args == SplitPlainWords(line), "plain words split as " + Show(args));
  }
}

// The input's NUL-separated pieces as a program name and arguments, joined by the inverse rules.
void CheckRoundTrip(std::string_view text) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\0', start);
    args.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (args[0].find('"') != std::string::npos) return;  // a program name cannot hold one
  std::string line = "\"" + args[0] + "\"";
  for (std::size_t i = 1; i < args.size(); ++i) line += " " + Quote(args[i]);
  FUZZ_CHECK(SplitCommandLine(line) == args,
             "'" + line + "' split as " + Show(SplitCommandLine(line)) + ", not " + Show(args));
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::fuzz::CheckSplit(text);
  corvane::fuzz::CheckRoundTrip(text);
  return 0;
}
