// GetLimitedTimeToken: trades the API key for the short-lived token that authorises the package
// queries.
#include <cpprest/http_client.h>

#include "cloud/cloud_request.h"
#include "cloud/cloud_requests.h"
#include "cloud/cloud_variables.h"

namespace corvane {

pplx::task<void> GetLimitedTimeToken(platform::Logger& log) {
  EnsureCloudInitialized();
  log.WriteLog("GetLimitedTimeToken");
  CloudRequest request{
      .url = g_TokenServiceUrl,
      .method = web::http::methods::POST,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}},
      // The key is hexadecimal (the settings insist on it), so it needs no form encoding.
      .body = "Token=" + g_ApiKey,
  };
  return SendCloudRequest(request, [](const web::json::value& answer) {
    if (auto token = StringMember(answer, "token")) g_Jwt = std::move(*token);
  });
}

}  // namespace corvane
