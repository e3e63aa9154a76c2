#include "channel/rsa_key_pool.h"

#include <openssl/crypto.h>

namespace corvane {

RsaKeyPool::RsaKeyPool(std::size_t capacity) : _capacity(capacity) {
  // The crypto library, its configuration included, is set up here on the constructing thread,
  // before the filler starts. Its clean-up at exit then runs after that of an owner made
  // afterwards (a static server, say), which joins the filler first; and the configuration is
  // not loaded on the filler, whose error state the library would then never free.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  if (_capacity > 0) _filler = std::thread([this] { Fill(); });
}

RsaKeyPool::~RsaKeyPool() {
  {
    std::lock_guard<std::mutex> hold(_lock);
    _stopping = true;
  }
  _changed.notify_all();
  if (_filler.joinable()) _filler.join();
}

std::unique_ptr<CChannelCrypto> RsaKeyPool::Take() {
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_stock.empty()) {
      auto crypto = std::move(_stock.front());
      _stock.pop_front();
      _changed.notify_all();
      return crypto;
    }
  }
  _changed.notify_all();
  auto crypto = std::make_unique<CChannelCrypto>();
  if (!crypto->GenerateRsaKeyPair()) return nullptr;
  return crypto;
}

void RsaKeyPool::WaitUntilFull() {
  std::unique_lock<std::mutex> hold(_lock);
  _changed.wait(hold, [this] { return _stopping || _stock.size() >= _capacity; });
}

void RsaKeyPool::Fill() {
  std::unique_lock<std::mutex> hold(_lock);
  while (!_stopping) {
    if (_stock.size() >= _capacity) {
      _changed.wait(hold);
      continue;
    }
    hold.unlock();
    auto crypto = std::make_unique<CChannelCrypto>();
    const bool made = crypto->GenerateRsaKeyPair();
    hold.lock();
    if (made) {
      _stock.push_back(std::move(crypto));
      _changed.notify_all();
    } else {
      // The library failed to make a pair: callers fall back to making their own, and the
      // filler does not spin.
      _changed.wait_for(hold, std::chrono::seconds(1));
    }
  }
}

}  // namespace corvane
