// GetDownloadPath: a package's download URL, MD5 checksum and version, with the
// download host moved to the regional domain for computers in China.
#include <cpprest/http_client.h>

#include "cloud/cloud_request.h"
#include "cloud/cloud_requests.h"
#include "cloud/cloud_variables.h"
#include "cloud/regional_domain.h"

namespace corvane {

pplx::task<void> GetDownloadPath(platform::Logger& log, const CloudSettings& settings,
                                 std::string id) {
  EnsureCloudInitialized();
  log.WriteLog("GetDownloadPath id: %s", id);
  const std::string url = g_ProfileServiceUrl + id + "/";
  return SendCloudRequest({url, web::http::methods::GET, ProfileRequestHeaders(), std::nullopt},
                          [vendorDomain = settings.vendorDomain](const web::json::value& answer) {
                            // Each field is stored as soon as it is read, in this order.
                            auto package = StringMember(answer, "package");
                            if (!package) return;
                            g_DownloadPath = std::move(*package);
                            auto md5 = StringMember(answer, "md5");
                            if (!md5) return;
                            g_Checksum = std::move(*md5);
                            auto version = StringMember(answer, "version");
                            if (!version) return;
                            g_Version = std::move(*version);
                            if (!g_IsChina.empty()) {
                              g_DownloadPath =
                                  WithRegionalDomain(g_DownloadPath, vendorDomain, g_IsChina);
                            }
                          });
}

}  // namespace corvane
