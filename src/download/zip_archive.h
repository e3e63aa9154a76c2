// A zip archive opened for reading (libzip): its entries and their contents. libzip's errors are
// translated here, once, into HRESULTs. One archive object serves one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"

struct zip;

namespace corvane {

struct ZipEntry {
  enum class Kind { kFile, kFolder, kSymbolicLink };

  std::uint64_t index = 0;
  std::string name;  // as stored (UTF-8)
  Kind kind = Kind::kFile;
  // Permission bits of an archive made on a Unix system; 0 when the archive has none.
  unsigned mode = 0;
  // The sizes the central directory declares: of the content, and of its stored (compressed)
  // form.
  std::uint64_t size = 0;
  std::uint64_t storedSize = 0;
  // False for an entry this reader cannot decompress: encrypted, or compressed with a method
  // it does not have.
  bool readable = true;
};

class ZipArchive {
 public:
  // Receives an entry's content piece by piece; a failure stops the reading.
  using Sink = std::function<platform::HRESULT(const std::uint8_t* data, std::size_t size)>;

  ZipArchive() = default;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  // Opens the file read-only; fails for a missing file and for one that is not a zip archive.
  platform::HRESULT Open(const std::string& path);
  // Every entry, in the archive's order.
  platform::HRESULT ListEntries(std::vector<ZipEntry>* entries);
  // Decompresses one entry into `sink`, checking its CRC at the end.
  platform::HRESULT ReadEntry(std::uint64_t index, const Sink& sink);
  // The whole (small) content of one entry, at most `limit` bytes (ERROR_INVALID_DATA above).
  platform::HRESULT ReadSmallEntry(std::uint64_t index, std::size_t limit, std::string* content);

 private:
  zip* _archive = nullptr;
  std::vector<std::uint8_t> _buffer;
};

}  // namespace corvane
