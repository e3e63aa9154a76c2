// CORVANE_ROOT: the one prefix for every file the platform layer reads or writes. Unset, the
// layer uses the machine's real locations; tests and the demo give each run a root of its own.
#pragma once

#include <string>
#include <string_view>

namespace corvane::platform {

// The prefix from CORVANE_ROOT, without a trailing '/'; empty when unset.
std::string Root();

// `absolutePath` (beginning with '/') relocated below the root.
std::string RootPath(std::string_view absolutePath);

// The common application-data folder (the machine-wide data folder of every program).
std::string CommonAppDataFolder();

}  // namespace corvane::platform
