// LocalCommandServer::ExchangeKeys: public key out, the client's RSA-encrypted AES key and IV in.
#include <algorithm>

#include "channel/local_command_server.h"

namespace corvane {

bool LocalCommandServer::ExchangeKeys(std::int32_t id) {
  const auto socket = FindSocket(id);
  if (!socket) return false;
  {
    std::lock_guard<std::mutex> hold(_tableLock);
    _encrypted[id] = 1;
  }
  // A fresh pair from the pool (made now when the pool is empty); it serves this connection only.
  std::shared_ptr<CChannelCrypto> crypto = _keyPool.Take();
  const bool made = crypto != nullptr;
  if (!crypto) crypto = std::make_shared<CChannelCrypto>();
  {
    std::lock_guard<std::mutex> hold(_tableLock);
    _cryptos[id] = crypto;
  }
  if (!made || crypto->publicBlob().empty()) return false;

  const Bytes& blob = crypto->publicBlob();
  Bytes message(kKeyHeaderSize + blob.size());
  message[0] = kFrameMarker;
  message[1] = kFrameData;
  PutLe32(message.data() + 2, static_cast<std::uint32_t>(blob.size()));
  std::copy(blob.begin(), blob.end(), message.begin() + kKeyHeaderSize);
  {
    std::lock_guard<std::mutex> hold(socket->sendLock());
    if (!socket->SendAll(message.data(), static_cast<int>(message.size()))) return false;
  }

  std::uint8_t header[kKeyHeaderSize];
  if (!socket->ReceiveAll(header, sizeof header)) return false;
  const auto length = static_cast<std::int32_t>(GetLe32(header + 2));
  if (header[0] != kFrameMarker || header[1] != kFrameData || length <= 0 ||
      length > kMaxKeyLength) {
    return false;
  }
  Bytes key(static_cast<std::size_t>(length));
  std::uint8_t iv[kAesIvSize] = {};
  if (!socket->ReceiveAll(key.data(), length) || !socket->ReceiveAll(iv, sizeof iv)) return false;
  // The key travels least significant byte first; PKCS#1 wants it the other way round.
  std::reverse(key.begin(), key.end());
  const auto plain = crypto->DecryptRsa(key.data(), key.size());
  if (!plain) return false;
  return crypto->ImportAesKey(plain->data(), plain->size(), iv);
}

}  // namespace corvane
