#include "download/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/root.h"

namespace corvane {
namespace {

using platform::DWORD;
using platform::HRESULT;

// Large reads keep the per-call work (file write, digest update) small beside the bytes moved.
constexpr long kReceiveBufferBytes = 512 * 1024;
constexpr long kMaxRedirects = 10;
// A response head larger than this is no answer of a package server (the limit WinHTTP has by
// default), and is read no further.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

// libcurl's process-wide set-up, done once before the first transfer.
bool CurlReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// The WinHTTP error that the same transport failure gives.
DWORD WinHttpErrorFor(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return platform::ERROR_WINHTTP_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return platform::ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return platform::ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return platform::ERROR_WINHTTP_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return platform::ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:  // only a redirect can lead to another scheme
      return platform::ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return platform::ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_OUT_OF_MEMORY:
      return platform::ERROR_NOT_ENOUGH_MEMORY;
    default:
      return platform::ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// A decimal Content-Length; nullopt for anything else (as a numeric header query fails).
std::optional<std::uint64_t> ParseLength(std::string_view text) {
  text = Trimmed(text);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The code of a status line "HTTP/1.1 200 OK": three digits, then a space or the line's end; 0
// for anything else.
long ParseStatus(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  const std::string_view rest = line.substr(space + 4);
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\r' && rest.front() != '\n') {
    return 0;
  }
  return status < 100 ? 0 : status;
}

// What one transfer has seen so far; the callbacks' shared state.
struct Exchange {
  using Clock = std::chrono::steady_clock;

  Exchange(HttpResponseHandler& h, const HttpTimeouts& t) : handler(h), timeouts(t) {}

  HttpResponseHandler& handler;
  const HttpTimeouts& timeouts;
  // The bytes of the response heads so far, and whether one was unreadable or too large.
  std::size_t headBytes = 0;
  bool badHead = false;
  // A redirect was passed over: a failure from here on is the redirect's.
  bool redirected = false;
  // Set once the final head announced a length, when the transfer has a deadline.
  std::optional<Clock::time_point> deadline;
  bool pastDeadline = false;
  // The response head being read (a redirect or an interim response has a head of its own).
  long status = 0;
  bool hasLocation = false;
  std::optional<std::uint64_t> length;
  bool anyHead = false;
  // The final head went to the handler.
  bool responded = false;
  // The handler stopped the transfer: with a failure, or early with S_FALSE.
  bool handlerStopped = false;
  HRESULT handlerResult = platform::S_OK;

  // A head that curl answers itself: an interim response, or a redirect it follows.
  bool HeadIsPassedOver() const {
    if (status >= 100 && status < 200) return true;
    return status >= 300 && status < 400 && status != 304 && hasLocation;
  }

  bool Stop(HRESULT result) {
    handlerStopped = true;
    handlerResult = result;
    return false;
  }

  // Returns false to stop the transfer.
  bool OnHeaderLine(std::string_view line) {
    if (responded) return true;  // trailers after the body
    headBytes += line.size();
    if (headBytes > kMaxHeadBytes) {
      badHead = true;
      return false;
    }
    if (StartsWithNoCase(line, "http/")) {
      anyHead = true;
      status = ParseStatus(line);
      if (status == 0) {
        badHead = true;
        return false;
      }
      hasLocation = false;
      length.reset();
    } else if (StartsWithNoCase(line, "content-length:")) {
      length = ParseLength(line.substr(15));
    } else if (StartsWithNoCase(line, "location:")) {
      hasLocation = !Trimmed(line.substr(9)).empty();
    } else if (Trimmed(line).empty() && HeadIsPassedOver()) {
      if (status >= 300) redirected = true;
    } else if (Trimmed(line).empty()) {
      responded = true;
      if (length && timeouts.minimumBytesPerSecond != 0) {
        // At most a year: a length near 2^64 must not overflow the clock.
        const double ms = std::min(static_cast<double>(*length) * 1000.0 /
                                           static_cast<double>(timeouts.minimumBytesPerSecond) +
                                       static_cast<double>(timeouts.deadlineGraceMs),
                                   365.0 * 24 * 3600 * 1000);
        deadline = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
      }
      const HRESULT result = handler.OnResponse(status, length);
      if (platform::FAILED(result)) return Stop(result);
    }
    return true;
  }

  // Returns false to stop the transfer.
  bool OnBodyBytes(const char* data, std::size_t size) {
    if (!responded) return true;  // the body of a passed-over head
    const HRESULT result = handler.OnBody(reinterpret_cast<const std::uint8_t*>(data), size);
    if (result == platform::S_FALSE || platform::FAILED(result)) return Stop(result);
    return true;
  }
};

// libcurl calls these from C: nothing may be thrown through it, so a handler's exception (only
// a failed allocation is possible) stops the transfer as a failure of the handler.
size_t HeaderCallback(char* data, size_t size, size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  const size_t bytes = size * count;
  try {
    return exchange->OnHeaderLine(std::string_view(data, bytes)) ? bytes : 0;
  } catch (const std::exception&) {
    exchange->Stop(platform::E_OUTOFMEMORY);
    return 0;
  }
}

size_t BodyCallback(char* data, size_t size, size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  const size_t bytes = size * count;
  try {
    return exchange->OnBodyBytes(data, bytes) ? bytes : 0;
  } catch (const std::exception&) {
    exchange->Stop(platform::E_OUTOFMEMORY);
    return 0;
  }
}

// Called by libcurl about once a second and whenever bytes move; a non-zero result ends the
// transfer once it is past its deadline.
int ProgressCallback(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(context);
  if (exchange->deadline && Exchange::Clock::now() > *exchange->deadline) {
    exchange->pastDeadline = true;
    return 1;
  }
  return 0;
}

// The URL as WinHTTP would take it apart: an absolute http or https URL with a host.
DWORD ParseUrl(const std::string& text, CurlUrl* url, bool* secure) {
  url->reset(curl_url());
  if (!*url) return platform::ERROR_NOT_ENOUGH_MEMORY;
  if (curl_url_set(url->get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return platform::ERROR_WINHTTP_INVALID_URL;
  }
  char* scheme = nullptr;
  if (curl_url_get(url->get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return platform::ERROR_WINHTTP_INVALID_URL;
  }
  const std::string schemeText = scheme;
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https") {
    return platform::ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  }
  *secure = schemeText == "https";
  char* host = nullptr;
  if (curl_url_get(url->get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return platform::ERROR_WINHTTP_INVALID_URL;
  }
  curl_free(host);
  return platform::ERROR_SUCCESS;
}

// Sets each option, stopping at the first failure.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : _handle(handle) {}

  template <typename Value>
  OptionSetter& Set(CURLoption option, Value value) {
    if (_result == CURLE_OK) _result = curl_easy_setopt(_handle, option, value);
    return *this;
  }
  bool ok() const { return _result == CURLE_OK; }
  DWORD error() const { return WinHttpErrorFor(_result); }

 private:
  CURL* _handle;
  CURLcode _result = CURLE_OK;
};

// Where a transport failure shows in a WinHTTP request: before the request went out, while
// waiting for the response head (redirects included), or in the body.
HttpStage StageOfFailure(CURL* handle, const Exchange& exchange) {
  if (exchange.responded) return HttpStage::kReadData;
  if (exchange.anyHead) return HttpStage::kReceiveResponse;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  return pretransfer > 0 ? HttpStage::kReceiveResponse : HttpStage::kSendRequest;
}

HRESULT Fail(HttpStage stage, DWORD error, HttpStage* failedStage) {
  *failedStage = stage;
  return platform::HRESULT_FROM_WIN32(error);
}

}  // namespace

HRESULT HttpGet(const std::string& url, const std::string& userAgent, const HttpTimeouts& timeouts,
                HttpResponseHandler& handler, HttpStage* failedStage) {
  CurlUrl parsedUrl;
  bool secure = false;
  if (const DWORD error = ParseUrl(url, &parsedUrl, &secure); error != platform::ERROR_SUCCESS) {
    return Fail(HttpStage::kCrackUrl, error, failedStage);
  }

  if (!CurlReady()) return Fail(HttpStage::kOpen, platform::ERROR_NOT_ENOUGH_MEMORY, failedStage);
  CurlHandle handle(curl_easy_init());
  if (!handle) return Fail(HttpStage::kOpen, platform::ERROR_NOT_ENOUGH_MEMORY, failedStage);
  // The proxy is libcurl's default: taken from the environment (https_proxy, no_proxy, ...).
  OptionSetter session(handle.get());
  session.Set(CURLOPT_USERAGENT, userAgent.c_str())
      .Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_PROTOCOLS_STR, "http,https");
  if (!session.ok()) return Fail(HttpStage::kOpen, session.error(), failedStage);

  // No byte for the receive limit ends the transfer, as a receive time-out does.
  OptionSetter limits(handle.get());
  limits.Set(CURLOPT_CONNECTTIMEOUT_MS, timeouts.connectMs)
      .Set(CURLOPT_LOW_SPEED_LIMIT, 1L)
      .Set(CURLOPT_LOW_SPEED_TIME, (timeouts.receiveMs + 999) / 1000);
  if (!limits.ok()) return Fail(HttpStage::kSetTimeouts, limits.error(), failedStage);

  OptionSetter connection(handle.get());
  connection.Set(CURLOPT_CURLU, parsedUrl.get());
  if (!connection.ok()) return Fail(HttpStage::kConnect, connection.error(), failedStage);

  Exchange exchange(handler, timeouts);
  // The request carries no Accept header, as a request with the default accept types does.
  const CurlList headers(curl_slist_append(nullptr, "Accept:"));
  if (!headers) {
    return Fail(HttpStage::kOpenRequest, platform::ERROR_NOT_ENOUGH_MEMORY, failedStage);
  }
  const std::string caBundle = platform::RootPath("/etc/ssl/certs/ca-certificates.crt");
  OptionSetter request(handle.get());
  request.Set(CURLOPT_HTTPGET, 1L)
      .Set(CURLOPT_HTTPHEADER, headers.get())
      .Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .Set(CURLOPT_FOLLOWLOCATION, 1L)
      .Set(CURLOPT_MAXREDIRS, kMaxRedirects)
      .Set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https")
      .Set(CURLOPT_SSL_VERIFYPEER, 1L)
      .Set(CURLOPT_SSL_VERIFYHOST, 2L)
      .Set(CURLOPT_CAINFO, caBundle.c_str())
      .Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))
      .Set(CURLOPT_PROXY_CAINFO, caBundle.c_str())
      .Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .Set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes)
      .Set(CURLOPT_HEADERFUNCTION, &HeaderCallback)
      .Set(CURLOPT_HEADERDATA, &exchange)
      .Set(CURLOPT_WRITEFUNCTION, &BodyCallback)
      .Set(CURLOPT_WRITEDATA, &exchange)
      .Set(CURLOPT_XFERINFOFUNCTION, &ProgressCallback)
      .Set(CURLOPT_XFERINFODATA, &exchange)
      .Set(CURLOPT_NOPROGRESS, 0L);
  if (!request.ok()) return Fail(HttpStage::kOpenRequest, request.error(), failedStage);

  const CURLcode code = curl_easy_perform(handle.get());
  if (exchange.handlerStopped) {
    if (exchange.handlerResult == platform::S_FALSE) return platform::S_OK;
    *failedStage = HttpStage::kHandler;
    return exchange.handlerResult;
  }
  if (exchange.badHead) {
    return Fail(HttpStage::kReceiveResponse, platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
                failedStage);
  }
  if (exchange.pastDeadline) {
    return Fail(HttpStage::kReadData, platform::ERROR_WINHTTP_TIMEOUT, failedStage);
  }
  if (code != CURLE_OK) {
    DWORD error = WinHttpErrorFor(code);
    // Without a redirect on the way, libcurl's "unsupported protocol" is an answer it could not
    // read as HTTP (an HTTP/0.9 reply, a status line that is none).
    if (error == platform::ERROR_WINHTTP_REDIRECT_FAILED && !exchange.redirected) {
      error = platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    }
    // A head too large for libcurl's own buffer shows as a failed allocation.
    if (code == CURLE_OUT_OF_MEMORY && !exchange.responded && exchange.anyHead) {
      error = platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    }
    return Fail(StageOfFailure(handle.get(), exchange), error, failedStage);
  }
  if (!exchange.responded) {
    return Fail(HttpStage::kReceiveResponse, platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
                failedStage);
  }
  return platform::S_OK;
}

}  // namespace corvane
