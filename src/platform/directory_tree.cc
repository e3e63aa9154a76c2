/*
 * Creates chains of missing folders top down and, when one cannot be made, prunes empty folders
 * upward from the failed level's parent.
 */
#include "platform/directory_tree.h"

#include <vector>

#include "platform/file_system.h"

namespace corvane::platform {
namespace {

bool IsRealDirectory(const std::string& path) {
  const auto attributes = GetFileAttributes(path);
  return attributes && attributes->directory && !attributes->reparsePoint;
}

bool HasParentToWalkTo(const std::string& path, std::string* parent) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  *parent = path.substr(0, slash);
  return true;
}

}  // namespace

HRESULT CreateDirectoryRecursively(const std::string& path) {
  // Walk up to the first level that exists as a folder, remembering the missing ones.
  std::vector<std::string> missing;
  // Any level that exists but is not a folder counts as missing; the walk upward stops at the
  // first real folder, or at a path whose last slash is at index 0 or that has none.
  for (std::string level = path;;) {
    const auto attributes = GetFileAttributes(level);
    if (attributes && attributes->directory) break;
    missing.push_back(level);
    std::string parent;
    if (!HasParentToWalkTo(level, &parent)) break;
    level = parent;
  }

  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    const DWORD error = CreateDirectory(*level);
    // A folder that exists by the time it is created, for example one another process made
    // meanwhile, counts as created.
    if (error == ERROR_SUCCESS || error == ERROR_ALREADY_EXISTS) continue;
    const auto slash = level->rfind('/');
    if (slash != std::string::npos && slash > 2) RemoveEmptyDirectories(level->substr(0, slash));
    return HRESULT_FROM_WIN32(error);
  }
  return S_OK;
}

void RemoveEmptyDirectories(const std::string& start) {
  std::string path = start;
  while (IsRealDirectory(path) && PathIsDirectoryEmpty(path) &&
         RemoveDirectory(path) == ERROR_SUCCESS) {
    const auto slash = path.rfind('/');
    // For /a/b/c the loop removes /a/b/c and then /a/b, and stops there because the last slash of
    // /a/b sits at index 2.
    if (slash == std::string::npos || slash <= 2) return;
    path.resize(slash);
  }
}

}  // namespace corvane::platform
