/*
 * Wraps one OpenSSL EVP digest context. Acquire must come first; without a context, Begin, Update
 * and Finish return E_UNEXPECTED. Begin can restart a digest on the same context, and the
 * destructor frees it.
 */
#include "download/md5_digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

namespace corvane {
namespace {

// OpenSSL fails here only for lack of memory or an unusable provider.
platform::HRESULT LastOpenSslError() {
  // ERR_get_error takes the oldest queued error. Clearing the rest keeps stale entries from being
  // reported by a later call.
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  return ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE ? platform::E_OUTOFMEMORY : platform::E_FAIL;
}

}  // namespace

Md5Digest::~Md5Digest() { EVP_MD_CTX_free(_context); }

platform::HRESULT Md5Digest::Acquire() {
  if (_context == nullptr) _context = EVP_MD_CTX_new();
  return _context != nullptr ? platform::S_OK : platform::E_OUTOFMEMORY;
}

platform::HRESULT Md5Digest::Begin() {
  if (_context == nullptr) return platform::E_UNEXPECTED;
  return EVP_DigestInit_ex(_context, EVP_md5(), nullptr) == 1 ? platform::S_OK : LastOpenSslError();
}

platform::HRESULT Md5Digest::Update(const void* data, std::size_t size) {
  if (_context == nullptr) return platform::E_UNEXPECTED;
  return EVP_DigestUpdate(_context, data, size) == 1 ? platform::S_OK : LastOpenSslError();
}

platform::HRESULT Md5Digest::Finish(Md5Value* value) {
  if (_context == nullptr) return platform::E_UNEXPECTED;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(_context, digest, &length) != 1) return LastOpenSslError();
  // MD5 yields 16 bytes, the size of Md5Value; any other length is refused before copying.
  if (length != value->size()) return platform::E_UNEXPECTED;
  std::copy(digest, digest + length, value->begin());
  return platform::S_OK;
}

}  // namespace corvane
