// The local RPC run time's wire format: interface identities, parameter signatures, message
// headers and the stub data of calls and callbacks. Everything is little-endian at fixed widths;
// docs/protocol.md ("Local RPC") describes the bytes. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace corvane::platform::rpc {

// A UUID in its wire order: Data1 (4 bytes), Data2 and Data3 (2 each) little-endian, then the
// last eight bytes as written.
using Uuid = std::array<std::uint8_t, 16>;

// "CD9957F4-2BE8-4673-AF53-13E86D03D5D4", with or without braces, either case.
bool UuidFromString(std::string_view text, Uuid& uuid);
std::string UuidToString(const Uuid& uuid);  // upper case, no braces

struct RpcInterfaceId {
  Uuid uuid{};
  std::uint16_t majorVersion = 0;
  std::uint16_t minorVersion = 0;
};

// One parameter of a procedure, in the order of the procedure's parameter list. Integers are
// signed 64-bit; context handles travel in their 20-byte form.
enum class ParamKind : std::uint8_t {
  kInInt64,
  kOutInt64,
  kInContext,  // may not be null: refused before the procedure runs
  kOutContext,
  kInOutContext,  // may be null on the way in
};

struct ProcedureSignature {
  std::vector<ParamKind> params;
};

// What client and server agree on: the identity, the server procedures by number and the
// callback procedures (made by the server on its caller during a call; [in] integers only).
struct RpcInterfaceDescription {
  RpcInterfaceId id;
  std::vector<ProcedureSignature> procedures;
  std::vector<ProcedureSignature> callbacks;
};

// A context handle as it travels: 4-byte attributes, then the 16-byte UUID; all zero is null.
struct ContextHandleWire {
  std::uint32_t attributes = 0;
  Uuid uuid{};
  bool IsNull() const;
  friend bool operator==(const ContextHandleWire&, const ContextHandleWire&) = default;
};
inline constexpr std::size_t kContextHandleWireSize = 20;

// One marshalled parameter; which member counts follows from its ParamKind.
struct WireValue {
  std::int64_t integer = 0;
  ContextHandleWire context;
};

enum class MessageType : std::uint8_t {
  kBind = 1,              // body: interface UUID, major, minor (20 bytes)
  kBindAck = 2,           // word: status
  kRequest = 3,           // word: procedure number; body: [in] stub data
  kResponse = 4,          // body: [out] stub data
  kFault = 5,             // word: status
  kCallbackRequest = 6,   // word: callback number; body: [in] stub data
  kCallbackResponse = 7,  // empty
  kCallbackFault = 8,     // word: status
};

inline constexpr std::uint8_t kWireVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
// No stub of ours comes near this; a longer announced body closes the connection.
inline constexpr std::uint32_t kMaxBodySize = 64 * 1024;
inline constexpr std::size_t kMaxParams = 64;

struct MessageHeader {
  MessageType type = MessageType::kBind;
  std::uint32_t callId = 0;
  std::uint32_t bodyLength = 0;
  std::uint32_t word = 0;  // procedure number or status, by type
};

// Reads a header; RPC_S_PROTOCOL_ERROR for a wrong version, unknown type, nonzero reserved bits
// or a body longer than kMaxBodySize.
DWORD DecodeHeader(std::span<const std::uint8_t> bytes, MessageHeader& header);
std::string EncodeMessage(MessageType type, std::uint32_t callId, std::uint32_t word,
                          std::string_view body = {});

std::string EncodeBind(const RpcInterfaceId& id);
DWORD DecodeBind(std::span<const std::uint8_t> body, RpcInterfaceId& id);

// The parameters that travel in a request (`in`) or in a response (!`in`).
bool TravelsIn(ParamKind kind);
bool TravelsOut(ParamKind kind);

// Stub data for the parameters of `signature` that travel in the given direction, taken from
// `values` (one per parameter of the signature, others ignored).
std::string EncodeStub(const ProcedureSignature& signature, bool in,
                       const std::vector<WireValue>& values);
// The reverse: fills `values` (resized to the signature) from exactly `body`;
// RPC_X_BAD_STUB_DATA when the length does not match.
DWORD DecodeStub(std::span<const std::uint8_t> body, const ProcedureSignature& signature, bool in,
                 std::vector<WireValue>& values);

// A request as the server receives it, checked before any procedure runs: the procedure number
// (RPC_S_PROCNUM_OUT_OF_RANGE), the stub data (RPC_X_BAD_STUB_DATA) and null [in] context
// handles (RPC_X_SS_IN_NULL_CONTEXT).
DWORD DecodeRequest(std::uint32_t procedureNumber, std::span<const std::uint8_t> body,
                    const RpcInterfaceDescription& description, std::vector<WireValue>& values);

}  // namespace corvane::platform::rpc
