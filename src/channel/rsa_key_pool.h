// A small stock of fresh RSA-2048 key pairs, refilled by a background thread, so that making a
// key pair (tens of milliseconds) stays off an encrypted connection's path. Each pair is handed
// out once and never returned: one key pair serves one connection only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "channel/channel_crypto.h"

namespace corvane {

class RsaKeyPool {
 public:
  // `capacity` 0 makes no thread: every Take then makes its pair on the caller's thread.
  explicit RsaKeyPool(std::size_t capacity);
  ~RsaKeyPool();  // stops and joins the filler
  RsaKeyPool(const RsaKeyPool&) = delete;
  RsaKeyPool& operator=(const RsaKeyPool&) = delete;

  // A crypto object whose key pair is made and exported: from the stock when it has one,
  // otherwise made now. None when making a pair failed.
  std::unique_ptr<CChannelCrypto> Take();
  // Waits until the stock is full (for benchmarks and tests that want a warm pool).
  void WaitUntilFull();

 private:
  void Fill();

  const std::size_t _capacity;
  std::mutex _lock;
  std::condition_variable _changed;
  std::deque<std::unique_ptr<CChannelCrypto>> _stock;
  bool _stopping = false;
  std::thread _filler;
};

}  // namespace corvane
