// Test mode: marker files in a folder switch the cloud client to the test key and endpoints.
#pragma once

#include <string>

#include "platform/logger.h"

namespace corvane {

// "TestToken.txt" in `folder` switches g_ApiKey to the test key, "TestUrl.txt" switches the two
// service URLs to the test endpoints; each logs its switch. Only a file's existence counts, and
// nothing switches back for the rest of the process. The flow passes g_DownloadRoot.
void ApplyTestMode(platform::Logger& log, const std::string& folder);

}  // namespace corvane
