/*
 * Reads, checks and writes the cloud client's settings file, a JSON object at a fixed path under
 * the platform root. kFields lists the eight string settings and the form each must have. kLimits
 * lists the three optional numeric limits with their ranges and defaults. Parsing and formatting
 * are both driven by these tables through pointers to CloudSettings members. ParseCloudSettings
 * accepts only an object holding every field exactly once and no unknown names, and replaces the
 * caller's settings only when all of it passes.
 */
#include "cloud/cloud_settings.h"

#include <cpprest/base_uri.h>
#include <cpprest/json.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "platform/file_system.h"
#include "platform/root.h"

namespace corvane {
namespace {

using platform::DWORD;

enum class Form { kProfileUrl, kTokenUrl, kCountryUrl, kApiKey, kDomain };

struct Field {
  const char* name;
  // Pointer to the CloudSettings member the field fills, so one table serves both parsing and
  // formatting.
  std::string CloudSettings::*member;
  Form form;
};

// The order in which FormatCloudSettings writes the fields.
constexpr std::array<Field, 8> kFields{{
    {"profileServiceUrl", &CloudSettings::profileServiceUrl, Form::kProfileUrl},
    {"tokenServiceUrl", &CloudSettings::tokenServiceUrl, Form::kTokenUrl},
    {"apiKey", &CloudSettings::apiKey, Form::kApiKey},
    {"testProfileServiceUrl", &CloudSettings::testProfileServiceUrl, Form::kProfileUrl},
    {"testTokenServiceUrl", &CloudSettings::testTokenServiceUrl, Form::kTokenUrl},
    {"testApiKey", &CloudSettings::testApiKey, Form::kApiKey},
    {"countryCodeUrl", &CloudSettings::countryCodeUrl, Form::kCountryUrl},
    {"vendorDomain", &CloudSettings::vendorDomain, Form::kDomain},
}};

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An https URL with a host and no query or fragment (the requests append their own), whose path
// ends in `pathSuffix`, or is exactly `pathSuffix` when `exactPath`.
bool IsHttpsUrl(const std::string& text, const std::string& pathSuffix, bool exactPath) {
  // Validated first, so the uri is built only from text the library accepts.
  if (!web::uri::validate(text)) return false;
  const web::uri uri(text);
  if (uri.scheme() != "https" || uri.host().empty() || !uri.query().empty() ||
      !uri.fragment().empty() || text.find_first_of("?#") != std::string::npos) {
    return false;
  }
  // Only the country URL needs an exact path. The others need just the suffix, e.g. a profile URL
  // whose path ends in "/developer/glint/v1/profiles/" after any prefix.
  return exactPath ? uri.path() == pathSuffix : EndsWith(uri.path(), pathSuffix);
}

// The key goes into the token request's body without encoding, so only its form keeps the body
// what it is meant to be.
bool IsApiKey(const std::string& text) {
  // Exactly 40 lowercase hex digits; uppercase letters are refused.
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsDomain(const std::string& text) {
  // Letters, digits, dots and hyphens in any order; nothing further about the shape of the name is
  // checked.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

bool HasForm(const std::string& text, Form form) {
  switch (form) {
    case Form::kProfileUrl:
      return IsHttpsUrl(text, "/developer/glint/v1/profiles/", false);
    case Form::kTokenUrl:
      return IsHttpsUrl(text, "/developer/api-token-auth/", false);
    case Form::kCountryUrl:
      return IsHttpsUrl(text, "/api/V1/Config/GetCountryCode", true);
    case Form::kApiKey:
      return IsApiKey(text);
    case Form::kDomain:
      return IsDomain(text);
  }
  // Reached only for a value outside the enum.
  return false;
}

// The optional limits: a whole number in [min, max] each.
struct Limit {
  const char* name;
  std::uint64_t CloudSettings::*member;
  std::uint64_t min;
  std::uint64_t max;
  std::uint64_t byDefault;
};

// 16 << 20 is 16,777,216 bytes and 1ull << 30 is 1,073,741,824; both ends of each range are
// allowed.
constexpr std::array<Limit, 3> kLimits{{
    {"maxAnswerBytes", &CloudSettings::maxAnswerBytes, 1024, 16 << 20,
     CloudSettings::kDefaultMaxAnswerBytes},
    {"requestDeadlineSeconds", &CloudSettings::requestDeadlineSeconds, 1, 3600,
     CloudSettings::kDefaultRequestDeadlineSeconds},
    {"minimumDownloadBytesPerSecond", &CloudSettings::minimumDownloadBytesPerSecond, 1, 1ull << 30,
     CloudSettings::kDefaultMinimumDownloadBytesPerSecond},
}};

const Limit* FindLimit(const std::string& name) {
  for (const Limit& limit : kLimits) {
    if (name == limit.name) return &limit;
  }
  return nullptr;
}

bool ReadLimit(const web::json::value& value, const Limit& limit, std::uint64_t* read) {
  if (!value.is_integer()) return false;
  const web::json::number& number = value.as_number();
  // Negative integers and ones too large for 64 bits fail here. *read is written before the range
  // check, but a false result fails the whole parse, so that value is discarded.
  if (!number.is_uint64()) return false;
  *read = number.to_uint64();
  return *read >= limit.min && *read <= limit.max;
}

// The field's index in kFields, or kFields.size() for a name that is none of them.
size_t FindField(const std::string& name) {
  // A name that matches no field yields the end iterator, whose distance is kFields.size().
  return std::find_if(kFields.begin(), kFields.end(),
                      [&](const Field& field) { return name == field.name; }) -
         kFields.begin();
}

}  // namespace

std::string CloudSettingsPath() { return platform::RootPath("/etc/corvane/cloud-settings.json"); }

DWORD ParseCloudSettings(const std::string& text, CloudSettings* settings) {
  std::error_code parseError;
  const web::json::value document = web::json::value::parse(text, parseError);
  if (parseError || !document.is_object()) return platform::ERROR_INVALID_DATA;

  // Kept apart from *settings; limits absent from the file keep the values of a
  // default-constructed CloudSettings.
  CloudSettings parsed;
  std::array<bool, kFields.size()> seen{};
  std::array<bool, kLimits.size()> seenLimits{};
  for (const auto& [name, value] : document.as_object()) {
    if (const Limit* limit = FindLimit(name)) {
      bool& seenLimit = seenLimits[static_cast<std::size_t>(limit - kLimits.data())];
      // A limit given twice, or one that is not an in-range whole number, rejects the whole file.
      if (seenLimit || !ReadLimit(value, *limit, &(parsed.*(limit->member)))) {
        return platform::ERROR_INVALID_DATA;
      }
      seenLimit = true;
      continue;
    }
    const size_t index = FindField(name);
    // An unknown name, a repeat, a non-string or a string of the wrong form each reject the file.
    if (index == kFields.size() || seen[index] || !value.is_string() ||
        !HasForm(value.as_string(), kFields[index].form)) {
      return platform::ERROR_INVALID_DATA;
    }
    parsed.*(kFields[index].member) = value.as_string();
    seen[index] = true;
  }
  // All eight fields must appear. Only then is *settings replaced, so on any error the caller's
  // settings are untouched.
  if (std::count(seen.begin(), seen.end(), true) != static_cast<long>(kFields.size())) {
    return platform::ERROR_INVALID_DATA;
  }
  *settings = std::move(parsed);
  return platform::ERROR_SUCCESS;
}

DWORD LoadCloudSettings(CloudSettings* settings) {
  std::string text;
  // Read failures are passed through unchanged; parse failures come back as ERROR_INVALID_DATA.
  const DWORD error = platform::ReadPrivateFile(CloudSettingsPath(), &text);
  if (error != platform::ERROR_SUCCESS) return error;
  return ParseCloudSettings(text, settings);
}

std::string FormatCloudSettings(const CloudSettings& settings) {
  std::vector<std::string> lines;
  for (const Field& field : kFields) {
    // Names and values go through the JSON serializer, so quotes and backslashes in them are
    // escaped.
    lines.push_back(web::json::value::string(field.name).serialize() + ": " +
                    web::json::value::string(settings.*(field.member)).serialize());
  }
  // A limit at its default is left out, so a file written with the defaults reads as before.
  for (const Limit& limit : kLimits) {
    // With maxAnswerBytes at its default and the deadline changed, only the deadline line is added
    // after the eight fields.
    if (settings.*(limit.member) == limit.byDefault) continue;
    lines.push_back(web::json::value::string(limit.name).serialize() + ": " +
                    std::to_string(settings.*(limit.member)));
  }
  std::string text = "{\n";
  for (std::size_t line = 0; line < lines.size(); ++line) {
    // A comma ends every line but the last, giving a valid object with two-space indentation.
    text += "  " + lines[line] + (line + 1 < lines.size() ? ",\n" : "\n");
  }
  return text + "}\n";
}

DWORD WriteCloudSettings(const CloudSettings& settings) {
  const std::string path = CloudSettingsPath();
  const DWORD error = platform::CreateFolders(platform::ParentPath(path));
  // A folder that already exists is not an error; any other failure stops before the file is
  // written.
  if (error != platform::ERROR_SUCCESS && error != platform::ERROR_ALREADY_EXISTS) return error;
  // Written atomically with mode 0600, readable and writable by the owner only.
  return platform::WriteFileAtomically(path, FormatCloudSettings(settings), 0600);
}

}  // namespace corvane
