// links: corvane_platform
// The console session named by the root, the tokens of its user and the environment a process of
// that user starts with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/sessions.h"
#include "support/temp_root.h"

namespace corvane::platform {
namespace {

using test::RootTest;
using test::TestRoot;
using test::WriteRootFile;

// Under the test root this file names the console user; each test writes it before asking for the
// session.
constexpr const char* kConsoleSessionFile = "/run/corvane/console-session";

class SessionConsoleTest : public RootTest {};

TEST_F(SessionConsoleTest, RootNamesTheConsoleUserOrNobody) {
  struct Case {
    const char* name;
    const char* fileText;
    bool session;
    std::optional<uid_t> userId;
  };
  // Only whitespace means nobody is at the console; a name no account has still gives a session,
  // just without a user id, and then no token.
  const Case cases[] = {
      {"empty file: nobody at the console", "", false, std::nullopt},
      {"blank lines: nobody at the console", " \n\n", false, std::nullopt},
      {"a known user", "root\n", true, 0},
      {"an unknown user: a session without a user", "no-such-user-corvane\n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the file, so nothing needs clearing between cases.
    WriteRootFile(kConsoleSessionFile, c.fileText);
    const auto session = GetActiveConsoleSession();
    ASSERT_EQ(session.has_value(), c.session);
    if (!session) continue;
    EXPECT_EQ(session->userId, c.userId);
    UserToken token;
    // A token is available exactly when the session has a user id.
    EXPECT_EQ(QueryUserToken(*session, &token), c.userId.has_value());
  }
}

TEST_F(SessionConsoleTest, UserTokenIsTheUsersIdentityFromTheUserDatabase) {
  // No trailing newline here: the name is read the same with or without one.
  WriteRootFile(kConsoleSessionFile, "root");
  const auto session = GetActiveConsoleSession();
  ASSERT_TRUE(session);
  UserToken token;
  ASSERT_TRUE(QueryUserToken(*session, &token));
  EXPECT_EQ(token.userName, "root");
  EXPECT_EQ(token.homeDirectory, "/root");
  EXPECT_EQ(token.credentials.uid, 0u);
  EXPECT_EQ(token.credentials.gid, 0u);
  // The supplementary groups include root's primary group 0.
  EXPECT_NE(std::find(token.credentials.groups.begin(), token.credentials.groups.end(), 0u),
            token.credentials.groups.end());
}

TEST_F(SessionConsoleTest, EnvironmentIsTheUsersProfileOverTheMachinesVariables) {
  // Quotes of both kinds are stripped, the comment and blank line skipped, the line with an
  // invalid name dropped, and HOME yields to the user's home.
  WriteRootFile("/etc/environment",
                "# machine-wide variables\n"
                "PATH=\"/opt/vendor/bin:/usr/bin:/bin\"\n"
                "VENDOR_HOME='/opt/vendor'\n"
                "HOME=/should/not/win\n"
                "not-a-name=1\n"
                "\n");
  ::setenv("CORVANE_SESSION_TEST_CALLER", "1", 1);
  const auto block =
      CreateEnvironmentBlock({"alice", "/home/alice", "/bin/bash", {1000, 1000, {}}});
  ::unsetenv("CORVANE_SESSION_TEST_CALLER");

  // Entries are sorted by name and include CORVANE_ROOT, so the user's process sees the same root.
  const std::vector<std::string> expected = {
      "CORVANE_ROOT=" + TestRoot(),
      "HOME=/home/alice",
      "LOGNAME=alice",
      "PATH=/opt/vendor/bin:/usr/bin:/bin",
      "SHELL=/bin/bash",
      "USER=alice",
      "VENDOR_HOME=/opt/vendor",
  };
  EXPECT_EQ(block, expected) << "nothing of the caller's own environment is inherited";
}

TEST_F(SessionConsoleTest, EnvironmentWithoutMachineVariablesHasTheDefaultPath) {
  // With no environment file under the root, PATH falls back to this standard list.
  const auto block = CreateEnvironmentBlock({"bob", "/home/bob", "/bin/sh", {1001, 1001, {}}});
  EXPECT_NE(std::find(block.begin(), block.end(),
                      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
            block.end());
}

}  // namespace
}  // namespace corvane::platform
