// Looking at what code under test left on disk.
#pragma once

#include <string>
#include <vector>

namespace corvane::test {

// Every file, folder and link below `folder`, relative to it, sorted; links are not followed.
// Empty when the folder is missing.
std::vector<std::string> TreeOf(const std::string& folder);

// Waits up to ten seconds for something to appear at `path`; false when nothing did.
bool WaitForFile(const std::string& path);

}  // namespace corvane::test
