// The stand-in cloud: the token, profile and country services over TLS, and a package server
// over plain HTTP, on 127.0.0.1 at ephemeral ports. It answers the requests of the cloud client's
// contract from a catalog of packages, and records every request; a request that breaks the
// contract (wrong method, path, headers, query or body form) is answered 400 or 404 and listed
// among the unexpected ones, which a test or the tool reports as a failure.
//
// Endpoints: the production services below "/developer/...", the test host's below
// "/staging/developer/...", the country service at "/api/V1/Config/GetCountryCode". Package URLs
// carry the vendor domain in their path ("/dl.velmora.test/<id>/<file>"), so the regional form
// ("/dl.velmora.test.cn/...") is served too and can be told apart.
//
// Thread-safe: the listeners answer on their own threads; every method may be called meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_settings.h"
#include "stand_in_certificate.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace corvane::standin {

// The vendor domain of the stand-in's package URLs.
inline constexpr const char* kVendorDomain = "velmora.test";

struct StandInPackage {
  std::string model;     // the "model" the lookup names
  std::string category;  // the "category" the lookup names
  std::string version;
  std::string fileName;  // the last segment of the download URL
  std::string contents;  // the bytes served
  // The checksum announced; unset, the MD5 of `contents` in lowercase hexadecimal.
  std::optional<std::string> md5;
  // The status the package file is served with; anything but 200 comes without the contents.
  int fileStatus = 200;
};

enum class Route { kToken, kNewestPackage, kPackageDetails, kCountry, kPackageFile, kOther };

struct RecordedRequest {
  Route route = Route::kOther;
  bool testHost = false;  // a service request to the test endpoints
  bool regional = false;  // a package request to the regional domain
  std::string method;
  std::string target;  // path and query as sent, percent-encoding included
  std::multimap<std::string, std::string> headers;  // names in lowercase
  std::string body;
  int status = 0;  // the status answered
};

// A canned answer that replaces the computed one for every request of a route that keeps to the
// contract.
struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class StandInCloud {
 public:
  // Uses `certificate` for TLS, or makes one when it is null. Not listening until Start.
  explicit StandInCloud(std::shared_ptr<const StandInCertificate> certificate = nullptr);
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

  // Publishes a package and returns its id (ids count up from 101 in the order of publication).
  std::int32_t AddPackage(StandInPackage package);
  // The download URL the details of `id` announce.
  std::string PackageUrl(std::int32_t id) const;
  // The country service's answer: the JSON string `code`. "US" until set.
  void SetCountryCode(const std::string& code);
  // Answers every contract-keeping request of `route`, one of the four services, with
  // `response` from now on. (Package files take their status from the package.)
  void Script(Route route, ScriptedResponse response);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(Route route) const;
  // One line per request that broke the contract: what was wrong, method and target.
  std::vector<std::string> UnexpectedRequests() const;

 private:
  struct Published {
    std::int32_t id;
    StandInPackage package;
    std::string md5;
  };

  void HandleService(const httplib::Request& request, httplib::Response& response);
  void HandlePackageFile(const httplib::Request& request, httplib::Response& response);
  // Each of the following requires _lock.
  void AnswerToken(const httplib::Request& request, httplib::Response& response);
  void AnswerNewestPackage(const httplib::Request& request, httplib::Response& response);
  void AnswerPackageDetails(const std::string& id, httplib::Response& response);
  // What breaks the contract of the request's route; empty when nothing does.
  static std::string ContractBreach(const httplib::Request& request, Route route);
  const Published* FindPackage(std::int32_t id) const;
  // Keeps the request, and lists it as unexpected with `breach` when that is not empty.
  void Record(RecordedRequest record, const std::string& breach);

  std::shared_ptr<const StandInCertificate> _certificate;
  std::unique_ptr<httplib::Server> _services;
  std::unique_ptr<httplib::Server> _packages;
  std::thread _servicesThread;
  std::thread _packagesThread;
  int _servicesPort = 0;
  int _packagesPort = 0;
  const std::string _apiKey;
  const std::string _testApiKey;

  mutable std::mutex _lock;  // guards everything below
  std::vector<Published> _catalog;
  std::vector<std::string> _issuedTokens;
  std::string _countryCode = "US";
  std::map<Route, ScriptedResponse> _scripts;
  std::vector<RecordedRequest> _requests;
  std::vector<std::string> _unexpected;
};

}  // namespace corvane::standin
