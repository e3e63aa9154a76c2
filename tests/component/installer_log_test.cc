// The installer log's line format and the progress fields, on a temporary root.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "installer/service_installer.h"
#include "support/temp_root.h"
#include "support/test_installer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class InstallerLogTest : public test::RootTest {};

TEST_F(InstallerLogTest, WritesTimestampMessageAndCrLfByteForByte) {
  test::TestInstaller installer;
  // Arguments are formatted printf-style, so %% becomes a single %, and the call returns a
  // positive count.
  EXPECT_GT(installer.WriteLog("plain text 100%% sure? %s=%d", "x", 42), 0);
  installer.WriteLog("Timeout waiting for service to stop\n");
  const std::string bytes = test::LogBytes();
  // Each line is the date and time, "] " and the message, ended by CR LF; a message's own trailing
  // newline is written as CR LF too, hence the doubled pair.
  const std::regex format(
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] plain text 100% sure\\? x=42\r\n"
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] Timeout waiting for service to stop\r\n\r\n");
  EXPECT_TRUE(std::regex_match(bytes, format)) << bytes;
}

TEST_F(InstallerLogTest, AppendsAndNeverTruncates) {
  test::TestInstaller first;
  first.WriteLog("one");
  test::TestInstaller second;
  second.WriteLog("two");
  // The second installer appends after the first's line, so an existing log is kept.
  EXPECT_EQ(test::LogMessages(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(InstallerLogTest, WritesNothingWhenTheVendorFolderIsMissing) {
  test::TestInstaller installer;
  fs::remove_all(test::TestRoot() + "/var/lib/Velmora");
  // With the vendor folder gone, WriteLog returns 0 and creates neither the folder nor the log.
  EXPECT_EQ(installer.WriteLog("lost"), 0);
  EXPECT_FALSE(fs::exists(test::LogPath()));
}

TEST_F(InstallerLogTest, ConstructionCreatesTheDownloadRootOnlyWhenItIsMissing) {
  test::TestInstaller first;
  const std::string root = g_DownloadRoot;
  EXPECT_EQ(root, test::TestRoot() + "/var/lib/Velmora/CORVANE Download Service");
  EXPECT_TRUE(fs::is_directory(root + "/Uncompression"));
  // Removing Uncompression while the download root remains shows that a second construction does
  // not recreate it.
  fs::remove(root + "/Uncompression");
  test::TestInstaller second;
  EXPECT_EQ(g_DownloadRoot, root);
  EXPECT_FALSE(fs::exists(root + "/Uncompression"));
}

TEST_F(InstallerLogTest, ProgressIsLoggedWhenReadAndLoggedBeforeItIsReset) {
  test::TestInstaller installer;
  installer._progressStatus = Installing;
  installer._progress = 37;
  const auto snapshot = installer.GetProgressStatus();
  EXPECT_EQ(snapshot.status, Installing);
  EXPECT_EQ(snapshot.progress, 37);
  installer.ResetProgressStatus();
  EXPECT_EQ(installer._progressStatus, BeforeDownload);
  EXPECT_EQ(installer._progress, 0);
  // Installing is logged as its number, 4, and the read is logged before the reset.
  EXPECT_EQ(test::LogMessages(),
            (std::vector<std::string>{"GetProgressStatus _progressStatus: 4, _progress: 37",
                                      "ResetProgressStatus"}));
}

TEST_F(InstallerLogTest, StatusNamesAreTheProgressTextsAndAnythingElseIsUnknown) {
  const std::vector<std::pair<std::int64_t, std::string>> names = {
      {0, "BeforeDownload"},    {1, "Downloading"}, {2, "Unzipping"},
      {3, "ConfigDownloading"}, {4, "Installing"},  {5, "DeleteFiles"},
      {6, "Complete"},          {7, "unknown"},     {-1, "unknown"}};
  // 7 and -1 lie just outside the named range of 0 to 6, one on each side.
  for (const auto& [value, name] : names) EXPECT_EQ(ProgressStatusName(value), name) << value;
}

}  // namespace
}  // namespace corvane
