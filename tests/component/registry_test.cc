// links: corvane_platform
// The file-backed registry on a temporary root.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_root.h"

namespace corvane::platform {
namespace {

// Checks the file-backed registry under a temporary root: keys are created and opened with access
// rights, names match regardless of case, and reads check the stored type. A 32-bit view of a
// SOFTWARE key lands under a WOW6432Node folder. The BIOS key comes from the root when the root
// holds it, and from the machine's DMI board name otherwise. Creation is raced by forked processes
// on a fresh hive, and changes need the hive's lock file while reads do not.
class RegistryTest : public test::RootTest {};

TEST_F(RegistryTest, StoresTypedValuesAndChecksTheTypeOnRead) {
  std::unique_ptr<RegistryKey> key;
  // Opening first proves the key is absent, so the Create below really makes it.
  ASSERT_EQ(RegistryKey::Open("SOFTWARE\\Velmora", KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegistryKey::Create("SOFTWARE\\Velmora", KEY_SET_VALUE | KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(key->SetDword("Count", 0xDEADBEEF), ERROR_SUCCESS);
  EXPECT_EQ(key->SetString("Name", "with \"quotes\" and \\ back"), ERROR_SUCCESS);

  std::unique_ptr<RegistryKey> reader;
  // Paths and value names match regardless of case: this path reaches the key written above, and
  // "count" below finds "Count".
  ASSERT_EQ(RegistryKey::Open("software\\VELMORA", KEY_QUERY_VALUE, &reader), ERROR_SUCCESS);
  DWORD number = 0;
  std::string text;
  EXPECT_EQ(reader->GetDword("count", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 0xDEADBEEFu);
  EXPECT_EQ(reader->GetString("Name", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "with \"quotes\" and \\ back");
  // A string value is not converted when read as a DWORD; the type mismatch is its own error,
  // distinct from a missing value.
  EXPECT_EQ(reader->GetDword("Name", &number), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(reader->GetDword("Missing", &number), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reader->SetDword("Count", 1), ERROR_ACCESS_DENIED);  // opened for reading only
  // The deletion through the writing handle is seen by the separate reader, so values are not
  // fixed at the time a key is opened.
  EXPECT_EQ(key->DeleteValue("Count"), ERROR_SUCCESS);
  EXPECT_EQ(reader->GetDword("Count", &number), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, TheThirtyTwoBitViewOfSoftwareIsItsOwnKey) {
  std::unique_ptr<RegistryKey> key;
  // KEY_WOW64_32KEY puts this SOFTWARE key in the 32-bit view, a separate key from the 64-bit one
  // of the same path.
  ASSERT_EQ(
      RegistryKey::Create("SOFTWARE\\Velmora\\UpdateDev", KEY_SET_VALUE | KEY_WOW64_32KEY, &key),
      ERROR_SUCCESS);
  key->SetDword("LastCheckPeriodSec", 60);
  DWORD value = 0;
  EXPECT_EQ(RegGetDword("SOFTWARE\\Velmora\\UpdateDev", "LastCheckPeriodSec",
                        RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY, &value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 60u);
  // Without RRF_SUBKEY_WOW6432KEY the read looks in the 64-bit view, where nothing was written.
  EXPECT_EQ(
      RegGetDword("SOFTWARE\\Velmora\\UpdateDev", "LastCheckPeriodSec", RRF_RT_REG_DWORD, &value),
      ERROR_FILE_NOT_FOUND);
  // Each path segment is a folder under the hive's folder, with WOW6432Node inserted after
  // SOFTWARE for the 32-bit view.
  EXPECT_TRUE(std::filesystem::exists(
      test::TestRoot() + "/etc/corvane/registry/HKLM/SOFTWARE/WOW6432Node/Velmora/UpdateDev"));
}

TEST_F(RegistryTest, TheBoardNameComesFromTheRootWhenItHoldsTheBiosKey) {
  const std::string bios = "HARDWARE\\DESCRIPTION\\System\\BIOS";
  std::unique_ptr<RegistryKey> key;
  // Creating the BIOS key inside the root is what makes the root override the machine.
  ASSERT_EQ(RegistryKey::Create(bios, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  std::unique_ptr<RegistryKey> reader;
  ASSERT_EQ(RegistryKey::Open(bios, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &reader), ERROR_SUCCESS);
  std::string board;
  EXPECT_EQ(reader->GetString("BaseBoardProduct", &board),
            ERROR_FILE_NOT_FOUND);  // overridden: absent
  // A key held by the root accepts writes, and the already open reader sees the new value at once.
  key->SetString("BaseBoardProduct", "X99 Test Board");
  EXPECT_EQ(reader->GetString("BaseBoardProduct", &board), ERROR_SUCCESS);
  EXPECT_EQ(board, "X99 Test Board");
}

TEST_F(RegistryTest, WithoutAnOverrideTheBiosKeyReflectsTheMachine) {
  std::unique_ptr<RegistryKey> reader;
  ASSERT_EQ(RegistryKey::Open("HARDWARE\\DESCRIPTION\\System\\BIOS", KEY_QUERY_VALUE, &reader),
            ERROR_SUCCESS);
  std::string board;
  std::ifstream dmi("/sys/class/dmi/id/board_name");
  std::string expected;
  if (!std::getline(dmi, expected)) GTEST_SKIP() << "this machine publishes no board name";
  EXPECT_EQ(reader->GetString("BaseBoardProduct", &board), ERROR_SUCCESS);
  EXPECT_EQ(board, expected);
  // The machine-backed key refuses writes even though the reader holds it open.
  EXPECT_EQ(reader->SetString("BaseBoardProduct", "x"), ERROR_ACCESS_DENIED);
}

// Processes that create keys at once on a hive that does not exist yet all succeed: the hive's
// folder (which holds the lock file) is made before the lock is taken.
TEST_F(RegistryTest, ProcessesCreatingKeysAtOnceOnAFreshHiveAllSucceed) {
  // With i % 4 naming the key, four processes race to create each of four keys, so creating a key
  // another process just made must also succeed.
  constexpr int kRounds = 60;
  constexpr int kProcesses = 16;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Clearing the root removes the hive, so every round starts without its folder or lock file.
    test::ClearTestRoot();
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::unique_ptr<RegistryKey> key;
        const std::string name = "SOFTWARE\\Velmora\\Race\\Key" + std::to_string(i % 4);
        ::_exit(RegistryKey::Create(name, KEY_SET_VALUE, &key) == ERROR_SUCCESS ? 0 : 1);
      }
      children.push_back(child);
    }
    for (const pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      // A nonzero exit or a death by signal counts as a failure; failures are summed over all
      // rounds.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(RegistryTest, WithoutTheHiveLockNoValueChanges) {
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(RegistryKey::Create("SOFTWARE\\Velmora", KEY_SET_VALUE | KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(key->SetDword("Count", 1), ERROR_SUCCESS);
  // The lock file sits directly in the hive's folder, beside the key folders.
  const std::string lock = test::TestRoot() + "/etc/corvane/registry/HKLM/.lock";
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);  // a lock file that cannot be opened
  // Setting, deleting and creating all need the lock and fail as access denied without it.
  EXPECT_EQ(key->SetDword("Count", 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(key->DeleteValue("Count"), ERROR_ACCESS_DENIED);
  std::unique_ptr<RegistryKey> created;
  EXPECT_EQ(RegistryKey::Create("SOFTWARE\\Other", KEY_SET_VALUE, &created), ERROR_ACCESS_DENIED);
  DWORD count = 0;
  // Reads need no lock and still show the value from before the refused change.
  EXPECT_EQ(key->GetDword("Count", &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);
  // The refused Create left no key behind.
  EXPECT_EQ(RegistryKey::Open("SOFTWARE\\Other", KEY_QUERY_VALUE, &created), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace corvane::platform
