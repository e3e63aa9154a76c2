// Feeds an Md5Digest on a helper thread, so that hashing one block of a package overlaps
// receiving and writing the next. Bytes are copied into one of two blocks; while the helper
// hashes one, the caller fills the other. Bytes are hashed in the order they were added.
// One caller thread; the helper lives as long as the object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "download/md5_digest.h"

namespace corvane {

class BackgroundDigest {
 public:
  // `digest` must have begun, and outlive this object.
  explicit BackgroundDigest(Md5Digest& digest);
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;
  // Stops the helper without hashing what is still queued.
  ~BackgroundDigest();

  // Queues the bytes. Returns the failure of an earlier update, if one failed.
  platform::HRESULT Add(const std::uint8_t* data, std::size_t size);
  // Hashes everything queued and waits for it; the first failing update's result, or S_OK.
  platform::HRESULT Flush();

 private:
  // Hands the filled block to the helper once it is idle, and returns the result so far.
  platform::HRESULT Submit();
  void Run();

  Md5Digest& _digest;
  std::vector<std::uint8_t> _blocks[2];
  std::size_t _filling = 0;  // the block the caller fills
  std::size_t _filled = 0;   // bytes in it

  std::mutex _lock;  // guards the fields below
  std::condition_variable _changed;
  const std::vector<std::uint8_t>* _submitted = nullptr;  // the block the helper hashes
  std::size_t _submittedBytes = 0;
  bool _stopping = false;
  platform::HRESULT _result = platform::S_OK;
  std::thread _helper;
};

}  // namespace corvane
