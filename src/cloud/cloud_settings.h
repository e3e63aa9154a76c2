// The cloud client's settings: endpoints, keys and the vendor's download domain. They are fixed
// for the life of the process and come from a file under the root that only the service may
// read, since it holds the API keys; nothing in the code supplies a value.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"

namespace corvane {

struct CloudSettings {
  std::string profileServiceUrl;      // https, ends in "/developer/glint/v1/profiles/"
  std::string tokenServiceUrl;        // https, ends in "/developer/api-token-auth/"
  std::string apiKey;                 // 40 lowercase hexadecimal digits
  std::string testProfileServiceUrl;  // the same forms, on the test host
  std::string testTokenServiceUrl;
  std::string testApiKey;
  std::string countryCodeUrl;  // https, path "/api/V1/Config/GetCountryCode"
  std::string vendorDomain;    // the domain searched for in package URLs

  // Limits on what the network may cost; optional in the file, with these defaults.
  // The largest answer body of a service request read; a larger one is refused unparsed.
  std::uint64_t maxAnswerBytes = kDefaultMaxAnswerBytes;
  // Each service request ends by this many seconds, however its answer trickles in.
  std::uint64_t requestDeadlineSeconds = kDefaultRequestDeadlineSeconds;
  // The slowest sound rate of a package transfer, which with its length sets its deadline.
  std::uint64_t minimumDownloadBytesPerSecond = kDefaultMinimumDownloadBytesPerSecond;

  static constexpr std::uint64_t kDefaultMaxAnswerBytes = 64 * 1024;
  static constexpr std::uint64_t kDefaultRequestDeadlineSeconds = 60;
  static constexpr std::uint64_t kDefaultMinimumDownloadBytesPerSecond = 16 * 1024;
};

// Where the settings live: root + "/etc/corvane/cloud-settings.json".
std::string CloudSettingsPath();

// Reads and checks the settings file. ERROR_ACCESS_DENIED when the file is open to other users,
// ERROR_INVALID_DATA when it is not one JSON object holding every field, each in its form, and
// nothing else (the three limits may be left out; when present each is a whole number within its
// range); the file's Win32 error otherwise. `settings` is written only on success.
platform::DWORD LoadCloudSettings(CloudSettings* settings);

// Parses the text of a settings file, with the checks of LoadCloudSettings.
platform::DWORD ParseCloudSettings(const std::string& text, CloudSettings* settings);

// The text of a settings file holding `settings`.
std::string FormatCloudSettings(const CloudSettings& settings);

// Writes the settings file, readable and writable by the calling user only.
platform::DWORD WriteCloudSettings(const CloudSettings& settings);

}  // namespace corvane
