// Where the bytes of a package the stand-in publishes come from, and how they go out: in slices,
// from memory or from a file, so that even a package of hundreds of megabytes is neither copied
// per request nor read into memory whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// How the bytes of one response go out.
struct Delivery {
  // In chunks without Content-Length, rather than announced by it.
  bool chunked = false;
  // In chunks, the source's bytes followed by zero bytes without end: the body ends only when the
  // client goes or `pause` says the server stops.
  bool endless = false;
  // The connection drops once this many bytes went out, the announcement unchanged.
  std::optional<std::uint64_t> cutAfterBytes;
  // Paced to about this many bytes a second; 0: as fast as the connection takes them.
  std::uint64_t bytesPerSecond = 0;
  // Waits up to the given time, returning false at once when the server is stopping, which ends
  // the body. Asked before every slice of a paced or endless body; unset, nothing waits.
  std::function<bool(std::chrono::milliseconds)> pause;
};

// Makes the source's bytes the body of `response` as `delivery` says. False when the file cannot
// be opened; `response` is then left as it was.
bool ServeSource(const PackageSource& source, const Delivery& delivery,
                 const std::string& contentType, httplib::Response& response);

}  // namespace corvane::standin
