// Creating and pruning chains of folders, for code that places files deep below a working folder.
#pragma once

#include <string>

#include "platform/errors.h"

namespace corvane::platform {

// Creates `path` with every missing parent; on failure removes what it created (and any empty
// folder above) and returns the error as an HRESULT. S_OK when the folder exists.
HRESULT CreateDirectoryRecursively(const std::string& path);

// Removes `path` and then each parent while it is an empty folder (never a link); stops at the
// top level.
void RemoveEmptyDirectories(const std::string& path);

}  // namespace corvane::platform
