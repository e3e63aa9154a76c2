// IsChina: asks the country service where the computer is, for the regional
// download domain.
#include <cpprest/http_client.h>

#include "cloud/cloud_request.h"
#include "cloud/cloud_requests.h"
#include "cloud/cloud_variables.h"

namespace corvane {

pplx::task<void> IsChina(platform::Logger& log, const CloudSettings& settings) {
  EnsureCloudInitialized();
  log.WriteLog("IsChina Start");
  return SendCloudRequest({settings.countryCodeUrl, web::http::methods::GET, {}, std::nullopt},
                          [](const web::json::value& answer) {
                            if (!answer.is_string()) return;
                            const std::string& country = answer.as_string();
                            g_IsChina = country == "CN" || country == "CHN" ? ".cn" : "";
                          });
}

}  // namespace corvane
