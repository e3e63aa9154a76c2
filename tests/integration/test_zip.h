// Zip archives made for tests with libzip: files (with Unix permissions when given), folders,
// symbolic links, and names as hostile as a test needs.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::test {

struct ZipItem {
  enum class Kind { kFile, kFolder, kLink };

  std::string name;
  std::string content;  // a link's target
  Kind kind = Kind::kFile;
  unsigned mode = 0;  // Unix permission bits; 0: none recorded
};

inline ZipItem ZipFile(std::string name, std::string content, unsigned mode = 0) {
  return {std::move(name), std::move(content), ZipItem::Kind::kFile, mode};
}
inline ZipItem ZipFolder(std::string name) { return {std::move(name), "", ZipItem::Kind::kFolder}; }
inline ZipItem ZipLink(std::string name, std::string target) {
  return {std::move(name), std::move(target), ZipItem::Kind::kLink};
}

// Writes the archive to `path`; with no items, the 22-byte end record alone (libzip writes no
// file for an empty archive).
inline void WriteZip(const std::string& path, const std::vector<ZipItem>& items) {
  if (items.empty()) {
    std::ofstream(path, std::ios::binary) << std::string("PK\x05\x06", 4) << std::string(18, '\0');
    return;
  }
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open error " << error;
  for (const ZipItem& item : items) {
    zip_int64_t index = -1;
    if (item.kind == ZipItem::Kind::kFolder) {
      index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source =
          zip_source_buffer(archive, item.content.data(), item.content.size(), 0);
      ASSERT_NE(source, nullptr);
      index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(index, 0) << zip_strerror(archive) << " for " << item.name;
    const auto entry = static_cast<zip_uint64_t>(index);
    if (item.kind == ZipItem::Kind::kLink) {
      zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
      zip_set_file_compression(archive, entry, ZIP_CM_STORE, 0);
    } else if (item.mode != 0) {
      const unsigned type = item.kind == ZipItem::Kind::kFolder ? 0040000u : 0100000u;
      zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, (type | item.mode) << 16);
    }
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace corvane::test
