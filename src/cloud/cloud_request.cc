#include "cloud/cloud_request.h"

#include "cloud/cloud_variables.h"

namespace corvane {

pplx::task<web::json::value> ReadJsonResponse(web::http::http_response response) {
  if (response.status_code() == web::http::status_codes::OK) return response.extract_json(false);
  return pplx::task_from_result(web::json::value());
}

pplx::task<void> SendCloudRequest(const CloudRequest& request, CloudResponseHandler handler) {
  try {
    web::http::client::http_client client{web::uri(request.url)};
    web::http::http_request message(request.method);
    for (const auto& [name, value] : request.headers) message.headers().add(name, value);
    if (request.body) message.set_body(*request.body, "text/plain");
    return client.request(message)
        .then(ReadJsonResponse)
        .then([handler = std::move(handler)](pplx::task<web::json::value> answer) {
          // A failure anywhere before this point arrives here as an exception from get().
          try {
            handler(answer.get());
          } catch (...) {
          }
        });
  } catch (...) {
    // A URL the library rejects, or a request it refuses to start.
    return pplx::task_from_result();
  }
}

std::vector<std::pair<std::string, std::string>> ProfileRequestHeaders() {
  return {{"Content-Type", "application/json; charset=UTF-8"}, {"authorization", "JWT " + g_Jwt}};
}

std::optional<std::string> StringMember(const web::json::value& value, const std::string& name) {
  if (!value.is_object() || !value.has_field(name)) return std::nullopt;
  const web::json::value& member = value.at(name);
  if (!member.is_string()) return std::nullopt;
  return member.as_string();
}

}  // namespace corvane
