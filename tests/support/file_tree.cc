/*
 * Inspects what code under test left on disk: TreeOf flattens a folder into sorted relative paths,
 * and WaitForFile polls until a path exists.
 */
#include "support/file_tree.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace corvane::test {

namespace fs = std::filesystem;

std::vector<std::string> TreeOf(const std::string& folder) {
  std::vector<std::string> paths;
  if (!fs::exists(folder)) return paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.push_back(entry.path().lexically_relative(folder).string());
  }
  // Directory iteration order is unspecified; sorting lets tests compare whole lists.
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace corvane::test
