// Folder creation with roll-back, and the walks over unpacked packages and working folders.
// Links are never followed: a walk lists a link as an entry of its own and never descends into
// it, so nothing outside the walked tree is logged or deleted.
#include <vector>

#include "installer/service_installer.h"
#include "platform/file_system.h"

namespace corvane {
namespace {

bool IsRealDirectory(const std::string& path) {
  const auto attributes = platform::GetFileAttributes(path);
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
  for (std::string level = path;;) {
    const auto attributes = platform::GetFileAttributes(level);
    if (attributes && attributes->directory) break;
    missing.push_back(level);
    std::string parent;
    if (!HasParentToWalkTo(level, &parent)) break;
    level = parent;
  }

  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    const DWORD error = platform::CreateDirectory(*level);
    if (error == platform::ERROR_SUCCESS || error == platform::ERROR_ALREADY_EXISTS) continue;
    const auto slash = level->rfind('/');
    if (slash != std::string::npos && slash > 2) RemoveEmptyDirectories(level->substr(0, slash));
    return platform::HRESULT_FROM_WIN32(error);
  }
  return platform::S_OK;
}

void RemoveEmptyDirectories(const std::string& start) {
  std::string path = start;
  while (IsRealDirectory(path) && platform::PathIsDirectoryEmpty(path) &&
         platform::RemoveDirectory(path) == platform::ERROR_SUCCESS) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash <= 2) return;
    path.resize(slash);
  }
}

void ServiceInstaller::CollectUnzippedFiles(const std::string& folder) {
  if (folder.empty()) return;
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(folder, &entries) != platform::ERROR_SUCCESS) return;
  for (const auto& entry : entries) {
    const std::string path = folder + "/" + entry.name;
    if (entry.attributes.directory && !entry.attributes.reparsePoint) {
      CollectUnzippedFiles(path);
    } else {
      WriteLog("Collect unziped file %s", path);
    }
  }
}

int ServiceInstaller::DeleteRecursively(const std::string& folder) {
  WriteLog("DeleteRecursively lpPath: %s", folder);
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(folder, &entries) != platform::ERROR_SUCCESS) return 0;
  for (const auto& entry : entries) {
    const std::string path = folder + "/" + entry.name;
    if (entry.attributes.reparsePoint) {
      // The link goes, whatever it points to stays.
      if (entry.attributes.directory) {
        platform::RemoveDirectory(path);
      } else {
        platform::DeleteFile(path);
      }
    } else if (entry.attributes.directory) {
      if (DeleteRecursively(path) != 0) platform::RemoveDirectory(path);
    } else {
      platform::DeleteFile(path);
    }
  }
  return 1;
}

}  // namespace corvane
