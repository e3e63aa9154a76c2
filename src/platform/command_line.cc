/*
 * Splits a Windows-style command line into the program name and its arguments, taking the name by
 * its own simpler rule and each later argument by the backslash and quote rules.
 */
#include "platform/command_line.h"

namespace corvane::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The program name: no escapes, quotes only delimit.
std::string TakeProgramName(std::string_view line, size_t& pos) {
  std::string name;
  // An unclosed quote runs to the end of the line and becomes the whole name.
  if (pos < line.size() && line[pos] == '"') {
    ++pos;
    while (pos < line.size() && line[pos] != '"') name += line[pos++];
    if (pos < line.size()) ++pos;  // the closing quote
  } else {
    while (pos < line.size() && !IsBlank(line[pos])) name += line[pos++];
  }
  return name;
}

// One argument after the program name, by the run time's backslash and quote rules.
std::string TakeArgument(std::string_view line, size_t& pos) {
  std::string arg;
  bool quoted = false;
  while (pos < line.size()) {
    const char c = line[pos];
    if (!quoted && IsBlank(c)) break;
    if (c == '\\') {
      size_t slashes = 0;
      while (pos < line.size() && line[pos] == '\\') ++slashes, ++pos;
      // For example three backslashes then a quote give one backslash and a literal quote, while
      // four give two backslashes and the quote then toggles quoting on the next pass.
      if (pos < line.size() && line[pos] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
          ++pos;
        }
      } else {
        arg.append(slashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && pos + 1 < line.size() && line[pos + 1] == '"') {
        arg += '"';
        pos += 2;
        continue;
      }
      quoted = !quoted;
      ++pos;
      continue;
    }
    arg += c;
    ++pos;
  }
  return arg;
}

void SkipBlanks(std::string_view line, size_t& pos) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> args;
  size_t pos = 0;
  // An empty line gives no entries; a line starting with a blank gives an empty program name
  // first.
  if (commandLine.empty()) return args;
  args.push_back(TakeProgramName(commandLine, pos));
  SkipBlanks(commandLine, pos);
  while (pos < commandLine.size()) {
    args.push_back(TakeArgument(commandLine, pos));
    SkipBlanks(commandLine, pos);
  }
  return args;
}

}  // namespace corvane::platform
