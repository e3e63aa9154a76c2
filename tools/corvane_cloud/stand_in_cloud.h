// The stand-in cloud: the token, profile and country services over TLS, and a package server
// over plain HTTP, on 127.0.0.1 at ephemeral ports. It answers the requests of the cloud client's
// contract from a catalog of packages, and records every request; a request that breaks the
// contract (wrong method, path, headers, query or body form) is answered 400 or 404 and listed
// among the unexpected ones, which a test or the tool reports as a failure. It keeps the most
// recent requests only (a window of a set size), and refuses a request whose head or body is over
// its cap (431, 413; listed among the unexpected), so that no client can exhaust it. On command it
// misbehaves the ways a real service can: another status or body (Script), a delay, a redirect,
// a wrong checksum, a package file without Content-Length, with none of its bytes, broken off
// before its end, without end, or paced slowly (Fault).
//
// Endpoints: the production services below "/developer/...", the test host's below
// "/staging/developer/...", the country service at "/api/V1/Config/GetCountryCode". Package URLs
// carry the vendor domain in their path ("/dl.velmora.test/<id>/<file>"), so the regional form
// ("/dl.velmora.test.cn/...") is served too and can be told apart.
//
// Thread-safe: the listeners answer on their own threads; every method may be called meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloud_settings.h"
#include "limited_server.h"
#include "package_source.h"
#include "stand_in_certificate.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace corvane::standin {

// The vendor domain of the stand-in's package URLs.
inline constexpr const char* kVendorDomain = "velmora.test";

enum class Route { kToken, kNewestPackage, kPackageDetails, kCountry, kPackageFile, kOther };

// How the bytes of a package file go out.
enum class FileTransfer {
  kContentLength,  // announced by Content-Length, as the real package servers send them
  kChunked,        // in chunks, without Content-Length
  kZeroLength,     // Content-Length 0 and not one byte, whatever the package holds
  kEndless,        // in chunks, the package's bytes followed by zero bytes without end (until
                   // the client goes or the stand-in stops)
};

// A misbehaviour on command, on top of the answer a request would get. The default is none.
struct Fault {
  std::chrono::milliseconds delay{0};  // waited before the answer goes out
  std::string redirectTo;              // when set: 302 with this Location instead of the answer
  FileTransfer transfer = FileTransfer::kContentLength;  // package files with status 200 only
  // When set, a package file's connection drops once this many bytes of its body went out,
  // whatever its headers announced (status 200 only); a count at or past the end changes nothing.
  std::optional<std::uint64_t> cutAfterBytes;
  // Package files: the bytes go out at about this many a second (0: as fast as they can), so
  // that a transfer is still running when a test acts on it.
  std::uint64_t bytesPerSecond = 0;
  // Service routes with a scripted answer: its body goes out `dripBytes` at a time with
  // `dripEvery` between the pieces, and, when `endless`, filler follows it without end (until
  // the client goes or the stand-in stops). Either way in chunks, without Content-Length.
  std::size_t dripBytes = 0;
  std::chrono::milliseconds dripEvery{0};
  bool endless = false;

  static Fault Delayed(std::chrono::milliseconds delay) {
    Fault fault;
    fault.delay = delay;
    return fault;
  }
  static Fault RedirectedTo(std::string url) {
    Fault fault;
    fault.redirectTo = std::move(url);
    return fault;
  }
  static Fault SentAs(FileTransfer transfer) {
    Fault fault;
    fault.transfer = transfer;
    return fault;
  }
  static Fault CutOffAfter(std::uint64_t bytes) {
    Fault fault;
    fault.cutAfterBytes = bytes;
    return fault;
  }
  static Fault Paced(std::uint64_t bytesPerSecond) {
    Fault fault;
    fault.bytesPerSecond = bytesPerSecond;
    return fault;
  }
  static Fault Dripping(std::size_t bytes, std::chrono::milliseconds every) {
    Fault fault;
    fault.dripBytes = bytes;
    fault.dripEvery = every;
    return fault;
  }
  static Fault Endless() {
    Fault fault;
    fault.endless = true;
    return fault;
  }
  bool operator==(const Fault&) const = default;
};

struct StandInPackage {
  std::string model;     // the "model" the lookup names
  std::string category;  // the "category" the lookup names
  std::string version;
  std::string fileName;  // the last segment of the download URL
  std::string contents;  // the bytes served, unless filePath is set
  // When set, the bytes served are this file's as it is at each request, read in slices and
  // never held whole in memory; `contents` is not used.
  std::string filePath;
  // The checksum announced; unset, the MD5 of the bytes in lowercase hexadecimal, computed when
  // the package is published.
  std::optional<std::string> md5;
  // The status the package file is served with; anything but 200 comes without the contents.
  int fileStatus = 200;
  // This file's own misbehaviour; when it has none, the package-file route's (SetFault) holds.
  Fault fault;
};

struct RecordedRequest {
  Route route = Route::kOther;
  bool testHost = false;  // a service request to the test endpoints
  bool regional = false;  // a package request to the regional domain
  std::string method;
  std::string target;  // path and query as sent, percent-encoding included
  // Names in lowercase, in name order: the server library keeps headers sorted by name, so the
  // order on the wire is not seen (the cloud client's library sends them in name order anyway).
  std::multimap<std::string, std::string> headers;
  // The body's bytes exactly as they came. One with a Content-Encoding, which the server library
  // would decode, is refused (415) before it is read: it is recorded empty and listed unexpected.
  std::string body;
  int status = 0;  // the status answered
};

// A canned answer that replaces the computed one for every request of a route that keeps to the
// contract (for package files: every request for a published file).
struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

struct StandInLimits {
  ServerLimits server;  // of each of the two listeners
  // How many of the latest requests Requests() keeps, and of the unexpected ones.
  std::size_t recordedRequests = 1000;
};

class StandInCloud {
 public:
  // Uses `certificate` for TLS, or makes one when it is null. Not listening until Start.
  explicit StandInCloud(std::shared_ptr<const StandInCertificate> certificate = nullptr,
                        StandInLimits limits = {});
  ~StandInCloud();
  StandInCloud(const StandInCloud&) = delete;
  StandInCloud& operator=(const StandInCloud&) = delete;

  // Binds both listeners on 127.0.0.1 and serves until Stop; false when either cannot start.
  bool Start();
  // Stops both listeners and waits for their threads. Also done on destruction.
  void Stop();

  // Client settings that point at this stand-in, with its keys (random per instance).
  CloudSettings Settings() const;
  const StandInCertificate& certificate() const { return *_certificate; }
  std::string ServicesBaseUrl() const;  // https://127.0.0.1:<port>
  std::string PackagesBaseUrl() const;  // http://127.0.0.1:<port>

  // Publishes a package and returns its id (ids count up from 101 in the order of publication);
  // -1, publishing nothing, when the package's file cannot be read.
  std::int32_t AddPackage(StandInPackage package);
  // The download URL the details of `id` announce.
  std::string PackageUrl(std::int32_t id) const;
  // The country service's answer: the JSON string `code`. "US" until set.
  void SetCountryCode(const std::string& code);
  // Answers every contract-keeping request of `route` with `response` from now on.
  void Script(Route route, ScriptedResponse response);
  // Misbehaves on every contract-keeping request of `route` from now on; Fault{} ends it. A
  // redirect takes the place of any other answer; a stop cuts a delay short.
  void SetFault(Route route, Fault fault);

  // Tells `observer` of every request as it is recorded, on the listener's thread and under the
  // stand-in's lock (it must not call back into the stand-in). Set before Start.
  void ObserveRequests(std::function<void(const RecordedRequest&)> observer);

  // The latest requests, oldest first (at most `recordedRequests` of them).
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(Route route) const;
  // One line per request that broke the contract: what was wrong, method and target (the latest
  // `recordedRequests` of them).
  std::vector<std::string> UnexpectedRequests() const;

 private:
  struct Published {
    std::int32_t id;
    StandInPackage package;  // without its contents, which the source holds
    PackageSource source;
    std::string md5;
  };

  void HandleService(const httplib::Request& request, httplib::Response& response);
  void HandlePackageFile(const httplib::Request& request, httplib::Response& response);
  // Answers a request whose body the server library would decode before the handlers see it,
  // without reading that body.
  void RefuseEncodedBody(RecordedRequest record, httplib::Response& response);
  // Waits out a fault's delay, or less when the stand-in stops meanwhile.
  void Delay(std::chrono::milliseconds delay);
  // What breaks the contract of the request's route; empty when nothing does.
  static std::string ContractBreach(const httplib::Request& request, Route route);
  std::string FileUrl(const Published& published) const;
  // Each of the following requires _lock.
  void AnswerToken(const httplib::Request& request, httplib::Response& response);
  void AnswerNewestPackage(const httplib::Request& request, httplib::Response& response);
  void AnswerPackageDetails(const std::string& id, httplib::Response& response);
  // Answers a request for a published file that keeps the contract, and returns the fault that
  // holds for it.
  Fault AnswerPackageFile(const Published& published, httplib::Response& response);
  const Published* FindPackage(std::int32_t id) const;
  Fault FaultOf(Route route) const;
  // Makes a scripted body go out as `fault` asks: dripping, endless, or both.
  void ServeSlowly(const ScriptedResponse& script, const Fault& fault, httplib::Response& response);
  // How a package file's bytes go out under `fault`; its pauses end when the stand-in stops.
  Delivery DeliveryOf(const Fault& fault);
  // Keeps the request, and lists it as unexpected with `breach` when that is not empty.
  void Record(RecordedRequest record, const std::string& breach);
  void RecordUnexpected(std::string line);
  // Lists a request the listener refused before it was read whole. Takes _lock.
  void RecordRefusal(int status, const std::string& requestLine);

  std::shared_ptr<const StandInCertificate> _certificate;
  std::unique_ptr<httplib::Server> _services;
  std::unique_ptr<httplib::Server> _packages;
  std::thread _servicesThread;
  std::thread _packagesThread;
  int _servicesPort = 0;
  int _packagesPort = 0;
  const std::string _apiKey;
  const std::string _testApiKey;
  const StandInLimits _limits;

  mutable std::mutex _lock;           // guards everything below
  std::condition_variable _stopping;  // wakes delayed answers when the stand-in stops
  bool _stopRequested = false;
  std::vector<Published> _catalog;
  std::vector<std::string> _issuedTokens;
  std::string _countryCode = "US";
  std::map<Route, ScriptedResponse> _scripts;
  std::map<Route, Fault> _faults;
  std::deque<RecordedRequest> _requests;
  std::deque<std::string> _unexpected;
  std::function<void(const RecordedRequest&)> _observer;
};

}  // namespace corvane::standin
