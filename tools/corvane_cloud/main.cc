// corvane-cloud: runs the stand-in cloud for tests and demos.
//
//   corvane-cloud [--catalog FILE] [--country CODE] [--write-settings] [--certificate FILE]
//                 [--lifetime SECONDS]
//
// --catalog names a JSON file {"packages": [{"model", "category", "version", "file"}, ...]}
// whose files (relative to the catalog's folder) are served as the packages; an entry may add
// "md5" to announce another checksum and "status" to serve the file with another status.
// --write-settings writes client settings that point at this stand-in into the root
// (CORVANE_ROOT); --certificate writes the TLS certificate's PEM, for SSL_CERT_FILE.
// Prints "package ID URL" for each catalog entry, then "services URL", "packages URL" and
// "ready" on standard output, and serves until standard input ends or the lifetime is over.
// Exits 3 when any request broke the contract, after listing those on standard error.
#include <cpprest/json.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "cloud/cloud_settings.h"
#include "stand_in_cloud.h"

namespace corvane::standin {
namespace {

constexpr int kUsageError = 2;
constexpr int kContractBroken = 3;

struct Options {
  std::string catalog;
  std::string country = "US";
  bool writeSettings = false;
  std::string certificate;
  std::optional<int> lifetimeSeconds;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--write-settings") {
      options.writeSettings = true;
      continue;
    }
    if (i + 1 == argc) return std::nullopt;
    const std::string text = argv[++i];
    if (name == "--catalog") {
      options.catalog = text;
    } else if (name == "--country") {
      options.country = text;
    } else if (name == "--certificate") {
      options.certificate = text;
    } else if (name == "--lifetime") {
      try {
        options.lifetimeSeconds = std::stoi(text);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Publishes the catalog's packages; an error text when the catalog cannot be used.
std::string LoadCatalog(const std::string& path, StandInCloud& cloud) {
  const auto text = ReadWholeFile(path);
  if (!text) return "cannot read " + path;
  std::error_code error;
  const web::json::value catalog = web::json::value::parse(*text, error);
  if (error || !catalog.is_object() || !catalog.has_array_field("packages")) {
    return path + " is not an object with a \"packages\" list";
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (const auto& entry : catalog.at("packages").as_array()) {
    if (!entry.has_string_field("model") || !entry.has_string_field("category") ||
        !entry.has_string_field("version") || !entry.has_string_field("file")) {
      return path + ": a package needs \"model\", \"category\", \"version\" and \"file\"";
    }
    const std::filesystem::path file = folder / entry.at("file").as_string();
    auto contents = ReadWholeFile(file);
    if (!contents) return "cannot read " + file.string();
    StandInPackage package;
    package.model = entry.at("model").as_string();
    package.category = entry.at("category").as_string();
    package.version = entry.at("version").as_string();
    package.fileName = file.filename().string();
    package.contents = std::move(*contents);
    if (entry.has_string_field("md5")) package.md5 = entry.at("md5").as_string();
    if (entry.has_integer_field("status")) package.fileStatus = entry.at("status").as_integer();
    const std::int32_t id = cloud.AddPackage(std::move(package));
    std::cout << "package " << id << " " << cloud.PackageUrl(id) << "\n";
  }
  return {};
}

struct InputEnd {
  std::mutex lock;
  std::condition_variable ended;
  bool reached = false;  // guarded by lock
};

// Returns when standard input ends or the lifetime is over, whichever comes first.
void WaitForEnd(std::optional<int> lifetimeSeconds) {
  auto input = std::make_shared<InputEnd>();
  std::thread reader([input] {
    for (std::string line; std::getline(std::cin, line);) {
    }
    std::lock_guard guard(input->lock);
    input->reached = true;
    input->ended.notify_all();
  });
  std::unique_lock guard(input->lock);
  const auto reached = [&] { return input->reached; };
  if (lifetimeSeconds) {
    input->ended.wait_for(guard, std::chrono::seconds(*lifetimeSeconds), reached);
  } else {
    input->ended.wait(guard, reached);
  }
  // A reader still blocked on standard input cannot be woken; it owns a share of its state and
  // ends with the process.
  if (input->reached) {
    reader.join();
  } else {
    reader.detach();
  }
}

int Run(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::cerr << "usage: corvane-cloud [--catalog FILE] [--country CODE] [--write-settings]"
                 " [--certificate FILE] [--lifetime SECONDS]\n";
    return kUsageError;
  }
  StandInCloud cloud;
  if (!cloud.Start()) {
    std::cerr << "corvane-cloud: cannot start the listeners\n";
    return 1;
  }
  cloud.SetCountryCode(options->country);
  if (!options->catalog.empty()) {
    if (const std::string error = LoadCatalog(options->catalog, cloud); !error.empty()) {
      std::cerr << "corvane-cloud: " << error << "\n";
      return 1;
    }
  }
  if (!options->certificate.empty()) {
    std::ofstream(options->certificate, std::ios::binary) << cloud.certificate().pem();
  }
  if (options->writeSettings) {
    if (const auto error = WriteCloudSettings(cloud.Settings()); error != 0) {
      std::cerr << "corvane-cloud: cannot write " << CloudSettingsPath() << ": error " << error
                << "\n";
      return 1;
    }
  }
  std::cout << "services " << cloud.ServicesBaseUrl() << "\n"
            << "packages " << cloud.PackagesBaseUrl() << "\n"
            << "ready" << std::endl;

  WaitForEnd(options->lifetimeSeconds);
  cloud.Stop();
  const std::vector<std::string> unexpected = cloud.UnexpectedRequests();
  for (const std::string& line : unexpected) std::cerr << "unexpected request: " << line << "\n";
  return unexpected.empty() ? 0 : kContractBroken;
}

}  // namespace
}  // namespace corvane::standin

int main(int argc, char** argv) { return corvane::standin::Run(argc, argv); }
