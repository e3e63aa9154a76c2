#include "cloud/cloud_variables.h"

#include <openssl/ssl.h>

#include <mutex>
#include <string>

#include "platform/debug_output.h"

namespace corvane {

std::string g_ProfileServiceUrl;
std::string g_TokenServiceUrl;
std::string g_ApiKey;
std::string g_Jwt;
std::string g_IsChina;
std::int32_t g_NewestId = -1;
std::string g_DownloadPath;
std::string g_Checksum;
std::string g_Version;

namespace {

std::mutex g_initializeLock;
bool g_initialized = false;  // guarded by g_initializeLock
CloudSettings g_settings;

// Requires g_initializeLock.
void InitializeLocked(const CloudSettings& settings) {
  // OpenSSL sets itself up on first use. Done here, on a thread of ours, rather than by the first
  // request on one of the REST library's pool threads (which live until the process ends), its
  // exit-time clean-up accounts for the state those threads hold; otherwise the leak checker
  // reports it.
  OPENSSL_init_ssl(0, nullptr);
  g_settings = settings;
  g_ProfileServiceUrl = settings.profileServiceUrl;
  g_TokenServiceUrl = settings.tokenServiceUrl;
  g_ApiKey = settings.apiKey;
  g_Jwt.clear();
  g_IsChina.clear();
  g_NewestId = -1;
  g_DownloadPath.clear();
  g_Checksum.clear();
  g_Version.clear();
  g_initialized = true;
}

// Why the settings file could not be used, in the words of whoever has to fix it.
std::string ReasonFor(platform::DWORD error) {
  switch (error) {
    case platform::ERROR_FILE_NOT_FOUND:
    case platform::ERROR_PATH_NOT_FOUND:
      return "the file is missing";
    case platform::ERROR_ACCESS_DENIED:
      return "the file is a link, owned by another user or open to other users (it must be mode "
             "0600, owned by the service's user)";
    case platform::ERROR_INVALID_DATA:
      return "the file is not one JSON object with every field in its form";
    case platform::ERROR_FILE_TOO_LARGE:
      return "the file is too large";
    default:
      return "the file cannot be read";
  }
}

// Requires g_initializeLock.
platform::DWORD InitializeFromFileLocked() {
  CloudSettings settings;
  const platform::DWORD error = LoadCloudSettings(&settings);
  if (error != platform::ERROR_SUCCESS) {
    // Every request fails from here on, just as an outage would: the cause must be seen somewhere.
    platform::OutputDebugError("Cloud settings " + CloudSettingsPath() + " not used: " +
                               ReasonFor(error) + " (error " + std::to_string(error) + ")");
  }
  InitializeLocked(error == platform::ERROR_SUCCESS ? settings : CloudSettings{});
  return error;
}

}  // namespace

void InitializeCloud(const CloudSettings& settings) {
  std::lock_guard lock(g_initializeLock);
  InitializeLocked(settings);
}

platform::DWORD InitializeCloud() {
  std::lock_guard lock(g_initializeLock);
  return InitializeFromFileLocked();
}

void EnsureCloudInitialized() {
  std::lock_guard lock(g_initializeLock);
  if (!g_initialized) InitializeFromFileLocked();
}

const CloudSettings& CurrentCloudSettings() {
  EnsureCloudInitialized();
  return g_settings;
}

}  // namespace corvane
