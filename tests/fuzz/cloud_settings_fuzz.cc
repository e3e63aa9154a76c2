// links: corvane_cloud
// The cloud settings file: any text is accepted whole or refused without a trace, and settings
// that were accepted hold their forms and survive being written and read again.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/cloud_settings.h"
#include "fuzz_support.h"

namespace corvane::fuzz {
namespace {

bool Same(const CloudSettings& a, const CloudSettings& b) {
  return a.profileServiceUrl == b.profileServiceUrl && a.tokenServiceUrl == b.tokenServiceUrl &&
         a.apiKey == b.apiKey && a.testProfileServiceUrl == b.testProfileServiceUrl &&
         a.testTokenServiceUrl == b.testTokenServiceUrl && a.testApiKey == b.testApiKey &&
         a.countryCodeUrl == b.countryCodeUrl && a.vendorDomain == b.vendorDomain;
}

bool IsApiKey(const std::string& text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An accepted URL goes out as it is: https (a scheme has no case), and nothing a request would
// append to confused.
bool IsPlainHttpsUrl(const std::string& text) {
  std::string scheme = text.substr(0, text.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https" && text.compare(scheme.size(), 3, "://") == 0 &&
         text.find_first_of("?#") == std::string::npos;
}

void CheckAccepted(const CloudSettings& settings) {
  FUZZ_CHECK(IsApiKey(settings.apiKey) && IsApiKey(settings.testApiKey), "a key out of form");
  for (const std::string* url :
       {&settings.profileServiceUrl, &settings.tokenServiceUrl, &settings.testProfileServiceUrl,
        &settings.testTokenServiceUrl, &settings.countryCodeUrl}) {
    FUZZ_CHECK(IsPlainHttpsUrl(*url), "a URL out of form: " + *url);
  }
  FUZZ_CHECK(!settings.vendorDomain.empty() &&
                 settings.vendorDomain.find_first_of("/:?#@ ") == std::string::npos,
             "a domain out of form: " + settings.vendorDomain);
  CloudSettings again;
  FUZZ_CHECK(ParseCloudSettings(FormatCloudSettings(settings), &again) == platform::ERROR_SUCCESS,
             "written settings are refused when read again");
  FUZZ_CHECK(Same(settings, again), "written settings read back differently");
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string text(reinterpret_cast<const char*>(data), size);
  CloudSettings untouched;
  untouched.apiKey = "left as it was";
  CloudSettings settings = untouched;
  const platform::DWORD error = ParseCloudSettings(text, &settings);
  if (error != platform::ERROR_SUCCESS) {
    FUZZ_CHECK(error == platform::ERROR_INVALID_DATA, "refused with " + std::to_string(error));
    FUZZ_CHECK(fuzz::Same(settings, untouched), "refused settings were written");
    return 0;
  }
  fuzz::CheckAccepted(settings);
  return 0;
}
