/*
 * Switches the cloud key, the two service URLs, or both to the test values in the settings in
 * force, depending on which marker files exist in the folder.
 */
#include "cloud/test_mode.h"

#include "cloud/cloud_variables.h"
#include "platform/file_system.h"

namespace corvane {

void ApplyTestMode(platform::Logger& log, const std::string& folder) {
  // Initialises first when needed, so a later implicit initialisation does not reset these
  // switches.
  const CloudSettings& settings = CurrentCloudSettings();
  if (platform::PathFileExists(folder + "/TestToken.txt")) {
    log.WriteLog("Test Token");
    g_ApiKey = settings.testApiKey;
  }
  if (platform::PathFileExists(folder + "/TestUrl.txt")) {
    log.WriteLog("Test URL");
    g_ProfileServiceUrl = settings.testProfileServiceUrl;
    g_TokenServiceUrl = settings.testTokenServiceUrl;
  }
}

}  // namespace corvane
