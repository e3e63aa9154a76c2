// UnzipPackage: unpacks a downloaded archive with its whole tree into rootFolder + "/Prepare" +
// target, replacing files already there without asking, and returns when all is written. An
// archive with an entry that would land outside that folder (an absolute name, a climb with "..",
// a link pointing out) is refused before anything is written.
#pragma once

#include <string>

#include "download/download.h"

namespace corvane {

// 0 on success (an empty archive included), otherwise the failure's code, reported with its
// step. Files written before a failure stay.
HRESULT UnzipPackage(DownloadReport& report, const DownloadRequest& request,
                     const std::string& archivePath);

}  // namespace corvane
