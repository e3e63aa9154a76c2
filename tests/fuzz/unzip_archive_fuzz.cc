// links: corvane_download
// Archive bytes as they come from the network: the zip reader must reject or read them
// consistently, and extracting them must never place anything outside the extraction folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "download/zip_archive.h"
#include "fuzz_support.h"
#include "unzip_check.h"

namespace corvane::fuzz {
namespace {

using platform::HRESULT;

// Large enough for any seed's entries; a bigger entry is read only up to it.
constexpr std::size_t kReadLimit = 1 << 16;

// The entry's content, cut after more than kReadLimit bytes; false when the reading failed.
bool ReadCapped(ZipArchive& archive, std::uint64_t index, std::string* content) {
  content->clear();
  bool cut = false;
  const HRESULT read = archive.ReadEntry(index, [&](const std::uint8_t* data, std::size_t size) {
    content->append(reinterpret_cast<const char*>(data), size);
    cut = content->size() > kReadLimit;
    return cut ? platform::E_FAIL : platform::S_OK;
  });
  return platform::SUCCEEDED(read) || cut;
}

void CheckReader(const std::string& path) {
  ZipArchive archive;
  if (platform::FAILED(archive.Open(path))) return;
  std::vector<ZipEntry> entries;
  if (platform::FAILED(archive.ListEntries(&entries))) {
    FUZZ_CHECK(entries.empty(), "entries left after a failed listing");
    return;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    FUZZ_CHECK(entry.index == i, "entries out of order");
    FUZZ_CHECK((entry.mode & ~07777u) == 0, "mode with type bits: " + std::to_string(entry.mode));
    std::string whole;
    if (!ReadCapped(archive, entry.index, &whole) || whole.size() > kReadLimit) continue;
    std::string small;
    const HRESULT read = archive.ReadSmallEntry(entry.index, kReadLimit, &small);
    FUZZ_CHECK(platform::SUCCEEDED(read) && small == whole,
               "two reads of entry " + std::to_string(i) + " differ");
  }
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::fuzz;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  UnzipAndCheck([&](const std::string& archivePath) {
    WriteBytes(archivePath, bytes);
    CheckReader(archivePath);
    return true;
  });
  return 0;
}
