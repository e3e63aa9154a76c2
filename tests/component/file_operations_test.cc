// links: corvane_installer
// Folder creation with roll-back and the folder walks, on real folders of a temporary root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "installer/service_installer.h"
#include "platform/directory_tree.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace platform;

// Creates the missing parent folders first so a file can sit at any depth, and writes one byte so
// the result is a non-empty regular file.
void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class FileOperationsTest : public test::RootTest {
 protected:
  fs::path root() const { return test::TestRoot(); }
};

TEST_F(FileOperationsTest, CreatesEveryMissingLevelAndAcceptsAnExistingFolder) {
  const std::string target = (root() / "a/b/c").string();
  EXPECT_EQ(CreateDirectoryRecursively(target), S_OK);
  EXPECT_TRUE(fs::is_directory(target));
  // A second call on the folder that now exists must still return S_OK, so an existing target is
  // no error.
  EXPECT_EQ(CreateDirectoryRecursively(target), S_OK);
}

TEST_F(FileOperationsTest, AFileInThePathFailsWithPathNotFoundAndCreatesNothing) {
  Touch(root() / "base/file");
  const std::string target = (root() / "base/file/x/y").string();
  // No level can be made below base/file because it is a regular file; the next check shows that
  // file is left as it was and not replaced by a folder.
  EXPECT_EQ(CreateDirectoryRecursively(target), static_cast<HRESULT>(0x80070003u));
  EXPECT_TRUE(fs::is_regular_file(root() / "base/file"));
}

TEST_F(FileOperationsTest, RollsBackTheLevelsItCreatedAndEmptyFoldersAboveThem) {
  Touch(root() / "sentinel");
  fs::create_directories(root() / "empty");  // existed before, and is empty
  // Three hundred characters exceed the 255-byte limit on one name in common Linux file systems,
  // so the last level fails after a and b were made.
  const std::string tooLong(300, 'n');
  const std::string target = (root() / "empty/a/b" / tooLong).string();
  EXPECT_EQ(CreateDirectoryRecursively(target), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
  // The roll-back removes b and a, then empty as well, because it is left empty, though the call
  // did not create it; the sentinel file keeps the root non-empty, so the climb stops below it.
  EXPECT_FALSE(fs::exists(root() / "empty"));
  EXPECT_TRUE(fs::exists(root() / "sentinel"));
}

TEST_F(FileOperationsTest, DeleteRecursivelyEmptiesTheFolderKeepsItAndLogsEachFolder) {
  const fs::path prepare = root() / "Prepare";
  Touch(prepare / "CVN/CorvaneService/silentinstall.bat");
  Touch(prepare / "CVN/CorvaneService/Service/Data/a.zip");
  Touch(prepare / "top.txt");
  ServiceInstaller installer;
  EXPECT_EQ(installer.DeleteRecursively(prepare.string()), 1);
  EXPECT_TRUE(fs::is_directory(prepare));
  EXPECT_TRUE(fs::is_empty(prepare));
  int folderLines = 0;
  // A match of rfind at position 0 is a prefix test; the three files add no such lines, as the
  // expected count equals the folders alone.
  for (const auto& line : test::LogMessages())
    folderLines += line.rfind("DeleteRecursively lpPath: ", 0) == 0;
  EXPECT_EQ(folderLines, 5);  // Prepare, CVN, CorvaneService, Service, Data
}

TEST_F(FileOperationsTest, DeleteRecursivelyRemovesALinkButNeverWhatItPointsTo) {
  const fs::path outside = root() / "outside";
  Touch(outside / "precious.txt");
  const fs::path prepare = root() / "Prepare";
  fs::create_directories(prepare);
  // One link to a folder and one to a file: both must go as links, while outside and precious.txt
  // stay in place.
  fs::create_directory_symlink(outside, prepare / "link-to-folder");
  fs::create_symlink(outside / "precious.txt", prepare / "link-to-file");
  ServiceInstaller installer;
  EXPECT_EQ(installer.DeleteRecursively(prepare.string()), 1);
  EXPECT_TRUE(fs::is_empty(prepare));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST_F(FileOperationsTest, DeleteRecursivelyOnAMissingFolderReturnsZeroAfterItsLine) {
  ServiceInstaller installer;
  const std::string missing = (root() / "nothing").string();
  EXPECT_EQ(installer.DeleteRecursively(missing), 0);
  // The folder's own entry line is the last thing logged, so a missing folder ends the call with
  // no further line.
  EXPECT_EQ(test::LogMessages().back(), "DeleteRecursively lpPath: " + missing);
}

TEST_F(FileOperationsTest, CollectUnzippedFilesLogsEveryFileDepthFirst) {
  const fs::path folder = root() / "unpacked";
  Touch(folder / "outer.txt");
  Touch(folder / "inner/inner.txt");
  ServiceInstaller installer;
  installer.CollectUnzippedFiles(folder.string());
  std::vector<std::string> collected;
  for (const auto& line : test::LogMessages())
    if (line.rfind("Collect unziped file ", 0) == 0) collected.push_back(line);
  // Sorting makes the comparison independent of the order in which the walk visits entries.
  std::sort(collected.begin(), collected.end());
  EXPECT_EQ(collected, (std::vector<std::string>{
                           "Collect unziped file " + (folder / "inner/inner.txt").string(),
                           "Collect unziped file " + (folder / "outer.txt").string()}));
}

constexpr const char* kChainFolder = "chainlink0";  // ten bytes a level

// A chain of `depth` folders below `base` with a file "f" at its end, made relative to open
// folders, as no whole path could reach it.
void MakeDeepChain(const fs::path& base, int depth) {
  // Each level is made and opened relative to the descriptor of the level above, so no call is
  // given more than one short name; the parent descriptor is closed once the child is open.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, kChainFolder, 0755), 0);
    const int next = ::openat(fd, kChainFolder, O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

TEST_F(FileOperationsTest, TreesDeeperThanPathMaxAreCollectedAndDeletedWhole) {
  const fs::path folder = root() / "Prepare";
  fs::create_directories(folder);
  constexpr int kDepth = 400;  // 4400 bytes of path: past PATH_MAX (4096)
  MakeDeepChain(folder, kDepth);
  ServiceInstaller installer;
  installer.CollectUnzippedFiles(folder.string());
  std::string deepFile = folder.string();
  for (int level = 0; level < kDepth; ++level) deepFile += std::string("/") + kChainFolder;
  deepFile += "/f";
  // The expected path is built only as a string; its length above 4096 shows the walk handled a
  // path no single path-taking call could accept.
  ASSERT_GT(deepFile.size(), 4096u);
  EXPECT_EQ(test::LogMessages().back(), "Collect unziped file " + deepFile);

  // Deleting the same chain must also work past the path limit, leaving Prepare empty but present.
  EXPECT_EQ(installer.DeleteRecursively(folder.string()), 1);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(FileOperationsTest, AWalkedFolderThatIsALinkIsNeitherFollowedNorEmptied) {
  const fs::path outside = root() / "outside";
  Touch(outside / "inner/precious.txt");
  const fs::path prepare = root() / "Prepare";
  fs::create_directory_symlink(outside, prepare);
  ServiceInstaller installer;
  installer.CollectUnzippedFiles(prepare.string());
  // A result of 0 shows the link was not walked into, and the file behind it must remain.
  EXPECT_EQ(installer.DeleteRecursively(prepare.string()), 0);
  EXPECT_TRUE(fs::exists(outside / "inner/precious.txt"));
  // No log line may name the file behind the link, so neither walk followed it.
  for (const auto& line : test::LogMessages()) {
    EXPECT_EQ(line.find("precious"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace corvane
