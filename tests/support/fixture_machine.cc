/*
 * Prepares the test root as a machine ready to install, and turns fixture folders into zip bytes.
 * SetUpFixtureMachine writes the console user, the package runner, the PATH line and the BIOS key,
 * plus the device files when an edition status is given. ZipFolder builds the archive with libzip
 * and records Unix permissions, so executables keep their execute bit.
 */
#include "support/fixture_machine.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/registry.h"
#include "support/temp_root.h"

namespace corvane::test {
namespace fs = std::filesystem;

namespace {

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Falls back to the effective uid when USER is unset or empty: uid 0 gives "root", and uid 1000
// gives "1000".
std::string CurrentUserName() {
  const char* user = std::getenv("USER");
  if (user && *user) return user;
  return ::geteuid() == 0 ? "root" : std::to_string(::geteuid());
}

// When the variable is unset this is empty, so the PATH line in /etc/environment starts with
// "/corvane_sc".
std::string ToolsFolder() {
  const char* tools = std::getenv("CORVANE_TOOLS_DIR");
  return tools ? tools : "";
}

}  // namespace

std::string FixturePackageFolder(const std::string& name) {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/fixtures/packages/" + name;
}

std::string ZipFolder(const std::string& folder) {
  const fs::path archivePath = fs::path(TestRoot()) / "zip-in-progress.zip";
  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) ADD_FAILURE() << "zip_open failed with " << error;
  if (!archive) return {};
  std::vector<std::string> contents;  // kept alive until the archive is written
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    entries.push_back(entry.path());
  // libzip only borrows these buffers until zip_close. Reserving room for every entry stops
  // push_back from reallocating, which would move the strings, and short strings would then change
  // address.
  contents.reserve(entries.size());
  for (const auto& path : entries) {
    const std::string name = fs::relative(path, folder).generic_string();
    const auto mode = static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
    zip_int64_t index;
    if (fs::is_directory(path)) {
      index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      // The Unix mode goes in the high 16 bits of the external attributes, together with the type
      // bits: a 0755 folder gives 040755 << 16, and a regular file uses 0100000 instead.
      if (index >= 0)
        zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX,
                                         (0040000u | mode) << 16);
    } else {
      contents.push_back(ReadBytes(path));
      zip_source_t* source =
          zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
      index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index >= 0)
        zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX,
                                         (0100000u | mode) << 16);
    }
    if (index < 0) ADD_FAILURE() << "cannot add " << name << ": " << zip_strerror(archive);
  }
  // The archive is written only here, and the borrowed buffers are read at this point.
  if (zip_close(archive) != 0) ADD_FAILURE() << "zip_close failed";
  std::string bytes = ReadBytes(archivePath);
  // The archive is read back as bytes and its file removed, so each call starts again from a fresh
  // path.
  fs::remove(archivePath);
  return bytes;
}

void SetUpFixtureMachine(const MachineSetup& setup) {
  WriteRootFile("/run/corvane/console-session", CurrentUserName() + "\n");
  WriteRootFile("/usr/lib/corvane/system32/msiexec",
                ReadBytes(FixturePackageFolder("system32/msiexec")), 0755);
  WriteRootFile("/etc/environment",
                "PATH=" + ToolsFolder() + "/corvane_sc:/usr/local/bin:/usr/bin:/bin\n");
  fs::create_directories(TestRoot() + "/var/log");

  std::unique_ptr<platform::RegistryKey> bios;
  // ASSERT_EQ returns from this void function on failure, so none of the later setup runs.
  ASSERT_EQ(platform::RegistryKey::Create("HARDWARE\\DESCRIPTION\\System\\BIOS",
                                          platform::KEY_SET_VALUE, &bios),
            platform::ERROR_SUCCESS);
  if (setup.boardModel) bios->SetString("BaseBoardProduct", *setup.boardModel);

  if (setup.editionStatus) {
    const std::string device = "/etc/corvane/wmi/root/WMI/VelmoraVLMWMI_WMNB";
    WriteRootFile(device + "/InstanceName", "ACPI\\PNP0C14\\VLM_0\n");
    WriteRootFile(device + "/DSTS/signature", "Device_ID device_status\n");
    WriteRootFile(device + "/DSTS/1245217", *setup.editionStatus + "\n");
  }
}

}  // namespace corvane::test
