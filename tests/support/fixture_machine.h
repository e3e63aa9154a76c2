// A stand-in machine ready for installations: the console user, the package runner in the
// system folder, the tools on the PATH of user-session programs, the board and its device, and
// the fixture packages of tests/fixtures/packages zipped as the cloud serves them.
#pragma once

#include <optional>
#include <string>

namespace corvane::test {

// The fixture folder tests/fixtures/packages/<name>.
std::string FixturePackageFolder(const std::string& name);

// The folder's tree as zip bytes, Unix permissions recorded (installers keep their execute bit).
std::string ZipFolder(const std::string& folder);

struct MachineSetup {
  // The board model in the BIOS key; nullopt: the key is there without the value.
  std::optional<std::string> boardModel = "X570-FIXTURE";
  // The hardware device's answer to the edition query; nullopt: no device at all.
  std::optional<std::string> editionStatus = "3";
};

// Sets the test root up as a machine whose console user (the current user) may install.
void SetUpFixtureMachine(const MachineSetup& setup = {});

}  // namespace corvane::test
