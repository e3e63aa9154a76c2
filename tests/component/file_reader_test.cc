// links: corvane_platform
// The platform's one file reader and its atomic writer, against what a hostile or broken disk
// holds: links, FIFOs, devices, huge files and the leftovers of a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "support/temp_root.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using test::RootTest;
using test::TestRoot;
using test::WriteRootFile;

class FileReaderTest : public RootTest {};

TEST_F(FileReaderTest, ReadsOnlyRegularFilesWithinTheBoundWithoutBlocking) {
  const std::string root = TestRoot();
  const std::string regular = WriteRootFile("/regular", "Key=Value\n");
  WriteRootFile("/at-the-bound", std::string(kMaxReadFileSize, 'a'));
  WriteRootFile("/over-the-bound", std::string(kMaxReadFileSize + 1, 'a'));
  fs::create_symlink(regular, root + "/link-to-file");
  fs::create_symlink("/dev/zero", root + "/link-to-zero");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  fs::create_directory(root + "/folder");
  struct Case {
    std::string path;
    bool read;
  };
  const Case cases[] = {
      {regular, true},
      {root + "/at-the-bound", true},
      {root + "/over-the-bound", false},
      {root + "/link-to-file", false},
      {root + "/link-to-zero", false},
      {root + "/fifo", false},  // a blocking reader would hang here
      {"/dev/zero", false},
      {root + "/folder", false},
      {root + "/missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto text = ReadFile(c.path);
    EXPECT_EQ(text.has_value(), c.read);
    if (text && c.path == regular) {
      EXPECT_EQ(*text, "Key=Value\n");
    }
  }
  EXPECT_EQ(ReadFile(regular, 4), std::nullopt) << "a smaller bound of the caller's own";
  EXPECT_EQ(ReadFileStart(root + "/over-the-bound", 3), "aaa");
  EXPECT_EQ(ReadFileStart(root + "/fifo", 3), std::nullopt);
}

TEST_F(FileReaderTest, PrivateFileReaderRefusesWhatIsNoRegularFileOrTooLarge) {
  const std::string root = TestRoot();
  WriteRootFile("/secret", "key", 0600);
  WriteRootFile("/large-secret", std::string(kMaxReadFileSize + 1, 'k'), 0600);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    DWORD error;
  };
  const Case cases[] = {
      {root + "/secret", ERROR_SUCCESS},
      {root + "/large-secret", ERROR_FILE_TOO_LARGE},
      {root + "/fifo", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string contents;
    EXPECT_EQ(ReadPrivateFile(c.path, &contents), c.error);
  }
}

// A write cut short by a crash leaves its temporary file; the next write of the same file
// removes it, but never a temporary that a write in progress may still use, nor anything else.
TEST_F(FileReaderTest, NextAtomicWriteRemovesWhatACrashedWriteLeft) {
  const std::string root = TestRoot();
  const std::string path = root + "/Svc.conf";
  const auto age = [](const std::string& file, int seconds) {
    const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const std::string abandoned = WriteRootFile("/Svc.conf.tmp-0123456789abcdef", "half");
  age(abandoned, 3600);
  const std::string inProgress = WriteRootFile("/Svc.conf.tmp-fedcba9876543210", "writing");
  const std::string otherFiles = WriteRootFile("/Other.conf.tmp-0123456789abcdef", "other");
  age(otherFiles, 3600);
  const std::string notATemporary = WriteRootFile("/Svc.conf.tmp-notahexnumber!!", "mine");
  age(notATemporary, 3600);

  ASSERT_EQ(WriteFileAtomically(path, "StartType=3\n", 0644), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(path), "StartType=3\n");
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(inProgress));
  EXPECT_TRUE(fs::exists(otherFiles));
  EXPECT_TRUE(fs::exists(notATemporary));
}

}  // namespace
}  // namespace corvane::platform
