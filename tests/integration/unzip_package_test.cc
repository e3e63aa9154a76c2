// links: corvane_installer
// Zip extraction on real archives in a temporary root: the tree lands whole in the extraction
// folder, is replaced silently, and nothing an archive names can land outside that folder.
#include "download/unzip_package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/service_installer.h"
#include "integration/test_zip.h"
#include "support/file_tree.h"
#include "support/small_disk.h"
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

// The exact code every refusal below expects; the tests compare it as a whole and depend on no
// meaning of its bits.
constexpr HRESULT kRefused = static_cast<HRESULT>(0xA0810007u);

// Each test starts from a fresh root (via RootTest::SetUp) and drives UnzipPackage with one
// request whose archive, extraction folder and outside folder are fixed here.
class UnzipPackageTest : public test::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    installer_ = std::make_unique<test::TestInstaller>();
    // The request points at the download root with target "/CVN" and unzip on; the tests expect
    // the extracted tree under destination_, Prepare/CVN.
    request_.rootFolder = g_DownloadRoot;
    request_.target = "/CVN";
    request_.unzip = true;
    archive_ = g_DownloadRoot + "/Uncompression/{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}.zip";
    destination_ = g_DownloadRoot + "/Prepare/CVN";
    // outside_ lies in the test root but outside the extraction folder, so any entry escaping the
    // folder would show up there or in /tmp.
    outside_ = test::TestRoot() + "/outside";
    fs::create_directories(outside_);
  }

  // Each call rewrites archive_ from `items`, so a second call replaces the first archive before
  // extracting.
  HRESULT Unzip(const std::vector<ZipItem>& items) {
    test::WriteZip(archive_, items);
    return UnzipPackage(*installer_, request_, archive_);
  }

  // WriteRootFile takes paths relative to the test root, so absolute paths under g_DownloadRoot
  // are converted first.
  static std::string RootRelative(const std::string& path) {
    return fs::relative(path, test::TestRoot()).string();
  }

  std::unique_ptr<test::TestInstaller> installer_;
  DownloadRequest request_;
  std::string archive_;
  std::string destination_;
  std::string outside_;
};

// WriteZip writes only the 22-byte end record here, so the archive is valid but has no entries;
// the folder must still be created and the full log sequence recorded.
TEST_F(UnzipPackageTest, AnEmptyArchiveSucceedsWithNothingCopied) {
  EXPECT_EQ(Unzip({}), 0);

  EXPECT_TRUE(fs::is_directory(destination_));
  EXPECT_TRUE(test::TreeOf(destination_).empty());
  EXPECT_THAT(test::LogMessages(),
              ElementsAre("Downloaded zip file " + archive_,
                          "Unzipping file from " + archive_ + " to " + destination_,
                          "Upzipped file from " + archive_ + " to " + destination_));
}

// The tree mixes an executable script, nested folders, an empty folder, a 3 MiB file (3 << 20 =
// 3145728 bytes) and two relative links that stay inside Pkg.
TEST_F(UnzipPackageTest, OneTopLevelFolderArrivesWithItsWholeTree) {
  const std::string big(3 << 20, 'x');  // larger than one read
  ASSERT_EQ(
      Unzip({ZipFolder("Pkg"), ZipFile("Pkg/silentinstall.sh", "#!/bin/sh\n", 0755),
             ZipFile("Pkg/Service/Data/config.ini", "[a]\n"), ZipFolder("Pkg/Empty"),
             ZipFile("Pkg/Service/big.bin", big), ZipLink("Pkg/Service/cfg", "Data/config.ini"),
             ZipLink("Pkg/Service/Data/up", "../../silentinstall.sh")}),
      0);

  // TreeOf lists paths in byte order, so "Pkg/Service/Data/up" precedes "Pkg/Service/big.bin"
  // because 'D' sorts before 'b'.
  EXPECT_THAT(test::TreeOf(destination_),
              ElementsAre("Pkg", "Pkg/Empty", "Pkg/Service", "Pkg/Service/Data",
                          "Pkg/Service/Data/config.ini", "Pkg/Service/Data/up",
                          "Pkg/Service/big.bin", "Pkg/Service/cfg", "Pkg/silentinstall.sh"));
  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/Service/Data/config.ini"), "[a]\n");
  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/Service/big.bin"), big);
  EXPECT_EQ(fs::read_symlink(destination_ + "/Pkg/Service/cfg"), "Data/config.ini");
  // Reading through "up" resolves ../../silentinstall.sh from Pkg/Service/Data to
  // Pkg/silentinstall.sh, so its content must be the script's.
  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/Service/Data/up"), "#!/bin/sh\n");
  const auto scriptPerms = fs::status(destination_ + "/Pkg/silentinstall.sh").permissions();
  // The 0755 mode recorded in the archive must leave at least the owner's execute bit set.
  EXPECT_NE(scriptPerms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(test::LogMessages().back(), "Upzipped file from " + archive_ + " to " + destination_);
}

// The second archive overwrites a file left read-only, retargets a link, and leaves alone a file
// it does not name.
TEST_F(UnzipPackageTest, ASecondExtractionReplacesTheFirstSilently) {
  ASSERT_EQ(Unzip({ZipFile("Pkg/a.txt", "first"), ZipFile("Pkg/only-first.txt", "kept"),
                   ZipLink("Pkg/link", "a.txt")}),
            0);
  fs::permissions(destination_ + "/Pkg/a.txt", fs::perms::owner_read);  // read-only now

  ASSERT_EQ(Unzip({ZipFile("Pkg/a.txt", "second"), ZipLink("Pkg/link", "only-first.txt")}), 0);

  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/a.txt"), "second");
  // A file missing from the second archive survives, so replacing means overwriting entries, not
  // emptying the folder first.
  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/only-first.txt"), "kept");
  EXPECT_EQ(fs::read_symlink(destination_ + "/Pkg/link"), "only-first.txt");
}

// The single name "Pkg\\Sub\\a.txt" must become two folders and a file, not a file with
// backslashes in its name.
TEST_F(UnzipPackageTest, ABackslashSeparatesFoldersAsInArchivesMadeOnWindows) {
  ASSERT_EQ(Unzip({ZipFile("Pkg\\Sub\\a.txt", "a")}), 0);

  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/Sub/a.txt"), "a");
}

TEST_F(UnzipPackageTest, AFileThatIsNoArchiveIsRefused) {
  struct Case {
    const char* name;
    const char* contents;  // nullptr: no file at all
  };
  // The cases are plain text, a file holding only the 4-byte local header signature, and no file
  // at all.
  for (const Case& c : {Case{"text", "this is not a zip archive"}, Case{"truncated", "PK\x03\x04"},
                        Case{"missing", nullptr}}) {
    SCOPED_TRACE(c.name);
    // Removing first makes the "missing" case really absent and clears whatever the previous case
    // wrote.
    fs::remove(archive_);
    if (c.contents != nullptr) test::WriteRootFile(RootRelative(archive_), c.contents);
    // Cleared so each case's expected step is its own and not one left from the case before.
    installer_->_errorStep.clear();

    EXPECT_EQ(UnzipPackage(*installer_, request_, archive_), kRefused);
    EXPECT_EQ(installer_->_errorStep, "Download CheckZippedFile with srcFile");
  }
}

// Each bad entry comes last, after a harmless file, a link and a folder, so an empty extraction
// folder proves every entry is checked before the first write.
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
    // ClearTestRoot also removes outside_, hence it is recreated two lines later; a new installer
    // starts with an empty _errorStep.
    test::ClearTestRoot();
    installer_ = std::make_unique<test::TestInstaller>();
    fs::create_directories(outside_);
    // Pkg/inner is a link to Pkg/Data, which is what makes the entry Pkg/inner/evil.txt pass
    // through a link.
    std::vector<ZipItem> items = {ZipFile("Pkg/harmless.txt", "x"), ZipLink("Pkg/inner", "Data"),
                                  ZipFolder("Pkg/Data"), c.bad};

    EXPECT_EQ(Unzip(items), kRefused);
    EXPECT_EQ(installer_->_errorStep, "Download CheckZipEntry " + c.bad.name);
    EXPECT_TRUE(test::TreeOf(destination_).empty());
    EXPECT_TRUE(test::TreeOf(outside_).empty());
    // Catches the absolute-path case, which would write outside the test root altogether.
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
  }
}

// The folder already holds a directory link Pkg to outside_ and a file link config.ini to
// outside_/config.ini before extraction.
TEST_F(UnzipPackageTest, LinksAlreadyInTheFolderAreNeverWrittenThrough) {
  fs::create_directories(destination_);
  fs::create_directory_symlink(outside_, destination_ + "/Pkg");
  test::WriteRootFile("outside/config.ini", "outside");
  fs::create_symlink(outside_ + "/config.ini", destination_ + "/config.ini");

  // config.ini is extracted first and succeeds; Pkg/evil.txt would have to go through the planted
  // Pkg link, and the copy fails instead.
  EXPECT_TRUE(
      platform::FAILED(Unzip({ZipFile("config.ini", "inside"), ZipFile("Pkg/evil.txt", "x")})));

  EXPECT_EQ(installer_->_errorStep, "Download pDestination->CopyHere");
  // Writing config.ini must not follow the old link into outside_.
  EXPECT_EQ(ReadWholeFile(outside_ + "/config.ini"), "outside");
  EXPECT_FALSE(fs::exists(outside_ + "/evil.txt"));
  // The link at a file's place is replaced by the file itself.
  EXPECT_FALSE(fs::is_symlink(destination_ + "/config.ini"));
  EXPECT_EQ(ReadWholeFile(destination_ + "/config.ini"), "inside");
}

TEST_F(UnzipPackageTest, DamagedDataFailsTheCopy) {
  // 4096 bytes from a linear congruential generator seeded with 12345, keeping the top byte of
  // each state, so the data will not compress.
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
  // A regular file named Prepare stands where the parent of Prepare/CVN must be a folder, so the
  // folder cannot be created.
  test::WriteRootFile(RootRelative(g_DownloadRoot + "/Prepare"), "a file");

  EXPECT_EQ(Unzip({ZipFile("a.txt", "a")}), HRESULT_FROM_WIN32(platform::ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(installer_->_errorStep, "Download CreateDirectoryRecursively2");
}

// Rewrites fields of the local and central headers of the one entry named `name` in the archive
// at `path`: `at(local, central)` gets the offsets of both headers in the bytes.
template <typename Patch>
void PatchEntryHeaders(const std::string& path, const std::string& name, Patch at) {
  // Reads the whole archive; the first local and first central header signatures locate the entry,
  // so this suits single-entry archives only.
  std::string bytes = ReadWholeFile(path);
  const auto local = bytes.find(std::string("PK\x03\x04", 4));
  const auto central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  // The name starts 46 bytes into a central header; the check makes sure the patch hits the
  // intended entry.
  ASSERT_EQ(bytes.compare(central + 46, name.size(), name), 0);
  at(bytes, local, central);
  // Writes the patched bytes back over the same file, truncating it first.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Little-endian 16-bit store, as zip header fields are laid out.
void Put16(std::string& bytes, std::size_t at, unsigned value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}
// Little-endian 32-bit store, least significant byte first.
void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST_F(UnzipPackageTest, AnEntryThePackageCouldNotUseOrCleanUpRefusesTheArchiveBeforeWriting) {
  std::string deep;
  // 65 levels of "d/" plus "f" gives a path 66 components deep.
  for (int level = 0; level < 65; ++level) deep += "d/";
  std::string longPath;  // 17 levels of 250 bytes: past PATH_MAX, well within the depth bound
  // 17 × 251 = 4267 bytes, plus "f" makes 4268, while staying only 18 components deep.
  for (int level = 0; level < 17; ++level) longPath += std::string(250, 'n') + "/";
  struct Case {
    const char* what;
    std::string name;
    HRESULT result;
    // Patches the one entry's headers (offsets of the local and the central header).
    std::function<void(std::string&, std::size_t, std::size_t)> patch;
  };
  const HRESULT kNotSupported = HRESULT_FROM_WIN32(platform::ERROR_NOT_SUPPORTED);
  const std::vector<Case> cases = {
      {"deeper than any package", deep + "f", HRESULT_FROM_WIN32(206), nullptr},
      {"a whole path past PATH_MAX", longPath + "f", HRESULT_FROM_WIN32(206), nullptr},
      {"compressed with LZMA", "Pkg/lzma.bin", kNotSupported,
       [](std::string& b, std::size_t local, std::size_t central) {
         // The compression method field sits at local + 8 and central + 10; both are set to 14, so
         // the headers agree.
         Put16(b, local + 8, 14);
         Put16(b, central + 10, 14);
       }},
      {"encrypted", "Pkg/secret.bin", kNotSupported,
       [](std::string& b, std::size_t local, std::size_t central) {
         // Bit 0 of the general-purpose flags, at local + 6 and central + 8, marks the entry
         // encrypted.
         Put16(b, local + 6, 1);
         Put16(b, central + 8, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ClearTestRoot();
    installer_ = std::make_unique<test::TestInstaller>();
    // A 64-byte entry; only the patch cases alter its headers after libzip writes it.
    test::WriteZip(archive_, {ZipFile(c.name, std::string(64, 'x'))});
    if (c.patch) PatchEntryHeaders(archive_, c.name, c.patch);

    EXPECT_EQ(UnzipPackage(*installer_, request_, archive_), c.result);
    EXPECT_EQ(installer_->_errorStep, "Download CheckZipEntry " + c.name);
    EXPECT_TRUE(test::TreeOf(destination_).empty());
  }
}

// A stored (uncompressed) archive written byte by byte, whose central directory may point several
// entries at one local entry, as no archiver would.
std::string ArchiveSharingOneEntry(const std::string& content, int entries) {
  // Bitwise CRC-32 with the reflected polynomial 0xEDB88320, starting from all ones and inverted
  // at the end; (0u - (crc & 1u)) is all ones when the low bit is set, else zero.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : content) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  const auto size = static_cast<std::uint32_t>(content.size());
  const std::string name = "Pkg/a00";
  // The local header stays zero except the fields written below, so method 0 (stored) and flags 0
  // apply, and compressed and uncompressed sizes are equal.
  std::string bytes(30, '\0');
  Put32(bytes, 0, 0x04034b50u);
  Put16(bytes, 4, 20);
  Put32(bytes, 14, crc);
  Put32(bytes, 18, size);
  Put32(bytes, 22, size);
  Put16(bytes, 26, static_cast<unsigned>(name.size()));
  bytes += name + content;
  const auto directoryStart = static_cast<std::uint32_t>(bytes.size());
  for (int entry = 0; entry < entries; ++entry) {
    std::string header(46, '\0');
    Put32(header, 0, 0x02014b50u);
    Put16(header, 4, 20);
    Put16(header, 6, 20);
    Put32(header, 16, crc);
    Put32(header, 20, size);
    Put32(header, 24, size);
    Put16(header, 28, static_cast<unsigned>(name.size()));
    // Offset 42 holds the local header offset; zero points every central entry at the single local
    // entry at byte 0.
    Put32(header, 42, 0);  // every entry's data is the one at the start
    std::string entryName = name;
    // Overwrites the last two characters of "Pkg/a00" with the entry number, giving Pkg/a00 to
    // Pkg/a19 for 20 entries; numbers above 99 would not fit.
    entryName[5] = static_cast<char>('0' + entry / 10);
    entryName[6] = static_cast<char>('0' + entry % 10);
    bytes += header + entryName;
  }
  std::string end(22, '\0');
  Put32(end, 0, 0x06054b50u);
  // The end record holds the entry count on this disk and in total, then the directory's size and
  // its start offset.
  Put16(end, 8, static_cast<unsigned>(entries));
  Put16(end, 10, static_cast<unsigned>(entries));
  Put32(end, 12, static_cast<std::uint32_t>(bytes.size()) - directoryStart);
  Put32(end, 16, directoryStart);
  return bytes + end;
}

TEST_F(UnzipPackageTest, AnArchiveTooLargeAsAWholeIsRefusedBeforeWriting) {
  // Entries sharing one entry's data: twenty times its size from one copy.
  test::WriteRootFile(RootRelative(archive_), ArchiveSharingOneEntry(std::string(100000, 'z'), 20));
  // 20 entries × 100000 bytes declare 2000000 bytes of output from an archive holding one copy of
  // the data, and the sum is refused at the listing step.
  EXPECT_EQ(UnzipPackage(*installer_, request_, archive_), kRefused);
  EXPECT_EQ(installer_->_errorStep, "Download pZippedFile->Items");
  EXPECT_TRUE(test::TreeOf(destination_).empty());

  // One entry alone reading its own data is fine.
  test::ClearTestRoot();
  installer_ = std::make_unique<test::TestInstaller>();
  test::WriteRootFile(RootRelative(archive_), ArchiveSharingOneEntry(std::string(1000, 'z'), 1));
  // With one entry the shared data is read exactly once, so sharing alone is not the cause of
  // refusal.
  EXPECT_EQ(UnzipPackage(*installer_, request_, archive_), 0);
  EXPECT_EQ(ReadWholeFile(destination_ + "/Pkg/a00"), std::string(1000, 'z'));

  // More entries than any package has.
  test::ClearTestRoot();
  installer_ = std::make_unique<test::TestInstaller>();
  std::vector<ZipItem> many;
  // Folders "0/" to "65536/" make 65537 entries, one past 65536.
  for (int entry = 0; entry <= 65536; ++entry)
    many.push_back(ZipFolder(std::to_string(entry) + "/"));
  EXPECT_EQ(Unzip(many), kRefused);
  EXPECT_EQ(installer_->_errorStep, "Download pZippedFile->Items");
  EXPECT_TRUE(test::TreeOf(destination_).empty());
}

TEST_F(UnzipPackageTest, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  // SmallDisk mounts a 1 MiB (1 << 20) file system at Prepare; the test is skipped where that is
  // not possible.
  test::SmallDisk disk(g_DownloadRoot + "/Prepare", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a small file system cannot be mounted here";
  // 2 MiB of pseudo-random bytes stay about 2 MiB in the archive and after extraction, more than
  // the 1 MiB available.
  std::string incompressible(2 << 20, '\0');
  std::uint32_t state = 7;
  for (char& c : incompressible)
    c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);

  EXPECT_EQ(Unzip({ZipFile("Pkg/a.txt", "a"), ZipFile("Pkg/big.bin", incompressible)}),
            HRESULT_FROM_WIN32(platform::ERROR_DISK_FULL));
  // The refusal comes at the listing step, before even the small Pkg/a.txt is written.
  EXPECT_EQ(installer_->_errorStep, "Download pZippedFile->Items");
  EXPECT_TRUE(test::TreeOf(destination_).empty());
}

TEST_F(UnzipPackageTest, WritingStopsAtTheSizeAnEntryDeclares) {
  // 1 MiB of one repeated byte compresses well, so the stored data inflates far past the size
  // patched in below.
  test::WriteZip(archive_, {ZipFile("Pkg/bomb.bin", std::string(1 << 20, 'b'))});
  PatchEntryHeaders(archive_, "Pkg/bomb.bin",
                    [](std::string& b, std::size_t local, std::size_t central) {
                      // Declared uncompressed size, at local + 22 and central + 24, becomes 10
                      // bytes in both headers while the compressed data still inflates to 1 MiB.
                      Put32(b, local + 22, 10);
                      Put32(b, central + 24, 10);
                    });

  EXPECT_TRUE(platform::FAILED(UnzipPackage(*installer_, request_, archive_)));
  EXPECT_EQ(installer_->_errorStep, "Download pDestination->CopyHere");
  // Whatever was written before the failure must be no larger than the declared 10 bytes.
  EXPECT_LE(fs::file_size(destination_ + "/Pkg/bomb.bin"), 10u);
}

}  // namespace
}  // namespace corvane
