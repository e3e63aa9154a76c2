// LocalCommandServer::ReceiveThread: the mode message, the key exchange when asked for, then the
// frame loop of one admitted connection.
#include <algorithm>

#include "channel/local_command_server.h"

namespace corvane {
namespace {

// Reads an L-byte payload, growing the buffer only as the bytes arrive, so a header announcing
// far more than the peer sends costs no memory.
bool ReceivePayload(CStreamSocket& socket, std::int32_t length, Bytes& payload) {
  constexpr std::int32_t kStep = 64 * 1024;
  payload.clear();
  std::int32_t have = 0;
  while (have < length) {
    const std::int32_t chunk = std::min(kStep, length - have);
    payload.resize(static_cast<std::size_t>(have + chunk));
    if (!socket.ReceiveAll(payload.data() + have, chunk)) return false;
    have += chunk;
  }
  return true;
}

}  // namespace

void LocalCommandServer::ReceiveThread(std::int32_t id) {
  const auto socket = FindSocket(id);
  if (!socket) return;
  std::uint8_t mode[kModeMessageSize];
  if (!socket->ReceiveAll(mode, sizeof mode)) return;
  if (mode[0] == kModeMarker && mode[1] == 1) ExchangeKeys(id);
  {
    std::lock_guard<std::mutex> hold(_tableLock);
    _encrypted[id] = mode[1] == 1 ? 1 : 0;
  }
  socket->ClearDeadline();  // an admitted connection may stay idle (it sends keep-alives)

  Bytes payload;
  for (;;) {
    std::uint8_t header[kFrameHeaderSize];
    if (!socket->valid() || !socket->ReceiveAll(header, sizeof header)) return;
    if (header[0] == kFrameMarker && header[2] == kFrameKeepAlive) {
      std::lock_guard<std::mutex> hold(socket->sendLock());
      socket->SendAll(header, sizeof header);
      continue;
    }
    const auto length = static_cast<std::int32_t>(GetLe32(header + 4));
    if (length <= 0 || length > kMaxFrameLength) return;
    if (!ReceivePayload(*socket, length, payload)) return;
    if (header[0] != kFrameMarker || header[1] != kFrameData) return;

    std::optional<Bytes> plain;
    if (IsEncrypted(id)) {
      const auto crypto = FindCrypto(id);
      if (!crypto) return;
      plain = crypto->Decrypt(payload.data(), payload.size());
      if (!plain) return;
    }
    const Bytes& encoded = plain ? *plain : payload;
    VelmoraValueSet::AEFValueSet parsed;
    std::int32_t encodedLength = static_cast<std::int32_t>(encoded.size());
    if (!parsed.Parse(encoded.data(), encodedLength)) return;
    auto copy = std::make_unique<VelmoraValueSet::AEFValueSet>();
    copy->CopyFrom(parsed);
    if (DispatchCommand(std::move(copy), id) == 0) return;
  }
}

}  // namespace corvane
