#include "cloud/test_mode.h"

#include "cloud/cloud_variables.h"
#include "platform/file_system.h"

namespace corvane {

void ApplyTestMode(ServiceInstaller& installer, const std::string& folder) {
  const CloudSettings& settings = CurrentCloudSettings();
  if (platform::PathFileExists(folder + "/TestToken.txt")) {
    installer.WriteLog("Test Token");
    g_ApiKey = settings.testApiKey;
  }
  if (platform::PathFileExists(folder + "/TestUrl.txt")) {
    installer.WriteLog("Test URL");
    g_ProfileServiceUrl = settings.testProfileServiceUrl;
    g_TokenServiceUrl = settings.testTokenServiceUrl;
  }
}

}  // namespace corvane
