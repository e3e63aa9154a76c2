// The four requests of the cloud client. Each logs its start through `log`, sends its request
// with the endpoints and key in force (cloud_variables.h) and returns a task that always
// completes normally: answers land in the process-wide cloud variables, a failure stores nothing.
// A caller reads the variables only after waiting for the task.
#pragma once

#include <pplx/pplxtasks.h>

#include <string>

#include "cloud/cloud_settings.h"
#include "platform/logger.h"

namespace corvane {

// Trades the API key for the short-lived token that authorises the package queries (g_Jwt).
pplx::task<void> GetLimitedTimeToken(platform::Logger& log);

// The id of the newest package published under `modelname`, with one more query pair when
// `other_key` is not empty (g_NewestId).
pplx::task<void> GetNewestIdbyModelname(platform::Logger& log, std::string modelname,
                                        std::string other_key, std::string other_value);

// A package's download URL, MD5 checksum and version (g_DownloadPath, g_Checksum, g_Version),
// with the download host moved to the regional domain of `settings` for computers in China.
pplx::task<void> GetDownloadPath(platform::Logger& log, const CloudSettings& settings,
                                 std::string id);

// Asks the country service of `settings` where the computer is (g_IsChina).
pplx::task<void> IsChina(platform::Logger& log, const CloudSettings& settings);

}  // namespace corvane
