// The walks over unpacked packages and working folders. Links are never followed: a walk lists a
// link as an entry of its own and never descends into it, so nothing outside the walked tree is
// logged or deleted.
#include <vector>

#include "installer/service_installer.h"
#include "platform/file_system.h"

namespace corvane {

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
