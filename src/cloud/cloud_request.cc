#include "cloud/cloud_request.h"

#include <cpprest/containerstream.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cloud/cloud_variables.h"

namespace corvane {
namespace {

// The body read so far. The buffer's vector grows ahead of the bytes written into it (by a whole
// read's size), so the count of bytes is kept beside it.
struct Body {
  concurrency::streams::container_buffer<std::vector<std::uint8_t>> buffer;
  std::size_t size = 0;
};

// Cancels a request that is still running at its deadline: the REST library's own time-out only
// notices a connection that falls silent, not an answer that trickles in.
class RequestDeadline {
 public:
  RequestDeadline(std::chrono::seconds limit, pplx::cancellation_token_source source)
      : _source(std::move(source)) {
    _watcher = std::thread([this, limit] {
      std::unique_lock lock(_lock);
      if (!_ended.wait_for(lock, limit, [this] { return _done; })) _source.cancel();
    });
  }
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;
  ~RequestDeadline() {
    {
      std::lock_guard lock(_lock);
      _done = true;
    }
    _ended.notify_all();
    // The last reference may go on the watcher itself, when its cancel ran the request's end.
    if (_watcher.get_id() == std::this_thread::get_id()) {
      _watcher.detach();
    } else {
      _watcher.join();
    }
  }

 private:
  pplx::cancellation_token_source _source;
  std::mutex _lock;
  std::condition_variable _ended;
  bool _done = false;
  std::thread _watcher;
};

// The content types the REST library reads as JSON.
bool IsJsonContentType(std::string type) {
  type = type.substr(0, type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(),
                            [](unsigned char c) { return std::isspace(c) != 0; }),
             type.end());
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type == "application/json" || type == "text/json" || type == "text/x-json" ||
         type == "text/javascript" || type == "text/x-javascript" || type == "application/x-json";
}

// Reads the body into `body` piece by piece; false as soon as it holds more than `limit` bytes.
pplx::task<bool> ReadAtMost(concurrency::streams::istream stream, std::shared_ptr<Body> body,
                            std::size_t limit) {
  constexpr std::size_t kPiece = 16 * 1024;
  return stream.read(body->buffer, kPiece).then([stream, body, limit](std::size_t read) {
    if (read == 0) return pplx::task_from_result(true);
    body->size += read;
    if (body->size > limit) return pplx::task_from_result(false);
    return ReadAtMost(stream, body, limit);
  });
}

// The JSON of a 200 answer within the size limit; a null value for anything else. An answer
// over the limit is not read further, and the request is cancelled so its connection goes.
pplx::task<web::json::value> ReadBoundedJson(web::http::http_response response, std::size_t limit,
                                             pplx::cancellation_token_source source) {
  if (response.status_code() != web::http::status_codes::OK ||
      !IsJsonContentType(response.headers().content_type()) ||
      response.headers().content_length() > limit) {
    source.cancel();
    return pplx::task_from_result(web::json::value());
  }
  auto body = std::make_shared<Body>();
  return ReadAtMost(response.body(), body, limit).then([body, source](bool whole) {
    if (!whole) {
      source.cancel();
      return web::json::value();
    }
    const auto& bytes = body->buffer.collection();
    std::error_code error;
    web::json::value answer = web::json::value::parse(
        std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(body->size)), error);
    return error ? web::json::value() : answer;
  });
}

}  // namespace

pplx::task<web::json::value> ReadJsonResponse(web::http::http_response response) {
  return ReadBoundedJson(response, CloudSettings::kDefaultMaxAnswerBytes,
                         pplx::cancellation_token_source());
}

pplx::task<void> SendCloudRequest(const CloudRequest& request, CloudResponseHandler handler) {
  try {
    const CloudSettings& settings = CurrentCloudSettings();
    const auto limit = static_cast<std::size_t>(settings.maxAnswerBytes);
    pplx::cancellation_token_source source;
    auto deadline = std::make_shared<RequestDeadline>(
        std::chrono::seconds(settings.requestDeadlineSeconds), source);
    web::http::client::http_client client{web::uri(request.url)};
    web::http::http_request message(request.method);
    for (const auto& [name, value] : request.headers) message.headers().add(name, value);
    if (request.body) message.set_body(*request.body, "text/plain");
    return client.request(message, source.get_token())
        .then([limit, source](web::http::http_response response) {
          return ReadBoundedJson(response, limit, source);
        })
        .then([handler = std::move(handler),
               deadline = std::move(deadline)](pplx::task<web::json::value> answer) mutable {
          // A failure anywhere before this point arrives here as an exception from get().
          try {
            const web::json::value value = answer.get();
            deadline.reset();  // the answer is in: nothing left to cancel
            handler(value);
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
