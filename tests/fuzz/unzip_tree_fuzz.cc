// links: corvane_download
// Well-formed archives with hostile trees: names and link targets built from the parts that
// matter ("..", ".", separators, drives, names shared between entries), so the fuzzer spends its
// time on the extraction checks rather than on the archive format. Nothing may land outside the
// extraction folder.
#include <fuzzer/FuzzedDataProvider.h>
#include <zip.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "unzip_check.h"

namespace corvane::fuzz {
namespace {

using namespace std::string_view_literals;

// An archive stores names and link targets as counted bytes, so a NUL is one of the parts.
constexpr std::array<std::string_view, 13> kParts = {"a"sv,   "b"sv,     "l"sv,  ".."sv, "."sv,
                                                     "/"sv,   "\\"sv,    "C:"sv, ""sv,   "a/"sv,
                                                     "../"sv, "x\\.."sv, "\0"sv};
constexpr int kMaxEntries = 8;
constexpr int kMaxPartsPerName = 8;

enum class Kind { kFile, kFolder, kLink };

struct Entry {
  Kind kind;
  std::string name;
  std::string content;  // a link's target
  unsigned mode;        // Unix permission bits, 0 for none
};

// Mostly parts from the table, sometimes a few raw bytes.
std::string TakePath(FuzzedDataProvider& input) {
  std::string path;
  const int parts = input.ConsumeIntegralInRange(1, kMaxPartsPerName);
  for (int i = 0; i < parts; ++i) {
    const std::size_t pick = input.ConsumeIntegralInRange<std::size_t>(0, kParts.size());
    path += pick < kParts.size() ? std::string(kParts[pick]) : input.ConsumeRandomLengthString(8);
  }
  return path;
}

std::vector<Entry> TakeEntries(FuzzedDataProvider& input) {
  std::vector<Entry> entries;
  const int count = input.ConsumeIntegralInRange(1, kMaxEntries);
  for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    Entry entry;
    entry.kind = input.PickValueInArray({Kind::kFile, Kind::kFolder, Kind::kLink});
    entry.name = TakePath(input);
    entry.content =
        entry.kind == Kind::kLink ? TakePath(input) : input.ConsumeRandomLengthString(16);
    entry.mode = input.ConsumeBool() ? input.ConsumeIntegralInRange(0u, 07777u) : 0;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Adds one entry; false when libzip refuses the name.
bool AddEntry(zip_t* archive, const Entry& entry) {
  zip_int64_t index = -1;
  if (entry.kind == Kind::kFolder) {
    index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
  } else {
    zip_source_t* source =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    if (source == nullptr) return false;
    index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) zip_source_free(source);
  }
  if (index < 0) return false;
  const auto at = static_cast<zip_uint64_t>(index);
  zip_set_file_compression(archive, at, ZIP_CM_STORE, 0);
  unsigned type = 0;
  if (entry.kind == Kind::kLink) type = 0120000u;
  if (entry.kind == Kind::kFolder && entry.mode != 0) type = 0040000u;
  if (entry.kind == Kind::kFile && entry.mode != 0) type = 0100000u;
  if (type != 0) {
    const unsigned mode = entry.kind == Kind::kLink ? 0777u : entry.mode;
    zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, (type | mode) << 16);
  }
  return true;
}

bool WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  FUZZ_CHECK(archive != nullptr, "cannot create an archive: libzip error " + std::to_string(error));
  for (const Entry& entry : entries) {
    if (!AddEntry(archive, entry)) {
      zip_discard(archive);
      return false;
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::fuzz;
  FuzzedDataProvider input(data, size);
  const std::vector<Entry> entries = TakeEntries(input);
  UnzipAndCheck([&](const std::string& archivePath) { return WriteArchive(archivePath, entries); });
  return 0;
}
