/*
 * Overlaps MD5 hashing with the caller's receiving and writing: the caller copies bytes into one
 * block while a helper thread hashes the other. Submit hands over a full block and swaps sides,
 * Run hashes it and clears the hand-off, and Flush submits the partial block and waits for the
 * helper.
 */
#include "download/background_digest.h"

#include <algorithm>
#include <cstring>

namespace corvane {
namespace {

// Large enough that a hand-over per block costs nothing beside the hashing, small enough that
// the last block's hashing after the transfer is short.
constexpr std::size_t kBlockBytes = 1 << 20;

}  // namespace

BackgroundDigest::BackgroundDigest(Md5Digest& digest) : _digest(digest) {
  for (auto& block : _blocks) block.resize(kBlockBytes);
  _helper = std::thread([this] { Run(); });
}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard lock(_lock);
    _stopping = true;
  }
  _changed.notify_all();
  _helper.join();
}

platform::HRESULT BackgroundDigest::Add(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // With 300 KiB already filled, adding 900 KiB takes 724 KiB, fills the block and submits it,
    // then puts the remaining 176 KiB in the other block.
    const std::size_t taken = std::min(size, kBlockBytes - _filled);
    std::memcpy(_blocks[_filling].data() + _filled, data, taken);
    _filled += taken;
    data += taken;
    size -= taken;
    if (_filled == kBlockBytes) {
      if (const platform::HRESULT result = Submit(); platform::FAILED(result)) return result;
    }
  }
  std::lock_guard lock(_lock);
  return _result;
}

platform::HRESULT BackgroundDigest::Flush() {
  if (_filled > 0) Submit();
  std::unique_lock lock(_lock);
  _changed.wait(lock, [this] { return _submitted == nullptr; });
  return _result;
}

platform::HRESULT BackgroundDigest::Submit() {
  std::unique_lock lock(_lock);
  // Waits for the helper to finish the earlier block, because that is the block the caller fills
  // next after the swap.
  _changed.wait(lock, [this] { return _submitted == nullptr; });
  _submitted = &_blocks[_filling];
  _submittedBytes = _filled;
  _filling = 1 - _filling;
  _filled = 0;
  lock.unlock();
  _changed.notify_all();
  lock.lock();
  return _result;
}

void BackgroundDigest::Run() {
  std::unique_lock lock(_lock);
  for (;;) {
    _changed.wait(lock, [this] { return _submitted != nullptr || _stopping; });
    if (_stopping) return;
    const std::vector<std::uint8_t>* block = _submitted;
    const std::size_t bytes = _submittedBytes;
    // After a failure, later blocks go unhashed but are still released, so Submit and Flush do not
    // wait forever.
    const bool hash = platform::SUCCEEDED(_result);
    lock.unlock();
    const platform::HRESULT result = hash ? _digest.Update(block->data(), bytes) : platform::S_OK;
    lock.lock();
    if (platform::FAILED(result) && platform::SUCCEEDED(_result)) _result = result;
    _submitted = nullptr;
    _changed.notify_all();
  }
}

}  // namespace corvane
