// links: corvane_installer
// Zip extraction on real archives in a temporary root: the tree lands whole in the extraction
// folder, is replaced silently, and nothing an archive names can land outside that folder.
#include "download/unzip_package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "installer/service_installer.h"
#include "integration/test_zip.h"
#include "support/file_tree.h"
#include "support/temp_root.h"
#include "support/test_installer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::HRESULT_FROM_WIN32;
using test::ReadWholeFile;
using test::ZipFile;
using test::ZipFolder;
using test::ZipItem;
using test::ZipLink;
using ::testing::ElementsAre;

constexpr HRESULT kRefused = static_cast<HRESULT>(0xA0810007u);

class UnzipPackageTest : public test::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    installer_ = std::make_unique<test::TestInstaller>();
    request_.rootFolder = g_DownloadRoot;
    request_.target = "/CVN";
    request_.unzip = true;
    archive_ = g_DownloadRoot + "/Uncompression/{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}.zip";
    destination_ = g_DownloadRoot + "/Prepare/CVN";
    outside_ = test::TestRoot() + "/outside";
    fs::create_directories(outside_);
  }

  HRESULT Unzip(const std::vector<ZipItem>& items) {
    test::WriteZip(archive_, items);
    return UnzipPackage(*installer_, request_, archive_);
  }

  static std::string RootRelative(const std::string& path) {
    return fs::relative(path, test::TestRoot()).string();
  }

  std::unique_ptr<test::TestInstaller> installer_;
  DownloadRequest request_;
  std::string archive_;
  std::string destination_;
  std::string outside_;
};

TEST_F(UnzipPackageTest, AnEmptyArchiveSucceedsWithNothingCopied) {
  EXPECT_EQ(Unzip({}), 0);

  EXPECT_TRUE(fs::is_directory(destination_));
  EXPECT_TRUE(test::TreeOf(destination_).empty());
  EXPECT_THAT(test::LogMessages(),
              ElementsAre("Downloaded zip file " + archive_,
                          "Unzipping file from " + archive_ + " to " + destination_,
                          "Upzipped file from " + archive_ + " to " + destination_));
}

TEST_F(UnzipPackageTest, OneTopLevelFolderArrivesWithItsWholeTree) {
  const std::string big(3 << 20, 'x');  // larger than one read
  ASSERT_EQ(
      Unzip({ZipFolder("Pkg"), ZipFile("Pkg/silentinstall.sh", "#!/bin/sh\n", 0755),
             ZipFile("Pkg/Service/Data/config.ini", "[a]\n"), ZipFolder("Pkg/Empty"),
             ZipFile("Pkg/Service/big.bin", big), ZipLink("Pkg/Service/cfg", "Data/config.ini"),
             ZipLink("Pkg/Service/Data/up", "../../silentinstall.sh")}),
      0);

  EXPECT_THAT(test::TreeOf(destination_),
              ElementsAre("Pkg", "Pkg/Empty", "Pkg/Service", "Pkg/Service/Data",
                          "Pkg/Service/Data/config.ini", "Pkg/Service/Data/up",
                          "Pkg/Service/big.bin", "Pkg/Service/cfg", "Pkg/silentinstall.sh"));
  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/Service/Data/config.ini"), "[a]\n");
  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/Service/big.bin"), big);
  EXPECT_EQ(fs::read_symlink(destination_ + "/Pkg/Service/cfg"), "Data/config.ini");
  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/Service/Data/up"), "#!/bin/sh\n");
  const auto scriptPerms = fs::status(destination_ + "/Pkg/silentinstall.sh").permissions();
  EXPECT_NE(scriptPerms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(test::LogMessages().back(), "Upzipped file from " + archive_ + " to " + destination_);
}

TEST_F(UnzipPackageTest, ASecondExtractionReplacesTheFirstSilently) {
  ASSERT_EQ(Unzip({ZipFile("Pkg/a.txt", "first"), ZipFile("Pkg/only-first.txt", "kept"),
                   ZipLink("Pkg/link", "a.txt")}),
            0);
  fs::permissions(destination_ + "/Pkg/a.txt", fs::perms::owner_read);  // read-only now

  ASSERT_EQ(Unzip({ZipFile("Pkg/a.txt", "second"), ZipLink("Pkg/link", "only-first.txt")}), 0);

  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/a.txt"), "second");
  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/only-first.txt"), "kept");
  EXPECT_EQ(fs::read_symlink(destination_ + "/Pkg/link"), "only-first.txt");
}

TEST_F(UnzipPackageTest, ABackslashSeparatesFoldersAsInArchivesMadeOnWindows) {
  ASSERT_EQ(Unzip({ZipFile("Pkg\\Sub\\a.txt", "a")}), 0);

  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/Sub/a.txt"), "a");
}

TEST_F(UnzipPackageTest, AFileThatIsNoArchiveIsRefused) {
  struct Case {
    const char* name;
    const char* contents;  // nullptr: no file at all
  };
  for (const Case& c : {Case{"text", "this is not a zip archive"}, Case{"truncated", "PK\x03\x04"},
                        Case{"missing", nullptr}}) {
    SCOPED_TRACE(c.name);
    fs::remove(archive_);
    if (c.contents != nullptr) test::WriteRootFile(RootRelative(archive_), c.contents);
    installer_->_errorStep.clear();

    EXPECT_EQ(UnzipPackage(*installer_, request_, archive_), kRefused);
    EXPECT_EQ(installer_->_errorStep, "Download CheckZippedFile with srcFile");
  }
}

TEST_F(UnzipPackageTest, AnEntryLeavingTheFolderRefusesTheArchiveBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    ZipItem bad;
  };
  const std::vector<Case> cases = {
      {"a climb out", ZipFile("../outside/evil.txt", "x")},
      {"a climb out through a folder", ZipFile("Pkg/../../outside/evil.txt", "x")},
      {"a climb out with backslashes", ZipFile("..\\outside\\evil.txt", "x")},
      {"an absolute path", ZipFile("/tmp/evil.txt", "x")},
      {"a drive path", ZipFile("C:\\evil.txt", "x")},
      {"a link to an absolute path", ZipLink("Pkg/etc", "/etc")},
      {"a link climbing out", ZipLink("Pkg/up", "../../outside")},
      {"a link climbing after a name", ZipLink("Pkg/up", "Sub/../../x")},
      {"a link whose climb hides behind a NUL", ZipLink("Pkg/up", std::string("../..\0x", 7))},
      {"a file written through a link", ZipFile("Pkg/inner/evil.txt", "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ClearTestRoot();
    installer_ = std::make_unique<test::TestInstaller>();
    fs::create_directories(outside_);
    std::vector<ZipItem> items = {ZipFile("Pkg/harmless.txt", "x"), ZipLink("Pkg/inner", "Data"),
                                  ZipFolder("Pkg/Data"), c.bad};

    EXPECT_EQ(Unzip(items), kRefused);
    EXPECT_EQ(installer_->_errorStep, "Download CheckZipEntry " + c.bad.name);
    EXPECT_TRUE(test::TreeOf(destination_).empty());
    EXPECT_TRUE(test::TreeOf(outside_).empty());
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
  }
}

TEST_F(UnzipPackageTest, LinksAlreadyInTheFolderAreNeverWrittenThrough) {
  fs::create_directories(destination_);
  fs::create_directory_symlink(outside_, destination_ + "/Pkg");
  test::WriteRootFile("outside/config.ini", "outside");
  fs::create_symlink(outside_ + "/config.ini", destination_ + "/config.ini");

  EXPECT_TRUE(
      platform::FAILED(Unzip({ZipFile("config.ini", "inside"), ZipFile("Pkg/evil.txt", "x")})));

  EXPECT_EQ(installer_->_errorStep, "Download pDestination->CopyHere");
  EXPECT_EQ(ReadWholeFile(outside_ + "/config.ini"), "outside");
  EXPECT_FALSE(fs::exists(outside_ + "/evil.txt"));
  // The link at a file's place is replaced by the file itself.
  EXPECT_FALSE(fs::is_symlink(destination_ + "/config.ini"));
  EXPECT_EQ(ReadWholeFile(destination_ + "/config.ini"), "inside");
}

TEST_F(UnzipPackageTest, DamagedDataFailsTheCopy) {
  std::string content(4096, '\0');
  std::uint32_t state = 12345;
  for (char& c : content) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  test::WriteZip(archive_, {ZipFile("Pkg/a.bin", content)});
  std::string bytes = ReadWholeFile(archive_);
  // Random bytes do not compress: 2000 bytes past the local header is inside the file's data.
  bytes[30 + 9 + 2000] ^= 0x55;
  test::WriteRootFile(RootRelative(archive_), bytes);

  const HRESULT result = UnzipPackage(*installer_, request_, archive_);

  EXPECT_TRUE(platform::FAILED(result));
  EXPECT_EQ(installer_->_errorStep, "Download pDestination->CopyHere");
}

TEST_F(UnzipPackageTest, AnExtractionFolderThatCannotBeCreatedIsReported) {
  test::WriteRootFile(RootRelative(g_DownloadRoot + "/Prepare"), "a file");

  EXPECT_EQ(Unzip({ZipFile("a.txt", "a")}), HRESULT_FROM_WIN32(platform::ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(installer_->_errorStep, "Download CreateDirectoryRecursively2");
}

}  // namespace
}  // namespace corvane
