// Download of a 256 MiB package from the stand-in cloud on the loopback, digest verified:
// Download (one pass: receive, write, hash) against `curl -o FILE URL` followed by `md5sum`
// checking the same digest (two passes over the bytes). Wall-clock time, as a user waits for it.
// The stand-in streams the package from a file in the benchmark's folder, as it serves real
// packages, so the program does not hold the package in memory while it measures.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "download/download.h"
#include "installer/service_installer.h"
#include "stand_in_cloud.h"

namespace corvane::bench {
namespace {

constexpr std::size_t kPackageBytes = 256u << 20;

struct Server {
  standin::StandInCloud cloud;
  std::string url;
  std::array<std::uint8_t, 16> md5{};
  std::string md5Hex;

  Server() {
    standin::StandInPackage package;
    package.model = "Bench";
    package.category = "Bench";
    package.version = "1.0";
    package.fileName = "package.bin";
    package.filePath = BenchRoot() + "/served-package.bin";
    WritePackage(package.filePath);
    package.md5 = md5Hex;  // known already: spares the stand-in a pass over the file
    const auto id = cloud.AddPackage(std::move(package));
    if (id < 0 || !cloud.Start()) std::abort();
    url = cloud.PackageUrl(id);
  }

  // Writes the package's bytes to `path` and takes their digest; the bytes go when it returns.
  void WritePackage(const std::string& path) {
    // Random bytes: nothing on the way could shrink them.
    const std::string contents = MakeContent(7, kPackageBytes, false);
    unsigned int length = 0;
    EVP_Digest(contents.data(), contents.size(), md5.data(), &length, EVP_md5(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::uint8_t byte : md5) {
      md5Hex += kDigits[byte >> 4];
      md5Hex += kDigits[byte & 0xF];
    }
    std::ofstream file(path, std::ios::binary);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!file.flush()) std::abort();
  }
};

Server& TheServer() {
  static Server server;
  return server;
}

void BM_Download(benchmark::State& state) {
  ServiceInstaller installer;
  DownloadRequest request;
  request.rootFolder = g_DownloadRoot;
  request.target = "/Bench/package.bin";
  request.url = TheServer().url;
  request.checksum = TheServer().md5;
  for (auto _ : state) {
    if (Download(installer, request) != 0) {
      state.SkipWithError(installer.ErrorStep().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

void BM_CurlThenMd5sum(benchmark::State& state) {
  const std::string file = BenchRoot() + "/curl-package.bin";
  const std::string script = "curl -sS -o " + Quoted(file) + " " + Quoted(TheServer().url) +
                             " && echo " + Quoted(TheServer().md5Hex + "  " + file) +
                             " | md5sum -c --status";
  for (auto _ : state) {
    if (RunShell(script) != 0) {
      state.SkipWithError("curl or md5sum failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);
BENCHMARK(BM_CurlThenMd5sum)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  corvane::bench::BenchRoot();
  corvane::bench::TheServer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
