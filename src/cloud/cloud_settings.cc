#include "cloud/cloud_settings.h"

#include <cpprest/base_uri.h>
#include <cpprest/json.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/file_system.h"
#include "platform/root.h"

namespace corvane {
namespace {

using platform::DWORD;

enum class Form { kProfileUrl, kTokenUrl, kCountryUrl, kApiKey, kDomain };

struct Field {
  const char* name;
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
  if (!web::uri::validate(text)) return false;
  const web::uri uri(text);
  if (uri.scheme() != "https" || uri.host().empty() || !uri.query().empty() ||
      !uri.fragment().empty() || text.find_first_of("?#") != std::string::npos) {
    return false;
  }
  return exactPath ? uri.path() == pathSuffix : EndsWith(uri.path(), pathSuffix);
}

// The key goes into the token request's body without encoding, so only its form keeps the body
// what it is meant to be.
bool IsApiKey(const std::string& text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsDomain(const std::string& text) {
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
  return false;
}

// The field's index in kFields, or kFields.size() for a name that is none of them.
size_t FindField(const std::string& name) {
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

  CloudSettings parsed;
  std::array<bool, kFields.size()> seen{};
  for (const auto& [name, value] : document.as_object()) {
    const size_t index = FindField(name);
    if (index == kFields.size() || seen[index] || !value.is_string() ||
        !HasForm(value.as_string(), kFields[index].form)) {
      return platform::ERROR_INVALID_DATA;
    }
    parsed.*(kFields[index].member) = value.as_string();
    seen[index] = true;
  }
  if (std::count(seen.begin(), seen.end(), true) != static_cast<long>(kFields.size())) {
    return platform::ERROR_INVALID_DATA;
  }
  *settings = std::move(parsed);
  return platform::ERROR_SUCCESS;
}

DWORD LoadCloudSettings(CloudSettings* settings) {
  std::string text;
  const DWORD error = platform::ReadPrivateFile(CloudSettingsPath(), &text);
  if (error != platform::ERROR_SUCCESS) return error;
  return ParseCloudSettings(text, settings);
}

std::string FormatCloudSettings(const CloudSettings& settings) {
  std::string text = "{\n";
  for (const Field& field : kFields) {
    text += "  " + web::json::value::string(field.name).serialize() + ": " +
            web::json::value::string(settings.*(field.member)).serialize();
    text += &field == &kFields.back() ? "\n" : ",\n";
  }
  return text + "}\n";
}

DWORD WriteCloudSettings(const CloudSettings& settings) {
  const std::string path = CloudSettingsPath();
  const DWORD error = platform::CreateFolders(platform::ParentPath(path));
  if (error != platform::ERROR_SUCCESS && error != platform::ERROR_ALREADY_EXISTS) return error;
  return platform::WriteFileAtomically(path, FormatCloudSettings(settings), 0600);
}

}  // namespace corvane
