/*
 * Shared helpers for the benchmarks: a temporary root folder created on first use, exported
 * through CORVANE_ROOT and deleted at program exit; seeded content of an exact size; a shell
 * runner that discards output; single-quote wrapping; and quiet tree removal.
 */
#include "bench_support.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/process.h"

namespace corvane::bench {
namespace fs = std::filesystem;

namespace {

struct RootHolder {
  std::string path;
  // Two random_device draws joined together make a name clash with a folder from another run
  // unlikely; create_directories throws if the folder cannot be made.
  RootHolder() {
    std::random_device random;
    path = (fs::temp_directory_path() /
            ("corvane-bench-" + std::to_string(random()) + std::to_string(random())))
               .string();
    fs::create_directories(path);
    ::setenv("CORVANE_ROOT", path.c_str(), 1);
  }
  // Runs at static destruction. The error_code overload keeps a failed removal from throwing out
  // of a destructor.
  ~RootHolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& BenchRoot() {
  // A function-local static, so the folder and the environment variable are set once, on the first
  // call, and C++ makes that first call thread-safe.
  static RootHolder holder;
  return holder.path;
}

std::string MakeContent(std::uint64_t seed, std::size_t size, bool compressible) {
  static const char* const kWords[] = {"service", "install", "package", "config", "data",
                                       "driver",  "version", "=",       "\n",     "0x1F",
                                       "model",   "update",  "[Setup]", "path",   "enable"};
  std::mt19937_64 random(seed);
  std::string content;
  content.reserve(size + 16);
  // The loop can overshoot by up to one word and number, or by up to 7 bytes. For example, size 10
  // without compression takes two 8-byte draws (16 bytes), and the resize below cuts them to 10.
  while (content.size() < size) {
    if (compressible) {
      content += kWords[random() % std::size(kWords)];
      content += random() % 4 == 0 ? std::to_string(random() % 100000) : " ";
    } else {
      const std::uint64_t word = random();
      content.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
  }
  content.resize(size);
  return content;
}

int RunShell(const std::string& script) {
  platform::LaunchOptions options;
  // The brace group makes the redirection cover every command in the script, not only the last
  // one.
  options.argv = {"/bin/sh", "-c", "{ " + script + "; } >/dev/null 2>&1"};
  pid_t pid = 0;
  if (platform::LaunchProcess(options, &pid) != 0) return -1;
  return static_cast<int>(platform::WaitForProcessExit(pid));
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

void RemoveTree(const std::string& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace corvane::bench
