/*
 * Implements the client binding over a Unix stream socket. Bind connects, sends a bind message
 * carrying the interface id, and keeps the binding only when the bind acknowledgement's status is
 * RPC_S_OK. Each Call takes a fresh call id, opens a mailbox for it, sends the encoded request and
 * then loops in Impl::Receive until its response or fault arrives. All calls share the socket and
 * there is no reader thread: whichever waiting caller finds nobody reading reads for everyone and
 * files each message into the mailbox of its call id. Callback requests land in the calling
 * thread's own mailbox and run there before the wait goes on.
 */
#include "platform/rpc/rpc_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/rpc/rpc_socket.h"

namespace corvane::platform::rpc {
namespace {

// One framed message as ReadMessage returns it; it waits in a mailbox until its call takes it.
struct Message {
  MessageHeader header;
  std::string body;
};

// Views the string's bytes without copying, so the span is valid only while `text` lives
// unchanged.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Calls share one connection. Whichever waiting caller finds nobody reading reads the next
// message and hands it to the call it belongs to; a caller whose own message arrived stops
// reading and lets another waiting caller take over.
struct RpcClientBinding::Impl {
  int fd = -1;
  RpcClientOptions options;
  RpcInterfaceDescription description;
  std::vector<CallbackRoutine> callbacks;

  std::mutex sendLock;  // keeps each outgoing message whole
  std::mutex lock;      // over the fields below
  std::condition_variable changed;
  std::map<std::uint32_t, std::deque<Message>> mailboxes;  // by call id, for calls in progress
  // Call skips 0 when the counter wraps, so 0 stays the call id that bind messages carry.
  std::uint32_t nextCallId = 1;
  // True while one caller is inside ReadMessage; the other callers wait on `changed` instead of
  // reading too.
  bool reading = false;
  // Set and never cleared: after a read failure, a stray message or Abort, no new call starts, and
  // waiting calls fail once their mailboxes are empty.
  bool broken = false;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  bool Send(const std::string& bytes) {
    std::lock_guard guard(sendLock);
    return SendAll(fd, bytes);
  }

  // The next message for `callId`, reading for others meanwhile; false when the connection broke.
  bool Receive(std::uint32_t callId, Message& message) {
    std::unique_lock guard(lock);
    while (true) {
      auto& mine = mailboxes[callId];
      if (!mine.empty()) {
        message = std::move(mine.front());
        mine.pop_front();
        return true;
      }
      // Checked after the mailbox, so a message that arrived before the break is still delivered
      // to its call.
      if (broken) return false;
      if (reading) {
        changed.wait(guard);
        continue;
      }
      reading = true;
      // The lock is dropped for the blocking read so other callers can still take queued messages
      // or start calls; `reading` stops a second reader.
      guard.unlock();
      Message next;
      // The first wait is -1 here rather than a bind timeout, since a call waits for as long as
      // its procedure runs.
      const DWORD status = ReadMessage(fd, -1, options.messageTimeoutMs, next.header, next.body);
      guard.lock();
      reading = false;
      if (status != RPC_S_OK) {
        // Shutting the socket down makes later sends by other calls fail rather than write to a
        // dead stream.
        broken = true;
        ::shutdown(fd, SHUT_RDWR);
      } else if (const auto it = mailboxes.find(next.header.callId); it != mailboxes.end()) {
        it->second.push_back(std::move(next));
      } else {
        broken = true;  // a message for no call of ours
        ::shutdown(fd, SHUT_RDWR);
      }
      // Wakes every waiter: the call the message belongs to, and the others, which must take over
      // reading or see `broken`.
      changed.notify_all();
    }
  }

  // Runs on the thread of the call being called back; the answer carries that call's id so the
  // server can match it to its waiting procedure.
  void RunCallback(std::uint32_t callId, const Message& request) {
    const std::uint32_t number = request.header.word;
    DWORD status = RPC_S_OK;
    std::vector<WireValue> values;
    // The number must be in the description and have a non-empty routine; otherwise the server
    // gets RPC_S_PROCNUM_OUT_OF_RANGE as the callback's fault.
    if (number >= description.callbacks.size() || number >= callbacks.size() ||
        !callbacks[number]) {
      status = RPC_S_PROCNUM_OUT_OF_RANGE;
    } else {
      // Decoded with the same direction flag the server's CallBack encodes with; each value's
      // integer becomes one argument, in order.
      status = DecodeStub(Bytes(request.body), description.callbacks[number], true, values);
    }
    if (status == RPC_S_OK) {
      std::vector<std::int64_t> args;
      for (const WireValue& value : values) args.push_back(value.integer);
      status = callbacks[number](args);
    }
    Send(status == RPC_S_OK ? EncodeMessage(MessageType::kCallbackResponse, callId, 0)
                            : EncodeMessage(MessageType::kCallbackFault, callId, status));
  }
};

RpcClientBinding::RpcClientBinding(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

RpcClientBinding::~RpcClientBinding() = default;

DWORD RpcClientBinding::Bind(std::string_view endpoint, const RpcInterfaceDescription& description,
                             std::vector<CallbackRoutine> callbacks,
                             std::unique_ptr<RpcClientBinding>& binding, RpcClientOptions options) {
  if (!IsValidEndpointName(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  const std::string path = EndpointPath(endpoint);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit sun_path with its terminating NUL: with Linux's 108-byte sun_path, at most
  // 107 characters.
  if (path.size() >= sizeof address.sun_path) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->description = description;
  impl->callbacks = std::move(callbacks);
  // On any early return below, impl is destroyed and its destructor closes the socket.
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return RPC_S_OUT_OF_RESOURCES;
  if (::connect(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EACCES comes from the socket file's permissions, which the server sets from its security
    // descriptor.
    return errno == EACCES ? ERROR_ACCESS_DENIED : RPC_S_SERVER_UNAVAILABLE;
  }
  // 2500 ms gives {2, 500000}; a stuck send then fails after that long instead of holding sendLock
  // for good.
  timeval sendLimit{options.messageTimeoutMs / 1000, (options.messageTimeoutMs % 1000) * 1000};
  ::setsockopt(impl->fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  // A refusing server answers before it reads, so the answer is read even when sending failed.
  impl->Send(EncodeMessage(MessageType::kBind, 0, 0, EncodeBind(description.id)));
  Message ack;
  const DWORD status =
      ReadMessage(impl->fd, options.bindTimeoutMs, options.messageTimeoutMs, ack.header, ack.body);
  if (status == ERROR_TIMEOUT) return RPC_S_SERVER_UNAVAILABLE;
  // A timeout or a failed read counts as no server there; only a malformed reply keeps its own
  // status.
  if (status != RPC_S_OK) return status == RPC_S_PROTOCOL_ERROR ? status : RPC_S_SERVER_UNAVAILABLE;
  if (ack.header.type != MessageType::kBindAck) return RPC_S_PROTOCOL_ERROR;
  // The server puts its bind status in the acknowledgement's word, such as ERROR_ACCESS_DENIED or
  // RPC_S_UNKNOWN_IF; `binding` is left untouched unless this succeeds.
  if (ack.header.word != RPC_S_OK) return ack.header.word;
  binding.reset(new RpcClientBinding(std::move(impl)));
  return RPC_S_OK;
}

DWORD RpcClientBinding::Call(std::uint32_t number, std::vector<WireValue>& args) {
  Impl& impl = *_impl;
  if (number >= impl.description.procedures.size()) return RPC_S_PROCNUM_OUT_OF_RANGE;
  const ProcedureSignature& signature = impl.description.procedures[number];
  if (args.size() != signature.params.size()) return ERROR_INVALID_PARAMETER;
  std::uint32_t callId;
  {
    std::lock_guard guard(impl.lock);
    if (impl.broken) return RPC_S_CALL_FAILED;
    callId = impl.nextCallId++;
    if (impl.nextCallId == 0) impl.nextCallId = 1;
    // The mailbox must exist before the request goes out: a reply read by another caller for an id
    // with no mailbox would mark the whole connection broken.
    impl.mailboxes[callId];
  }
  // Every exit goes through finish so the mailbox is erased and a finished call leaves nothing
  // behind.
  const auto finish = [&](DWORD status) {
    std::lock_guard guard(impl.lock);
    impl.mailboxes.erase(callId);
    return status;
  };
  if (!impl.Send(EncodeMessage(MessageType::kRequest, callId, number,
                               EncodeStub(signature, true, args)))) {
    return finish(RPC_S_CALL_FAILED);
  }
  Message message;
  while (impl.Receive(callId, message)) {
    switch (message.header.type) {
      case MessageType::kCallbackRequest:
        // The server's procedure waits for this answer, so the callback runs inline and the wait
        // resumes afterwards.
        impl.RunCallback(callId, message);
        continue;
      case MessageType::kFault:
        // A fault with status 0 is reported as RPC_S_CALL_FAILED, so a fault never returns
        // RPC_S_OK.
        return finish(message.header.word != RPC_S_OK ? message.header.word : RPC_S_CALL_FAILED);
      case MessageType::kResponse: {
        std::vector<WireValue> out;
        if (DecodeStub(Bytes(message.body), signature, false, out) != RPC_S_OK) {
          return finish(RPC_X_BAD_STUB_DATA);
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
          // Only parameters that travel out are overwritten; [in] values in args stay as the
          // caller gave them.
          if (TravelsOut(signature.params[i])) args[i] = out[i];
        }
        return finish(RPC_S_OK);
      }
      default:
        return finish(RPC_S_PROTOCOL_ERROR);
    }
  }
  // Receive returns false only once the connection is broken.
  return finish(RPC_S_CALL_FAILED);
}

// The shutdown makes a caller blocked in ReadMessage fail, and the notify wakes callers waiting
// for the reader, so each of them sees `broken`.
void RpcClientBinding::Abort() {
  std::lock_guard guard(_impl->lock);
  _impl->broken = true;
  ::shutdown(_impl->fd, SHUT_RDWR);
  _impl->changed.notify_all();
}

}  // namespace corvane::platform::rpc
