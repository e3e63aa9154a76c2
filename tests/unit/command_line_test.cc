// links: corvane_platform
// Command lines are split exactly as the Windows run time splits them.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace corvane::platform {
namespace {

TEST(SplitCommandLine, FollowsTheWindowsQuotingRules) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"prog", {"prog"}},
      {"\"/opt/with blanks/setup.exe\"", {"/opt/with blanks/setup.exe"}},
      {"msiexec /i \"/a b/x.msi\" /quiet", {"msiexec", "/i", "/a b/x.msi", "/quiet"}},
      {"prog  a\tb   ", {"prog", "a", "b"}},
      {"\"C:\\dir\\\" arg", {"C:\\dir\\", "arg"}},  // no escapes in the program name
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},            // 2n+1 backslashes: n and a quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},         // 2n backslashes: n, quote toggles
      {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},          // backslashes alone are literal
      {"p \"\"", {"p", ""}},
      {"p \"say \"\"hi\"\"\"", {"p", "say \"hi\""}},
      {"p ab\"c d\"e", {"p", "abc de"}},
      {"p ; rm -rf / | x", {"p", ";", "rm", "-rf", "/", "|", "x"}},  // no shell meaning
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(SplitCommandLine(line), expected) << line;
}

TEST(Win32Codes, HresultFromWin32AndErrnoMapping) {
  EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
  EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)), 0x80070003u);
  EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(0x80004005u)), 0x80004005u);  // already one
  EXPECT_EQ(Win32ErrorFromErrno(ENOENT), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Win32ErrorFromErrno(ENOENT, true), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Win32ErrorFromErrno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Win32ErrorFromErrno(EEXIST), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Win32ErrorFromErrno(ENOTDIR), ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace corvane::platform
