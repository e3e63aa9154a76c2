// An MD5 digest computed piece by piece as a package arrives (OpenSSL EVP). Each call reports
// OpenSSL's failure once, as an HRESULT.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/errors.h"

struct evp_md_ctx_st;

namespace corvane {

using Md5Value = std::array<std::uint8_t, 16>;

class Md5Digest {
 public:
  Md5Digest() = default;
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;
  ~Md5Digest();

  // Allocates the digest context.
  platform::HRESULT Acquire();
  // Starts a digest (again) on the acquired context.
  platform::HRESULT Begin();
  platform::HRESULT Update(const void* data, std::size_t size);
  // Ends the digest and stores its 16 bytes.
  platform::HRESULT Finish(Md5Value* value);

 private:
  evp_md_ctx_st* _context = nullptr;
};

}  // namespace corvane
