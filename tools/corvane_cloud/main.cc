// corvane-cloud: runs the stand-in cloud for tests of whole programs and for demos. See
// ToolUsage (--help) for the command line and stand_in_catalog.h for the catalog.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cloud/cloud_settings.h"
#include "stand_in_catalog.h"
#include "stand_in_cloud.h"
#include "tool_options.h"

namespace corvane::standin {
namespace {

constexpr int kCannotStart = 1;
constexpr int kUsageError = 2;
constexpr int kContractBroken = 3;

// A signal handler may only touch lock-free atomics; the waiting thread looks at this one.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) { g_stopSignal = signal; }

struct InputEnd {
  std::mutex lock;
  std::condition_variable ended;
  bool reached = false;  // guarded by lock
};

// Returns when SIGINT or SIGTERM came, the lifetime is over or, when watched, standard input
// ends, whichever is first.
void WaitForEnd(const ToolOptions& options) {
  // Often enough that a stop feels immediate; the handler cannot wake anybody itself.
  constexpr auto kSignalCheck = std::chrono::milliseconds(20);
  auto input = std::make_shared<InputEnd>();
  std::thread reader;
  if (options.watchInput) {
    reader = std::thread([input] {
      for (std::string line; std::getline(std::cin, line);) {
      }
      std::lock_guard guard(input->lock);
      input->reached = true;
      input->ended.notify_all();
    });
  }
  const auto deadline = options.lifetimeSeconds ? std::chrono::steady_clock::now() +
                                                      std::chrono::seconds(*options.lifetimeSeconds)
                                                : std::chrono::steady_clock::time_point::max();
  {
    std::unique_lock guard(input->lock);
    while (!input->reached && g_stopSignal == 0 && std::chrono::steady_clock::now() < deadline) {
      input->ended.wait_for(guard, kSignalCheck);
    }
  }
  // A reader still blocked on standard input cannot be woken; it owns a share of its state and
  // ends with the process.
  if (!reader.joinable()) return;
  std::lock_guard guard(input->lock);
  if (input->reached) {
    reader.join();
  } else {
    reader.detach();
  }
}

// Publishes the catalog's packages and prints their URLs; an error text when it cannot be used.
std::string PublishCatalog(const std::string& path, StandInCloud& cloud,
                           std::optional<std::string>* country) {
  Catalog catalog;
  if (std::string error = LoadCatalog(path, &catalog); !error.empty()) return error;
  for (StandInPackage& package : catalog.packages) {
    const std::string file = package.filePath;
    const std::int32_t id = cloud.AddPackage(std::move(package));
    if (id < 0) return "cannot read " + file;
    std::cout << "package " << id << " " << cloud.PackageUrl(id) << "\n";
  }
  *country = catalog.country;
  return {};
}

void PrintEndpoints(const StandInCloud& cloud) {
  const CloudSettings settings = cloud.Settings();
  std::cout << "services " << cloud.ServicesBaseUrl() << "\n"
            << "packages " << cloud.PackagesBaseUrl() << "\n"
            << "token " << settings.tokenServiceUrl << "\n"
            << "profiles " << settings.profileServiceUrl << "\n"
            << "country " << settings.countryCodeUrl << "\n";
}

int Run(int argc, char** argv) {
  std::string usageError;
  const std::optional<ToolOptions> options = ParseToolOptions(argc, argv, &usageError);
  if (!options) {
    std::cerr << "corvane-cloud: " << usageError << "\n"
              << "Try corvane-cloud --help.\n";
    return kUsageError;
  }
  if (options->help) {
    std::cout << ToolUsage();
    return 0;
  }
  // Before any thread starts, so that every thread leaves the signals to the handler.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  // Opened before any request can come, and outlives the stand-in; written under the stand-in's
  // lock, a line at a time.
  std::ofstream requestLog;
  StandInCloud cloud;
  if (!options->requestLog.empty()) {
    requestLog.open(options->requestLog, std::ios::app);
    if (!requestLog) {
      std::cerr << "corvane-cloud: cannot write " << options->requestLog << "\n";
      return kCannotStart;
    }
    cloud.ObserveRequests([&requestLog](const RecordedRequest& request) {
      requestLog << RouteName(request.route) << " " << request.method << " " << request.target
                 << " " << request.status << std::endl;
    });
  }
  if (!cloud.Start()) {
    std::cerr << "corvane-cloud: cannot start the listeners\n";
    return kCannotStart;
  }
  std::optional<std::string> catalogCountry;
  if (!options->catalog.empty()) {
    if (const std::string error = PublishCatalog(options->catalog, cloud, &catalogCountry);
        !error.empty()) {
      std::cerr << "corvane-cloud: " << error << "\n";
      return kCannotStart;
    }
  }
  cloud.SetCountryCode(options->country.value_or(catalogCountry.value_or("US")));
  for (const auto& [route, response] : options->scripts) cloud.Script(route, response);
  for (const auto& [route, fault] : options->faults) cloud.SetFault(route, fault);

  PrintEndpoints(cloud);
  if (!options->certificate.empty()) {
    std::ofstream file(options->certificate, std::ios::binary);
    file << cloud.certificate().pem();
    if (!file.flush()) {
      std::cerr << "corvane-cloud: cannot write " << options->certificate << "\n";
      return kCannotStart;
    }
    std::cout << "certificate " << options->certificate << "\n";
  }
  if (options->writeSettings) {
    if (const auto error = WriteCloudSettings(cloud.Settings()); error != 0) {
      std::cerr << "corvane-cloud: cannot write " << CloudSettingsPath() << ": error " << error
                << "\n";
      return kCannotStart;
    }
    std::cout << "settings " << CloudSettingsPath() << "\n";
  }
  std::cout << "ready" << std::endl;

  WaitForEnd(*options);
  cloud.Stop();
  const std::vector<std::string> unexpected = cloud.UnexpectedRequests();
  for (const std::string& line : unexpected) std::cerr << "unexpected request: " << line << "\n";
  return unexpected.empty() ? 0 : kContractBroken;
}

}  // namespace
}  // namespace corvane::standin

int main(int argc, char** argv) { return corvane::standin::Run(argc, argv); }
