/*
 * Wraps libzip to open an archive read-only, list its entries with their kind, permission bits,
 * declared sizes and readability, and stream one entry's content into a caller's sink. Every
 * libzip failure passes through FromZipError, which turns libzip and system codes into HRESULTs.
 * Open must succeed first; until then ListEntries and ReadEntry return E_UNEXPECTED. The read
 * buffer is allocated on the first read and reused for later entries, and ReadSmallEntry is
 * ReadEntry with a size cap.
 */
#include "download/zip_archive.h"

#include <zip.h>

namespace corvane {
namespace {

using platform::HRESULT;
using platform::HRESULT_FROM_WIN32;

// Entries are read in pieces of this size; most package files fit in one.
constexpr std::size_t kReadBufferBytes = 1 << 20;

// The type bits of a Unix mode as archives store it (the high half of the external attributes).
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixTypeFolder = 0040000;
constexpr unsigned kUnixTypeLink = 0120000;

// For open, read, seek and close failures, the errno that libzip carries is translated when there
// is one. A zero or non-errno system code falls back to ERROR_READ_FAULT, and any code not listed
// becomes ERROR_INVALID_DATA.
HRESULT FromZipError(int zipError, int systemError, bool systemErrorIsErrno) {
  switch (zipError) {
    case ZIP_ER_OK:
      return platform::S_OK;
    case ZIP_ER_MEMORY:
      return platform::E_OUTOFMEMORY;
    case ZIP_ER_NOENT:
      return HRESULT_FROM_WIN32(platform::ERROR_FILE_NOT_FOUND);
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_CLOSE:
      return HRESULT_FROM_WIN32(systemErrorIsErrno && systemError != 0
                                    ? platform::Win32ErrorFromErrno(systemError)
                                    : platform::ERROR_READ_FAULT);
    case ZIP_ER_CRC:
      return HRESULT_FROM_WIN32(platform::ERROR_CRC);
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return HRESULT_FROM_WIN32(platform::ERROR_NOT_SUPPORTED);
    default:  // not a zip, inconsistent, truncated, bad compressed data
      return HRESULT_FROM_WIN32(platform::ERROR_INVALID_DATA);
  }
}

// libzip reports the kind of the system code separately, and only ZIP_ET_SYS makes it an errno
// worth translating.
HRESULT FromZipError(zip_error_t* error) {
  return FromZipError(zip_error_code_zip(error), zip_error_code_system(error),
                      zip_error_system_type(error) == ZIP_ET_SYS);
}

// The link test comes first, so a Unix link whose name ends in "/" stays a link. A folder is
// recognised either by a trailing slash or by a Unix folder mode, so "docs/" from a non-Unix
// archive is still kFolder.
ZipEntry::Kind KindOf(const std::string& name, bool fromUnix, unsigned unixMode) {
  if (fromUnix && (unixMode & kUnixTypeMask) == kUnixTypeLink) return ZipEntry::Kind::kSymbolicLink;
  if (!name.empty() && name.back() == '/') return ZipEntry::Kind::kFolder;
  if (fromUnix && (unixMode & kUnixTypeMask) == kUnixTypeFolder) return ZipEntry::Kind::kFolder;
  return ZipEntry::Kind::kFile;
}

}  // namespace

ZipArchive::~ZipArchive() {
  if (_archive != nullptr) zip_discard(_archive);
}

HRESULT ZipArchive::Open(const std::string& path) {
  // Reopening discards the previous handle without writing anything back, so one object can open
  // several archives in turn.
  if (_archive != nullptr) zip_discard(_archive);
  int error = ZIP_ER_OK;
  _archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (_archive != nullptr) return platform::S_OK;
  // zip_open yields only a bare code, so a zip_error_t is built from it to reach the same
  // translation, then released.
  zip_error_t details;
  zip_error_init_with_code(&details, error);
  const HRESULT result = FromZipError(&details);
  zip_error_fini(&details);
  return result;
}

HRESULT ZipArchive::ListEntries(std::vector<ZipEntry>* entries) {
  entries->clear();
  if (_archive == nullptr) return platform::E_UNEXPECTED;
  const zip_int64_t count = zip_get_num_entries(_archive, 0);
  if (count < 0) return FromZipError(zip_get_error(_archive));
  entries->reserve(static_cast<std::size_t>(count));
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    const char* name = zip_get_name(_archive, index, 0);
    if (name == nullptr) return FromZipError(zip_get_error(_archive));
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(_archive, index, 0, &system, &attributes) != 0) {
      return FromZipError(zip_get_error(_archive));
    }
    const bool fromUnix = system == ZIP_OPSYS_UNIX;
    // The Unix mode is the high 16 bits of the external attributes. For example, 0x81A40000 gives
    // 0100644, a regular file with permissions 0644.
    const unsigned unixMode = fromUnix ? attributes >> 16 : 0;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(_archive, index, 0, &stat) != 0)
      return FromZipError(zip_get_error(_archive));
    ZipEntry entry;
    // Sizes that libzip could not determine are reported as 0.
    entry.size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    entry.storedSize = (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0;
    const bool encrypted =
        (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
    // An entry whose method libzip did not report counts as readable. Only a reported method that
    // libzip lacks, or encryption, makes the entry unreadable.
    const bool knownMethod = (stat.valid & ZIP_STAT_COMP_METHOD) == 0 ||
                             zip_compression_method_supported(stat.comp_method, 0) != 0;
    entry.readable = !encrypted && knownMethod;
    entry.index = index;
    entry.name = name;
    entry.kind = KindOf(entry.name, fromUnix, unixMode);
    // Only the permission bits are kept and the type bits are dropped, so the 0100644 example
    // stores 0644.
    entry.mode = unixMode & 07777;
    entries->push_back(std::move(entry));
  }
  return platform::S_OK;
}

HRESULT ZipArchive::ReadEntry(std::uint64_t index, const Sink& sink) {
  if (_archive == nullptr) return platform::E_UNEXPECTED;
  zip_file_t* file = zip_fopen_index(_archive, index, 0);
  if (file == nullptr) return FromZipError(zip_get_error(_archive));
  // The buffer is allocated once, on the first read, and kept for later entries.
  if (_buffer.empty()) _buffer.resize(kReadBufferBytes);
  HRESULT result = platform::S_OK;
  for (;;) {
    const zip_int64_t read = zip_fread(file, _buffer.data(), _buffer.size());
    if (read < 0) {
      result = FromZipError(zip_file_get_error(file));
      break;
    }
    // A read of zero bytes is the end of the entry.
    if (read == 0) break;
    result = sink(_buffer.data(), static_cast<std::size_t>(read));
    if (platform::FAILED(result)) break;
  }
  // The file is closed on every path, including a sink failure. The close code is a plain libzip
  // code, not an errno, and it is reported only when nothing failed earlier, so the first failure
  // wins.
  const int closeError = zip_fclose(file);
  if (platform::SUCCEEDED(result) && closeError != ZIP_ER_OK) {
    result = FromZipError(closeError, 0, false);
  }
  return result;
}

HRESULT ZipArchive::ReadSmallEntry(std::uint64_t index, std::size_t limit, std::string* content) {
  content->clear();
  return ReadEntry(index, [&](const std::uint8_t* data, std::size_t size) {
    // The check runs before appending, so content never exceeds limit. With limit 100, 60 bytes
    // held and 50 arriving, 110 > 100 fails and content keeps the 60 bytes; a total of exactly 100
    // is accepted.
    if (content->size() + size > limit) {
      return HRESULT_FROM_WIN32(platform::ERROR_INVALID_DATA);
    }
    content->append(reinterpret_cast<const char*>(data), size);
    return platform::S_OK;
  });
}

}  // namespace corvane
