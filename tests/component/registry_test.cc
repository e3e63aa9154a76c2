// links: corvane_platform
// The file-backed registry on a temporary root.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_root.h"

namespace corvane::platform {
namespace {

class RegistryTest : public test::RootTest {};

TEST_F(RegistryTest, StoresTypedValuesAndChecksTheTypeOnRead) {
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(RegistryKey::Open("SOFTWARE\\Velmora", KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegistryKey::Create("SOFTWARE\\Velmora", KEY_SET_VALUE | KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(key->SetDword("Count", 0xDEADBEEF), ERROR_SUCCESS);
  EXPECT_EQ(key->SetString("Name", "with \"quotes\" and \\ back"), ERROR_SUCCESS);

  std::unique_ptr<RegistryKey> reader;
  ASSERT_EQ(RegistryKey::Open("software\\VELMORA", KEY_QUERY_VALUE, &reader), ERROR_SUCCESS);
  DWORD number = 0;
  std::string text;
  EXPECT_EQ(reader->GetDword("count", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 0xDEADBEEFu);
  EXPECT_EQ(reader->GetString("Name", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "with \"quotes\" and \\ back");
  EXPECT_EQ(reader->GetDword("Name", &number), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(reader->GetDword("Missing", &number), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reader->SetDword("Count", 1), ERROR_ACCESS_DENIED);  // opened for reading only
  EXPECT_EQ(key->DeleteValue("Count"), ERROR_SUCCESS);
  EXPECT_EQ(reader->GetDword("Count", &number), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, TheThirtyTwoBitViewOfSoftwareIsItsOwnKey) {
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(
      RegistryKey::Create("SOFTWARE\\Velmora\\UpdateDev", KEY_SET_VALUE | KEY_WOW64_32KEY, &key),
      ERROR_SUCCESS);
  key->SetDword("LastCheckPeriodSec", 60);
  DWORD value = 0;
  EXPECT_EQ(RegGetDword("SOFTWARE\\Velmora\\UpdateDev", "LastCheckPeriodSec",
                        RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY, &value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 60u);
  EXPECT_EQ(
      RegGetDword("SOFTWARE\\Velmora\\UpdateDev", "LastCheckPeriodSec", RRF_RT_REG_DWORD, &value),
      ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(
      test::TestRoot() + "/etc/corvane/registry/HKLM/SOFTWARE/WOW6432Node/Velmora/UpdateDev"));
}

TEST_F(RegistryTest, TheBoardNameComesFromTheRootWhenItHoldsTheBiosKey) {
  const std::string bios = "HARDWARE\\DESCRIPTION\\System\\BIOS";
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(RegistryKey::Create(bios, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  std::unique_ptr<RegistryKey> reader;
  ASSERT_EQ(RegistryKey::Open(bios, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &reader), ERROR_SUCCESS);
  std::string board;
  EXPECT_EQ(reader->GetString("BaseBoardProduct", &board),
            ERROR_FILE_NOT_FOUND);  // overridden: absent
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
  EXPECT_EQ(reader->SetString("BaseBoardProduct", "x"), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace corvane::platform
