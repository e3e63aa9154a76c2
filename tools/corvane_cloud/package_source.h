// Where the bytes of a package the stand-in publishes come from, and how they go out: in slices,
// from memory or from a file, so that even a package of hundreds of megabytes is neither copied
// per request nor read into memory whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace httplib {
struct Response;
}  // namespace httplib

namespace corvane::standin {

struct PackageSource {
  std::shared_ptr<const std::string> contents;  // used when filePath is empty
  std::string filePath;                         // read afresh for every request
};

// The MD5 of the source's bytes in lowercase hexadecimal, reading a file in slices; nullopt when
// the file cannot be read.
std::optional<std::string> Md5Hex(const PackageSource& source);

// The MD5 of `bytes` in lowercase hexadecimal.
std::string Md5Hex(const std::string& bytes);

// Makes the source's bytes the body of `response`, announced by Content-Length or, when
// `chunked`, sent in chunks without one. With `cutAfterBytes`, the connection drops once that
// many bytes went out, the announcement unchanged. False when the file cannot be opened;
// `response` is then left as it was.
bool ServeSource(const PackageSource& source, bool chunked,
                 std::optional<std::uint64_t> cutAfterBytes, const std::string& contentType,
                 httplib::Response& response);

}  // namespace corvane::standin
