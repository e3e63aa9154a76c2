// The request pattern the four cloud operations share. The REST library's failures (a rejected
// URL, no connection, TLS, a status other than 200, a body that is not JSON) end here: the
// operation's task completes normally with nothing stored.
#pragma once

#include <cpprest/http_client.h>
#include <cpprest/json.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct CloudRequest {
  std::string url;
  web::http::method method;
  // Added in this order; the library adds only its own transport headers beside them.
  std::vector<std::pair<std::string, std::string>> headers;
  // UTF-8 text. Its content type is "text/plain" unless a header above already names one.
  std::optional<std::string> body;
};

// Reads the fields it needs from the answer and stores each as soon as it is read; it returns at
// the first field that is missing or of another type, leaving what it stored so far.
using CloudResponseHandler = std::function<void(const web::json::value& answer)>;

// Sends the request with the default client configuration and runs `handler` on the JSON answer
// on a task thread. The handler does not run when the request fails, when the answer's body is
// larger than the settings' maxAnswerBytes (it is not parsed, nor read past that size), or when
// the whole request outlasts requestDeadlineSeconds (it is cancelled then). No exception leaves
// the call or its task.
pplx::task<void> SendCloudRequest(const CloudRequest& request, CloudResponseHandler handler);

// The JSON body of a 200 response with a JSON content type and at most the default answer size,
// else a null value. The requests apply the size the settings give.
pplx::task<web::json::value> ReadJsonResponse(web::http::http_response response);

// The headers of the profile-service requests, with the token g_Jwt holds now.
std::vector<std::pair<std::string, std::string>> ProfileRequestHeaders();

// The member `name` of `value` when `value` is an object holding it as a string.
std::optional<std::string> StringMember(const web::json::value& value, const std::string& name);

}  // namespace corvane
