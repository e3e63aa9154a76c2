/*
 * Runs two loopback HTTP servers on their own threads: an HTTPS one for the token, profile and
 * country services, and a plain one for package files. Every request, whatever its method and
 * path, reaches HandleService or HandlePackageFile. Under _lock these classify it, check it
 * against the client contract, pick the answer from scripts, faults, the published catalog and
 * issued tokens, and Record it with any breach. The lock is released before a fault's Delay holds
 * the answer back. Start must run before requests can come; Stop, also run by the destructor,
 * wakes every wait on _stopping and joins both listener threads.
 */
#include "stand_in_cloud.h"

#include <cpprest/json.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace corvane::standin {
namespace {

using web::json::value;

// Services under this prefix are the test variants; see ServiceRoute and Settings.
constexpr const char* kTestPrefix = "/staging";
constexpr const char* kTokenPath = "/developer/api-token-auth/";
constexpr const char* kProfilesPath = "/developer/glint/v1/profiles/";
constexpr const char* kCountryPath = "/api/V1/Config/GetCountryCode";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded; charset=UTF-8";
constexpr const char* kJsonContentType = "application/json; charset=UTF-8";
constexpr const char* kFileContentType = "application/octet-stream";
// Ids count up from here in AddPackage order: the first package gets 101, the third 103.
constexpr std::int32_t kFirstPackageId = 101;

// Headers the HTTP library of a client adds on its own; the cloud client adds none beside the
// ones its contract names.
bool IsTransportHeader(const std::string& name) {
  // ContractBreach lowercases the names before asking here.
  return name == "host" || name == "user-agent" || name == "content-length" ||
         name == "connection" || name == "accept-encoding";
}

// Entries the server library puts among the headers.
bool IsConnectionDetail(const std::string& name) {
  // Compared in their own case, since callers pass these names without lowercasing them.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string Lowercase(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Each random byte becomes two hex digits, so RandomHex(20) gives a 40-character key; a failing
// RAND_bytes aborts the process.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(bytes)) != 1) std::abort();
  std::string text;
  for (unsigned char byte : random) text += fmt::format("{:02x}", byte);
  return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // At most prefix.size() characters are compared, so a text shorter than the prefix simply does
  // not match.
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

// `text` as one path segment of a URL: everything but letters, digits and "-._~" percent-encoded.
std::string PathSegment(const std::string& text) {
  // Example: "Pkg 4.2+x.zip" becomes "Pkg%204.2%2Bx.zip".
  std::string segment;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      segment += static_cast<char>(c);
    } else {
      segment += fmt::format("%{:02X}", c);
    }
  }
  return segment;
}

std::string HeaderOf(const httplib::Request& request, const std::string& name) {
  return request.has_header(name.c_str()) ? request.get_header_value(name.c_str()) : "";
}

// The token of an authorization "JWT <token>"; empty for any other form.
std::string TokenOf(const std::string& authorization) {
  // Example: "JWT abc" gives "abc"; a bare "JWT" or "Bearer abc" gives an empty token, which never
  // equals an issued one.
  return StartsWith(authorization, "JWT ") ? authorization.substr(4) : "";
}

void AnswerJson(httplib::Response& response, int status, const value& body) {
  response.status = status;
  response.set_content(body.serialize(), "application/json");
}

// The route of a service request and, for package details, the id in its path.
Route ServiceRoute(const std::string& path, bool* testHost, std::string* detailsId) {
  // Example: "/staging/developer/glint/v1/profiles/105/" sets *testHost, strips the prefix and
  // yields kPackageDetails with id "105". An empty id, or one of ten or more digits, falls through
  // to kOther; the digit limit also keeps a later std::stoi of the id inside int.
  std::string rest = path;
  *testHost = StartsWith(rest, kTestPrefix);
  if (*testHost) rest.erase(0, std::string(kTestPrefix).size());
  if (rest == kTokenPath) return Route::kToken;
  if (rest == kProfilesPath) return Route::kNewestPackage;
  if (StartsWith(rest, kProfilesPath) && rest.back() == '/') {
    const std::string id = rest.substr(std::string(kProfilesPath).size(),
                                       rest.size() - std::string(kProfilesPath).size() - 1);
    if (IsDigits(id) && id.size() < 10) {
      *detailsId = id;
      return Route::kPackageDetails;
    }
  }
  // The country service is recognised only without the test prefix.
  if (!*testHost && rest == kCountryPath) return Route::kCountry;
  return Route::kOther;
}

// The parts of a package file's path, "/dl.<vendor>[.cn]/<id>/<file>" (the file name decoded).
struct FilePath {
  bool regional = false;
  std::string id;  // empty when the path has another form
  std::string fileName;
};

FilePath ParseFilePath(const std::string& path) {
  const std::string global = std::string("/dl.") + kVendorDomain + "/";
  const std::string regional = std::string("/dl.") + kVendorDomain + ".cn/";
  FilePath parsed;
  std::string rest;
  if (StartsWith(path, global)) {
    rest = path.substr(global.size());
  } else if (StartsWith(path, regional)) {
    rest = path.substr(regional.size());
    parsed.regional = true;
  }
  // When neither prefix matched, rest is empty, find fails and the parts keep an empty id; the
  // slash position also limits the id to nine digits, as in ServiceRoute.
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || !IsDigits(rest.substr(0, slash)) || slash >= 10) return parsed;
  parsed.id = rest.substr(0, slash);
  // Everything after the id's slash, further slashes included; HandlePackageFile requires it to
  // equal the package's fileName exactly.
  parsed.fileName = rest.substr(slash + 1);
  return parsed;
}

// The request as the stand-in keeps it, with its route still to be told.
RecordedRequest Describe(const httplib::Request& request) {
  RecordedRequest record;
  record.method = request.method;
  record.target = request.target;
  record.body = request.body;
  // Address and port entries added by the server are dropped and names are lowercased, so records
  // are compared by lowercase names.
  for (const auto& [name, text] : request.headers) {
    if (!IsConnectionDetail(name)) record.headers.emplace(Lowercase(name), text);
  }
  return record;
}

// Sends every request, whatever its method and path, to `handler`, after its body was read, or
// to `refuse` when it holds a Content-Encoding. Answers go out at once rather than wait for the
// client's delayed acknowledgement, and each connection ends after one answer, so that a stop
// never waits for an idle client.
void RouteEverything(httplib::Server& server, const httplib::Server::Handler& handler,
                     const httplib::Server::Handler& refuse) {
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1);
  // Runs before the body is read, which the library would decode on the way.
  server.set_pre_routing_handler([refuse](const auto& request, auto& response) {
    // Requests without the header go on to normal routing and their bodies are read.
    if (!request.has_header("Content-Encoding")) return httplib::Server::HandlerResponse::Unhandled;
    refuse(request, response);
    return httplib::Server::HandlerResponse::Handled;
  });
  // ".*" matches every path, so the routing by path happens inside the handlers rather than in the
  // server.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

}  // namespace

// A missing certificate is made here; if that fails too, _certificate stays null and Start returns
// false. Both API keys are fresh 20-byte random values, 40 hex characters each.
StandInCloud::StandInCloud(std::shared_ptr<const StandInCertificate> certificate,
                           StandInLimits limits)
    : _certificate(certificate ? std::move(certificate) : StandInCertificate::Create()),
      _apiKey(RandomHex(20)),
      _testApiKey(RandomHex(20)),
      _limits(limits) {}

StandInCloud::~StandInCloud() { Stop(); }

bool StandInCloud::Start() {
  if (!_certificate) return false;
  // Called by the limited servers for requests they refuse over header or body limits;
  // RecordRefusal takes the lock itself.
  const auto refused = [this](int status, const std::string& requestLine) {
    RecordRefusal(status, requestLine);
  };
  auto services = std::make_unique<LimitedHttpsServer>(
      _limits.server, refused, _certificate->certificate(), _certificate->key());
  auto packages = std::make_unique<LimitedHttpServer>(_limits.server, refused);
  // If either server fails to set up, both are destroyed on return and nothing has started.
  if (!services->is_valid() || !packages->is_valid()) return false;
  RouteEverything(
      *services, [this](const auto& request, auto& response) { HandleService(request, response); },
      [this](const auto& request, auto& response) {
        RecordedRequest record = Describe(request);
        std::string detailsId;
        record.route = ServiceRoute(request.path, &record.testHost, &detailsId);
        RefuseEncodedBody(std::move(record), response);
      });
  RouteEverything(
      *packages,
      [this](const auto& request, auto& response) { HandlePackageFile(request, response); },
      [this](const auto& request, auto& response) {
        RecordedRequest record = Describe(request);
        record.route = Route::kPackageFile;
        record.regional = ParseFilePath(request.path).regional;
        RefuseEncodedBody(std::move(record), response);
      });
  // bind_to_any_port returns the chosen port, or a value not above zero when binding fails.
  _servicesPort = services->bind_to_any_port("127.0.0.1");
  _packagesPort = packages->bind_to_any_port("127.0.0.1");
  if (_servicesPort <= 0 || _packagesPort <= 0) return false;

  {
    std::lock_guard lock(_lock);
    // Cleared so that a Start after an earlier Stop does not see the old stop request at once in
    // Delay, pause or drip waits.
    _stopRequested = false;
  }
  _services = std::move(services);
  _packages = std::move(packages);
  // The threads get raw pointers; the servers stay owned by _services and _packages, and the
  // destructor's Stop joins both threads before those members go.
  _servicesThread = std::thread([server = _services.get()] { server->listen_after_bind(); });
  _packagesThread = std::thread([server = _packages.get()] { server->listen_after_bind(); });
  // A stop that comes before the accept loop runs would be lost; wait until both run.
  while (!_services->is_running() || !_packages->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void StandInCloud::Stop() {
  {
    std::lock_guard lock(_lock);
    // Set under the lock so that a waiter cannot miss it between checking the flag and starting to
    // wait.
    _stopRequested = true;
  }
  _stopping.notify_all();
  // Null when Start never got this far; these checks and the joinable checks let Stop run then
  // too, as the destructor does.
  for (auto* server : {_services.get(), _packages.get()}) {
    if (server != nullptr) server->stop();
  }
  for (auto* thread : {&_servicesThread, &_packagesThread}) {
    if (thread->joinable()) thread->join();
  }
}

std::string StandInCloud::ServicesBaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(_servicesPort);
}

std::string StandInCloud::PackagesBaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(_packagesPort);
}

CloudSettings StandInCloud::Settings() const {
  const std::string base = ServicesBaseUrl();
  // Test URLs put "/staging" between the base and the service path, as in base +
  // "/staging/developer/api-token-auth/".
  return CloudSettings{
      .profileServiceUrl = base + kProfilesPath,
      .tokenServiceUrl = base + kTokenPath,
      .apiKey = _apiKey,
      .testProfileServiceUrl = base + kTestPrefix + kProfilesPath,
      .testTokenServiceUrl = base + kTestPrefix + kTokenPath,
      .testApiKey = _testApiKey,
      .countryCodeUrl = base + kCountryPath,
      .vendorDomain = kVendorDomain,
  };
}

std::int32_t StandInCloud::AddPackage(StandInPackage package) {
  PackageSource source;
  if (package.filePath.empty()) {
    // Moved into a shared string so that every response for this package refers to one copy.
    source.contents = std::make_shared<const std::string>(std::move(package.contents));
  } else {
    source.filePath = package.filePath;
  }
  package.contents.clear();
  // Hashed before the lock is taken: a large file takes a while.
  std::optional<std::string> md5 = package.md5;
  // An "md5" given with the package is announced as it is, without comparing it with the bytes.
  if (!md5) md5 = Md5Hex(source);
  // -1 only when the file cannot be read for hashing; nothing is published then.
  if (!md5) return -1;
  std::lock_guard lock(_lock);
  // The id is taken from the catalog's size under the lock, so concurrent adds still get distinct,
  // consecutive ids.
  const auto id = static_cast<std::int32_t>(kFirstPackageId + _catalog.size());
  _catalog.push_back({id, std::move(package), std::move(source), std::move(*md5)});
  return id;
}

std::string StandInCloud::PackageUrl(std::int32_t id) const {
  std::lock_guard lock(_lock);
  if (const Published* published = FindPackage(id)) return FileUrl(*published);
  // An unknown id still gets a URL of the file path's form with an empty file name, which
  // HandlePackageFile answers with 404.
  return PackagesBaseUrl() + "/dl." + kVendorDomain + "/" + std::to_string(id) + "/";
}

std::string StandInCloud::FileUrl(const Published& published) const {
  return PackagesBaseUrl() + "/dl." + kVendorDomain + "/" + std::to_string(published.id) + "/" +
         PathSegment(published.package.fileName);
}

void StandInCloud::SetCountryCode(const std::string& code) {
  std::lock_guard lock(_lock);
  _countryCode = code;
}

void StandInCloud::Script(Route route, ScriptedResponse response) {
  std::lock_guard lock(_lock);
  // A later script for the same route replaces the earlier one; SetFault treats faults the same
  // way.
  _scripts[route] = std::move(response);
}

void StandInCloud::SetFault(Route route, Fault fault) {
  std::lock_guard lock(_lock);
  _faults[route] = std::move(fault);
}

std::vector<RecordedRequest> StandInCloud::Requests() const {
  std::lock_guard lock(_lock);
  return {_requests.begin(), _requests.end()};
}

std::vector<RecordedRequest> StandInCloud::Requests(Route route) const {
  std::vector<RecordedRequest> selected;
  // Requests() takes the copy under the lock; the filtering runs without it.
  for (auto& request : Requests()) {
    if (request.route == route) selected.push_back(std::move(request));
  }
  return selected;
}

std::vector<std::string> StandInCloud::UnexpectedRequests() const {
  std::lock_guard lock(_lock);
  return {_unexpected.begin(), _unexpected.end()};
}

const StandInCloud::Published* StandInCloud::FindPackage(std::int32_t id) const {
  // Linear search over the published packages; callers hold _lock.
  const auto it = std::find_if(_catalog.begin(), _catalog.end(),
                               [&](const Published& published) { return published.id == id; });
  return it == _catalog.end() ? nullptr : &*it;
}

Fault StandInCloud::FaultOf(Route route) const {
  const auto fault = _faults.find(route);
  // A route without a fault gets a default Fault, which changes nothing in the answer.
  return fault == _faults.end() ? Fault{} : fault->second;
}

void StandInCloud::Delay(std::chrono::milliseconds delay) {
  std::unique_lock lock(_lock);
  // Returns after `delay`, or as soon as Stop sets _stopRequested; the wait releases _lock, so
  // other requests go on meanwhile.
  _stopping.wait_for(lock, delay, [this] { return _stopRequested; });
}

Delivery StandInCloud::DeliveryOf(const Fault& fault) {
  Delivery delivery;
  delivery.chunked = fault.transfer == FileTransfer::kChunked;
  delivery.endless = fault.transfer == FileTransfer::kEndless;
  delivery.cutAfterBytes = fault.cutAfterBytes;
  delivery.bytesPerSecond = fault.bytesPerSecond;
  // Runs on the connection's thread after the handler returned; the listeners, and so every
  // connection, end before the stand-in goes.
  delivery.pause = [this](std::chrono::milliseconds wait) {
    std::unique_lock lock(_lock);
    _stopping.wait_for(lock, wait, [this] { return _stopRequested; });
    // False tells the slices of ServeSource to end the body.
    return !_stopRequested;
  };
  return delivery;
}

void StandInCloud::ServeSlowly(const ScriptedResponse& script, const Fault& fault,
                               httplib::Response& response) {
  // Example: a 100 KiB body with dripBytes 0 and endless goes out as 65536 and 36864 bytes, then
  // 65536 blanks for each later call.
  const std::size_t piece = fault.dripBytes != 0 ? fault.dripBytes : 64 * 1024;
  response.set_chunked_content_provider(
      script.contentType,
      [this, body = script.body, piece, fault](std::size_t offset, httplib::DataSink& sink) {
        {
          std::unique_lock lock(_lock);
          if (_stopRequested) return false;
          // The first piece goes out at once; each later one waits dripEvery, cut short by Stop.
          if (offset != 0 && fault.dripBytes != 0) {
            _stopping.wait_for(lock, fault.dripEvery, [this] { return _stopRequested; });
            if (_stopRequested) return false;
          }
        }
        // Writing happens after the lock was released, so a slow client does not hold up other
        // requests.
        if (offset < body.size()) {
          const std::size_t size = std::min(piece, body.size() - offset);
          return sink.write(body.data() + offset, size);
        }
        // A finite body ends after its last piece with sink.done().
        if (!fault.endless) {
          sink.done();
          return true;
        }
        const std::string filler(piece, ' ');  // JSON allows blanks without end
        return sink.write(filler.data(), filler.size());
      });
}

void StandInCloud::RefuseEncodedBody(RecordedRequest record, httplib::Response& response) {
  // 415 goes out without the body being read, and the request is counted as unexpected.
  response.status = 415;
  record.status = response.status;
  std::lock_guard lock(_lock);
  Record(std::move(record), "a Content-Encoding, body not read");
}

void StandInCloud::HandleService(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record = Describe(request);
  std::string detailsId;
  record.route = ServiceRoute(request.path, &record.testHost, &detailsId);
  Fault fault;
  {
    std::lock_guard lock(_lock);
    const std::string breach = ContractBreach(request, record.route);
    // Faults apply only to requests that keep the contract; a breach gets a plain 404 for an
    // unknown path, or 400 otherwise.
    if (breach.empty()) fault = FaultOf(record.route);
    if (!breach.empty()) {
      response.status = record.route == Route::kOther ? 404 : 400;
    } else if (!fault.redirectTo.empty()) {
      // Precedence: a redirect, then a script for the route, then the built-in answers; scripts
      // and redirects skip the token check below.
      response.set_redirect(fault.redirectTo);
    } else if (const auto script = _scripts.find(record.route); script != _scripts.end()) {
      response.status = script->second.status;
      if (fault.dripBytes != 0 || fault.endless) {
        ServeSlowly(script->second, fault, response);
      } else {
        response.set_content(script->second.body, script->second.contentType.c_str());
      }
    } else if (record.route == Route::kToken) {
      AnswerToken(request, response);
    } else if (record.route == Route::kCountry) {
      AnswerJson(response, 200, value::string(_countryCode));
    } else if (std::find(_issuedTokens.begin(), _issuedTokens.end(),
                         TokenOf(HeaderOf(request, "authorization"))) == _issuedTokens.end()) {
      // Reached only on profile routes, since token and country requests were answered above, so
      // these need a token issued by AnswerToken.
      AnswerJson(response, 401, value::object({{"detail", value::string("invalid token")}}));
    } else if (record.route == Route::kNewestPackage) {
      AnswerNewestPackage(request, response);
    } else {
      AnswerPackageDetails(detailsId, response);
    }
    record.status = response.status;
    Record(std::move(record), breach);
  }
  // Outside the lock but before the handler returns, so the answer leaves only after the delay.
  Delay(fault.delay);
}

std::string StandInCloud::ContractBreach(const httplib::Request& request, Route route) {
  if (route == Route::kOther) return "no such service";
  const bool isToken = route == Route::kToken;
  const bool isProfile = route == Route::kNewestPackage || route == Route::kPackageDetails;
  // The token service takes only POST; every other known route takes only GET.
  if (request.method != (isToken ? "POST" : "GET")) return "wrong method";
  for (const auto& [name, text] : request.headers) {
    const std::string lower = Lowercase(name);
    const bool named =
        lower == "content-type" ? isToken || isProfile : lower == "authorization" && isProfile;
    if (!named && !IsTransportHeader(lower) && !IsConnectionDetail(name)) {
      return "header " + name + " not in the contract";
    }
  }
  const std::string contentType = HeaderOf(request, "Content-Type");
  if (isToken) {
    if (contentType != kFormContentType) return "wrong Content-Type";
    const std::string& body = request.body;
    // 46 is the 6 characters of "Token=" plus the 40 hex characters of a key from RandomHex(20).
    if (!StartsWith(body, "Token=") || body.size() != 46) return "body is not Token=<key>";
    return {};
  }
  // Every route but the token one has passed the GET check, so none may carry a body.
  if (!request.body.empty()) return "a body on a GET";
  if (isProfile) {
    if (contentType != kJsonContentType) return "wrong Content-Type";
    // An empty token leaves "JWT ", whose blank the header's parsing drops.
    const std::string authorization = HeaderOf(request, "authorization");
    if (authorization != "JWT" && !StartsWith(authorization, "JWT ")) {
      return "no JWT authorization";
    }
  }
  if (route == Route::kNewestPackage) {
    const auto query = request.target.find('?');
    // The query must open with model=: "?model=X&category=13" passes, "?category=13&model=X" does
    // not.
    if (query == std::string::npos || !StartsWith(request.target.substr(query + 1), "model=")) {
      return "query does not begin with model=";
    }
    for (const auto& [name, text] : request.params) {
      if (name != "model" && name != "category") return "query names " + name;
      // A repeated name, as in "model=A&model=B", is a breach.
      if (request.params.count(name) != 1) return "query repeats " + name;
    }
  } else if (request.target.find('?') != std::string::npos) {
    return "a query where none belongs";
  }
  return {};
}

void StandInCloud::AnswerToken(const httplib::Request& request, httplib::Response& response) {
  // ContractBreach already made sure that the body starts with "Token=", so the rest is the key.
  const std::string key = request.body.substr(std::string("Token=").size());
  if (key != _apiKey && key != _testApiKey) {
    AnswerJson(response, 401, value::object({{"detail", value::string("invalid key")}}));
    return;
  }
  // Each accepted key gets a new 48-character token, added to those already issued; the profile
  // routes accept only tokens in this list.
  _issuedTokens.push_back(RandomHex(24));
  AnswerJson(response, 200, value::object({{"token", value::string(_issuedTokens.back())}}));
}

void StandInCloud::AnswerNewestPackage(const httplib::Request& request,
                                       httplib::Response& response) {
  const std::string model = request.get_param_value("model");
  const bool byCategory = request.has_param("category");
  const std::string category = request.get_param_value("category");
  std::vector<value> results;
  // Every package of the model, and of the category when one is asked for, in the order they were
  // added; count equals the length of results.
  for (const Published& published : _catalog) {
    if (published.package.model != model) continue;
    if (byCategory && published.package.category != category) continue;
    results.push_back(value::object({
        {"id", value::number(published.id)},
        {"model", value::string(published.package.model)},
        {"category", value::string(published.package.category)},
        {"version", value::string(published.package.version)},
    }));
  }
  const auto count = static_cast<int>(results.size());
  AnswerJson(response, 200,
             value::object(
                 {{"count", value::number(count)}, {"results", value::array(std::move(results))}}));
}

void StandInCloud::AnswerPackageDetails(const std::string& id, httplib::Response& response) {
  // std::stoi cannot overflow, because ServiceRoute let through at most nine digits.
  const Published* published = FindPackage(std::stoi(id));
  if (published == nullptr) {
    AnswerJson(response, 404, value::object({{"detail", value::string("not found")}}));
    return;
  }
  // The file URL always uses the non-regional host.
  const std::string url = FileUrl(*published);
  AnswerJson(response, 200,
             value::object({
                 {"id", value::number(published->id)},
                 {"model", value::string(published->package.model)},
                 {"category", value::string(published->package.category)},
                 {"version", value::string(published->package.version)},
                 {"package", value::string(url)},
                 {"md5", value::string(published->md5)},
             }));
}

void StandInCloud::HandlePackageFile(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record = Describe(request);
  record.route = Route::kPackageFile;
  const FilePath path = ParseFilePath(request.path);
  record.regional = path.regional;
  Fault fault;
  {
    std::lock_guard lock(_lock);
    // The same nine-digit limit from ParseFilePath keeps std::stoi in range.
    const Published* published = path.id.empty() ? nullptr : FindPackage(std::stoi(path.id));
    std::string breach;
    // A regional path is served like the global one, since only the id and the exact file name
    // decide; a missing file is answered before a wrong method.
    if (published == nullptr || published->package.fileName != path.fileName) {
      breach = "no such package file";
      response.status = 404;
    } else if (request.method != "GET") {
      breach = "wrong method";
      response.status = 405;
    } else {
      fault = AnswerPackageFile(*published, response);
    }
    record.status = response.status;
    Record(std::move(record), breach);
  }
  Delay(fault.delay);
}

Fault StandInCloud::AnswerPackageFile(const Published& published, httplib::Response& response) {
  // A package's own fault, when it differs from the default, replaces the route's fault.
  const Fault fault =
      published.package.fault != Fault{} ? published.package.fault : FaultOf(Route::kPackageFile);
  // Order decides: a redirect, a script for file requests, a package status other than 200, an
  // empty body, and only then the file itself.
  if (!fault.redirectTo.empty()) {
    response.set_redirect(fault.redirectTo);
  } else if (const auto script = _scripts.find(Route::kPackageFile); script != _scripts.end()) {
    response.status = script->second.status;
    response.set_content(script->second.body, script->second.contentType.c_str());
  } else if (published.package.fileStatus != 200) {
    // Served with the status alone and no body.
    response.status = published.package.fileStatus;
  } else if (fault.transfer == FileTransfer::kZeroLength) {
    response.status = 200;
    response.set_content("", kFileContentType);
  } else if (ServeSource(published.source, DeliveryOf(fault), kFileContentType, response)) {
    response.status = 200;
  } else {
    response.status = 500;  // the package's file went away since it was published
  }
  // Returned so that the caller can apply fault.delay after releasing the lock.
  return fault;
}

void StandInCloud::ObserveRequests(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(_lock);
  // Record calls the observer under _lock, so the observer must not call methods of this object
  // that take _lock, since std::mutex is not recursive.
  _observer = std::move(observer);
}

void StandInCloud::Record(RecordedRequest record, const std::string& breach) {
  // The caller holds _lock. A breach adds a line such as "wrong method: PUT
  // /developer/api-token-auth/" to the unexpected list.
  if (!breach.empty()) RecordUnexpected(breach + ": " + record.method + " " + record.target);
  if (_observer) _observer(record);
  // Only the newest recordedRequests entries are kept; a limit of 0 keeps none.
  _requests.push_back(std::move(record));
  while (_requests.size() > _limits.recordedRequests) _requests.pop_front();
}

void StandInCloud::RecordUnexpected(std::string line) {
  // The caller holds _lock; the list is bounded by the same limit as the recorded requests.
  _unexpected.push_back(std::move(line));
  while (_unexpected.size() > _limits.recordedRequests) _unexpected.pop_front();
}

void StandInCloud::RecordRefusal(int status, const std::string& requestLine) {
  // 431 means the headers went over the limit; any other status passed here is reported as a body
  // over the limit.
  const char* what = status == 431 ? "headers over the limit" : "body over the limit";
  std::lock_guard lock(_lock);
  RecordUnexpected(std::string(what) + ", refused with " + std::to_string(status) + ": " +
                   (requestLine.empty() ? std::string("(no request line)") : requestLine));
}

}  // namespace corvane::standin
