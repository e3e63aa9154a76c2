// One extraction of a fuzzed archive in a fresh root, with the checks every extraction must pass:
// nothing is created or changed outside the extraction folder, no link created inside it resolves
// outside it, and an archive refused before the writing leaves the folder empty.
#pragma once

#include <functional>
#include <string>

namespace corvane::fuzz {

// Empties the root, lets `writeArchive` write the archive to the path it is given (false: the
// input is skipped), runs UnzipPackage on it and checks the outcome.
void UnzipAndCheck(const std::function<bool(const std::string& archivePath)>& writeArchive);

}  // namespace corvane::fuzz
