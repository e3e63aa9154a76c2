// LocalCommandServer::SendValueSet: the one way anything reaches a connection after the
// handshake. The frame, header and payload, goes out whole under the socket's send lock.
#include <algorithm>

#include "channel/local_command_server.h"

namespace corvane {

std::int32_t LocalCommandServer::SendValueSet(std::int32_t id,
                                              std::unique_ptr<VelmoraValueSet::AEFValueSet> set) {
  std::int32_t size = set->GetSize();
  Bytes encoded(static_cast<std::size_t>(size));
  if (!set->Serialize(encoded.data(), size)) return 0;
  const auto socket = FindSocket(id);
  if (!socket) return 0;
  const bool encrypted = IsEncrypted(id);
  const auto crypto = encrypted ? FindCrypto(id) : nullptr;

  std::lock_guard<std::mutex> hold(socket->sendLock());
  std::optional<Bytes> sealed;
  if (encrypted) {
    if (!crypto) return 0;
    sealed = crypto->Encrypt(encoded.data(), encoded.size());
    if (!sealed) return 0;
  }
  const Bytes& payload = sealed ? *sealed : encoded;
  if (payload.empty()) return 0;
  // One buffer, one send for header and payload: the frame is small and the peer waits for it.
  Bytes frame(kFrameHeaderSize + payload.size());
  const auto header = DataFrameHeader(static_cast<std::int32_t>(payload.size()));
  std::copy(header.begin(), header.end(), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
  if (!socket->SendAll(frame.data(), static_cast<int>(frame.size()))) return 0;
  return size;
}

}  // namespace corvane
