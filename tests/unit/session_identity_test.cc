// links: corvane_platform
// Who is an administrator, and what a linked (full) token is, decided on identity data alone.
#include <grp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/sessions.h"

namespace corvane::platform {
namespace {

// IsAdministrator accepts uid 0, a primary gid in the list, or any supplementary gid in the list.
// A uid that equals an administrator gid, such as 27, counts for nothing.
TEST(SessionIdentityTest, AdministratorsAreRootAndMembersOfAnAdministratorGroup) {
  const std::vector<gid_t> administratorGroups = {27, 4};
  struct Case {
    const char* name;
    Credentials credentials;
    bool administrator;
  };
  const Case cases[] = {
      {"root", {0, 0, {0}}, true},
      {"plain user", {1000, 1000, {1000, 24, 100}}, false},
      {"supplementary member", {1000, 1000, {1000, 4}}, true},
      {"primary group only", {1001, 27, {}}, true},
      {"uid equal to a group id means nothing", {27, 1000, {1000}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAdministrator(c.credentials, administratorGroups), c.administrator);
  }
  // With an empty list no group can qualify, so even a primary group of 27 gives false.
  EXPECT_FALSE(IsAdministrator({1000, 27, {27}}, {})) << "no administrator groups on the machine";
}

TEST(SessionIdentityTest, LinkedTokenRunsAsRootWithRootsProfileAndTheSessionsDisplay) {
  // The ids come from this machine's group database, so the test is skipped where none exists.
  const auto administratorGroups = AdministratorGroupIds();
  if (administratorGroups.empty()) GTEST_SKIP() << "this machine has no administrator group";
  // The user is an administrator only through a supplementary group, and GetLinkedToken needs that
  // before it builds anything.
  const UserToken user{"alice",
                       "/home/alice",
                       "/bin/bash",
                       {1000, 1000, {1000, administratorGroups.front()}},
                       {{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}};
  UserToken linked;
  ASSERT_TRUE(GetLinkedToken(user, &linked));
  EXPECT_EQ(linked.credentials.uid, 0u);
  EXPECT_EQ(linked.credentials.gid, 0u);
  // The linked token keeps none of the user's groups, only group 0.
  EXPECT_EQ(linked.credentials.groups, std::vector<gid_t>{0});
  // Root tools that honour HOME must never load code from the user's home.
  EXPECT_EQ(linked.userName, "root");
  EXPECT_EQ(linked.homeDirectory, "/root");
  EXPECT_EQ(linked.sessionVariables, user.sessionVariables) << "its windows reach the desktop";

  // The block is built from the linked token, so HOME, USER and LOGNAME come from root while the
  // session variables are copied in. Each entry must appear exactly once, so no user value
  // survives beside root's.
  const auto block = CreateEnvironmentBlock(linked);
  for (const char* entry : {"HOME=/root", "USER=root", "LOGNAME=root", "DISPLAY=:0",
                            "XDG_RUNTIME_DIR=/run/user/1000"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(std::count(block.begin(), block.end(), entry), 1);
  }
}

TEST(SessionIdentityTest, OnlySudoAndWheelMakeAdministrators) {
  // adm only reads the logs: its members must not run installers as root.
  const auto administratorGroups = AdministratorGroupIds();
  // Groups missing on this machine are skipped, so only those that getgrnam finds are checked.
  for (const char* name : {"adm", "staff", "users"}) {
    SCOPED_TRACE(name);
    if (const group* entry = ::getgrnam(name)) {
      EXPECT_EQ(std::count(administratorGroups.begin(), administratorGroups.end(), entry->gr_gid),
                0);
      UserToken linked;
      // Membership of such a group alone gives no linked token.
      EXPECT_FALSE(
          GetLinkedToken({"eve", "/home/eve", "/bin/sh", {1002, 1002, {entry->gr_gid}}}, &linked));
    }
  }
  // Where sudo or wheel exists, its gid must appear in the administrator list exactly once.
  for (const char* name : {"sudo", "wheel"}) {
    SCOPED_TRACE(name);
    if (const group* entry = ::getgrnam(name)) {
      EXPECT_EQ(std::count(administratorGroups.begin(), administratorGroups.end(), entry->gr_gid),
                1);
    }
  }
}

TEST(SessionIdentityTest, UserWhoIsNoAdministratorHasNoLinkedToken) {
  std::vector<gid_t> groups = {1000};
  // A group id no administrator group has.
  const auto administratorGroups = AdministratorGroupIds();
  // Counting up from 60000 finds the first id that is not in the administrator list, so the user
  // holds no administrator group whatever this machine has.
  gid_t other = 60000;
  while (std::count(administratorGroups.begin(), administratorGroups.end(), other)) ++other;
  groups.push_back(other);
  UserToken linked{"unchanged", "", "", {}};
  EXPECT_FALSE(GetLinkedToken({"bob", "/home/bob", "/bin/sh", {1000, 1000, groups}}, &linked));
  // A refused call leaves the output token untouched.
  EXPECT_EQ(linked.userName, "unchanged");
}

}  // namespace
}  // namespace corvane::platform
