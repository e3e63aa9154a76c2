// The walks over unpacked packages and working folders. They go relative to open folders, so a
// tree of any depth is listed and removed whole, and links are never followed, the walked folder
// itself included: a link is listed and removed as an entry of its own, so nothing outside the
// walked tree is logged or deleted.
#include "installer/service_installer.h"
#include "platform/directory_walk.h"

namespace corvane {

void ServiceInstaller::CollectUnzippedFiles(const std::string& folder) {
  if (folder.empty()) return;
  platform::WalkTree(folder, [this](const std::string& path, platform::TreeEntryKind kind) {
    if (kind != platform::TreeEntryKind::kFolder) WriteLog("Collect unziped file %s", path);
  });
}

int ServiceInstaller::DeleteRecursively(const std::string& folder) {
  WriteLog("DeleteRecursively lpPath: %s", folder);
  const auto error =
      platform::EmptyTree(folder, [this](const std::string& path, platform::TreeEntryKind kind) {
        if (kind == platform::TreeEntryKind::kFolder)
          WriteLog("DeleteRecursively lpPath: %s", path);
      });
  return error == platform::ERROR_SUCCESS ? 1 : 0;
}

}  // namespace corvane
