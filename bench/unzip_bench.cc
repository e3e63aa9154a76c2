// Extraction of a 100 MiB package of 2,000 files: UnzipPackage against `unzip -o -q`, side by
// side on the same archive, each into a fresh folder. Wall-clock time, as a user waits for it.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "download/unzip_package.h"
#include "installer/service_installer.h"

namespace corvane::bench {
namespace {

constexpr int kFiles = 2000;
constexpr std::size_t kTotalBytes = 100u << 20;
constexpr int kFolders = 40;

// The package: files of 10 to 95 KiB in 40 folders of 2 levels; every other one text-like, the
// rest random (as a package mixes scripts and compressed binaries).
std::string BuildArchive() {
  const std::string path = BenchRoot() + "/package.zip";
  std::vector<std::string> contents;
  contents.reserve(kFiles);
  std::size_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::size_t remaining = kTotalBytes - total;
    const std::size_t size =
        i + 1 == kFiles ? remaining
                        : std::min(remaining, static_cast<std::size_t>(10240 + (i * 7919) % 87040));
    contents.push_back(MakeContent(i, size, i % 2 == 0));
    total += size;
  }
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) std::abort();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "Package/Folder" + std::to_string(i % kFolders / 8) + "/Sub" +
                             std::to_string(i % kFolders) + "/file" + std::to_string(i) + ".dat";
    zip_source_t* source = zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      std::abort();
    }
  }
  if (zip_close(archive) != 0) std::abort();
  return path;
}

const std::string& Archive() {
  static const std::string path = BuildArchive();
  return path;
}

void BM_UnzipPackage(benchmark::State& state) {
  ServiceInstaller installer;
  DownloadRequest request;
  request.rootFolder = g_DownloadRoot;
  request.target = "/Bench";
  request.unzip = true;
  const std::string destination = g_DownloadRoot + "/Prepare/Bench";
  for (auto _ : state) {
    state.PauseTiming();
    RemoveTree(destination);
    state.ResumeTiming();
    if (UnzipPackage(installer, request, Archive()) != 0) {
      state.SkipWithError(installer.ErrorStep().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

void BM_UnzipCommand(benchmark::State& state) {
  const std::string destination = BenchRoot() + "/unzip-command";
  for (auto _ : state) {
    state.PauseTiming();
    RemoveTree(destination);
    state.ResumeTiming();
    if (RunShell("unzip -o -q " + Quoted(Archive()) + " -d " + Quoted(destination)) != 0) {
      state.SkipWithError("unzip failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

// bench/run interleaves the repetitions of both at random, so both meet the same machine load.
BENCHMARK(BM_UnzipPackage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);
BENCHMARK(BM_UnzipCommand)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  corvane::bench::BenchRoot();
  corvane::bench::Archive();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
