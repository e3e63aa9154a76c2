// One HTTP or HTTPS GET (libcurl), streamed to a handler. TLS is always verified against the
// machine's CA bundle, redirects are followed (never from https down to http), a proxy comes
// from the environment. Transport failures are reported as the WinHTTP error the same failure
// gives there, with the stage of a WinHTTP request at which it would have shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace corvane {

// The stages of a WinHTTP request, in order; a failure names the one at which it happened.
enum class HttpStage {
  kCrackUrl,         // the URL is not an absolute http or https URL
  kOpen,             // the session could not be made
  kSetTimeouts,      // the time limits could not be set
  kConnect,          // the server address could not be taken
  kOpenRequest,      // the request could not be prepared
  kSendRequest,      // resolving, connecting, the TLS handshake or sending failed
  kReceiveResponse,  // no complete, readable response head arrived (also a failed redirect)
  kReadData,         // the body broke off
  kHandler,          // the handler stopped the transfer with its own result
};

struct HttpTimeouts {
  // Resolving and connecting (TLS handshake included) together.
  long connectMs = 60000;
  // Once connected, the transfer ends when it averages under one byte per second over this long
  // (a connection that falls silent for this long among them).
  long receiveMs = 180000;
  // The whole transfer's deadline, once the response announced its length: this long, plus the
  // time the length takes at `minimumBytesPerSecond`. No deadline when the rate is 0 or no
  // length was announced.
  std::uint64_t minimumBytesPerSecond = 0;
  long deadlineGraceMs = 60000;
};

// Receives the final response (after redirects). Any failing result stops the transfer and is
// returned by HttpGet unchanged, with the stage kHandler.
class HttpResponseHandler {
 public:
  virtual ~HttpResponseHandler() = default;
  // The status and the Content-Length (nullopt when absent or not a number), before any byte
  // of the body.
  virtual platform::HRESULT OnResponse(long status, std::optional<std::uint64_t> length) = 0;
  // The next bytes of the body. S_FALSE ends the transfer early as a success (the handler has
  // all it wants).
  virtual platform::HRESULT OnBody(const std::uint8_t* data, std::size_t size) = 0;
};

// Fetches `url` with the user agent `userAgent`. S_OK when the whole body reached the handler
// (or it ended the transfer with S_FALSE); otherwise HRESULT_FROM_WIN32 of the WinHTTP error,
// or the handler's failure, with `*failedStage` set.
platform::HRESULT HttpGet(const std::string& url, const std::string& userAgent,
                          const HttpTimeouts& timeouts, HttpResponseHandler& handler,
                          HttpStage* failedStage);

}  // namespace corvane
