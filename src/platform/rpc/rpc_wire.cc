/*
 * Encodes and decodes the byte layout of local RPC messages. A message has a 16-byte header:
 * version, type, two reserved zero bytes, then call id, body length and word, each four bytes
 * little-endian. A bind body holds 16 UUID bytes and two 16-bit versions. In stub data each
 * parameter that travels takes 8 bytes (an integer) or 20 bytes (a context handle), in signature
 * order. Encoders check no sizes, while decoders refuse a wrong length with a protocol or
 * stub-data error. DecodeRequest builds on DecodeStub and also checks the procedure number and any
 * null [in] context handles.
 */
#include "platform/rpc/rpc_wire.h"

#include <algorithm>

namespace corvane::platform::rpc {
namespace {

// Appends the low `bytes` bytes of value, least significant first; 0x0102 with 2 bytes appends 02
// then 01.
void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t GetLe(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  // Starts from the most significant byte so that each shift moves the earlier bytes up; `at` must
  // have `bytes` readable bytes.
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::size_t WidthOf(ParamKind kind) {
  // Only the two integer kinds are 8 wide; every context kind, whether in, out or in-out, is 20.
  return kind == ParamKind::kInInt64 || kind == ParamKind::kOutInt64 ? 8 : kContextHandleWireSize;
}

// Works because the two widths differ.
bool IsContext(ParamKind kind) { return WidthOf(kind) == kContextHandleWireSize; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool UuidFromString(std::string_view text, Uuid& uuid) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  std::array<std::uint8_t, 16> plain{};  // the bytes in text order
  std::size_t n = 0;
  // Consumes two characters per byte and skips the dashes at 8, 13, 18 and 23; "CD..." gives a
  // first byte of 0xCD.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      continue;
    }
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    // A pair whose second character falls on a dash position is refused, so a misplaced dash
    // cannot be read as a digit.
    if (high < 0 || low < 0 || i + 1 == 8 || i + 1 == 13 || i + 1 == 18 || i + 1 == 23) {
      return false;
    }
    plain[n++] = static_cast<std::uint8_t>(high * 16 + low);
    ++i;
  }
  // Data1, Data2 and Data3 are little-endian numbers on the wire.
  uuid = plain;
  // Text "CD9957F4" becomes wire bytes F4 57 99 CD; the 2-byte groups are swapped the same way.
  std::reverse(uuid.begin(), uuid.begin() + 4);
  std::reverse(uuid.begin() + 4, uuid.begin() + 6);
  std::reverse(uuid.begin() + 6, uuid.begin() + 8);
  return true;
}

std::string UuidToString(const Uuid& uuid) {
  Uuid plain = uuid;
  // Undoes the wire swap, then writes dashes before bytes 4, 6, 8 and 10, giving 8-4-4-4-12
  // groups.
  std::reverse(plain.begin(), plain.begin() + 4);
  std::reverse(plain.begin() + 4, plain.begin() + 6);
  std::reverse(plain.begin() + 6, plain.begin() + 8);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[plain[i] >> 4];
    text += kDigits[plain[i] & 0xF];
  }
  return text;
}

bool ContextHandleWire::IsNull() const {
  // Null only when all 20 wire bytes are zero.
  return attributes == 0 && std::all_of(uuid.begin(), uuid.end(), [](auto b) { return b == 0; });
}

DWORD DecodeHeader(std::span<const std::uint8_t> bytes, MessageHeader& header) {
  // Checking the exact size lets callers pass any span.
  if (bytes.size() != kHeaderSize || bytes[0] != kWireVersion) return RPC_S_PROTOCOL_ERROR;
  const std::uint8_t type = bytes[1];
  // Types outside kBind..kCallbackFault and nonzero reserved bytes 2 and 3 are refused.
  if (type < static_cast<std::uint8_t>(MessageType::kBind) ||
      type > static_cast<std::uint8_t>(MessageType::kCallbackFault) || bytes[2] != 0 ||
      bytes[3] != 0) {
    return RPC_S_PROTOCOL_ERROR;
  }
  const auto length = static_cast<std::uint32_t>(GetLe(&bytes[8], 4));
  // Every check comes before any field is written, so `header` is untouched on failure.
  if (length > kMaxBodySize) return RPC_S_PROTOCOL_ERROR;
  header.type = static_cast<MessageType>(type);
  header.callId = static_cast<std::uint32_t>(GetLe(&bytes[4], 4));
  header.bodyLength = length;
  header.word = static_cast<std::uint32_t>(GetLe(&bytes[12], 4));
  return RPC_S_OK;
}

std::string EncodeMessage(MessageType type, std::uint32_t callId, std::uint32_t word,
                          std::string_view body) {
  std::string out;
  out.reserve(kHeaderSize + body.size());
  out.push_back(static_cast<char>(kWireVersion));
  out.push_back(static_cast<char>(type));
  PutLe(out, 0, 2);
  PutLe(out, callId, 4);
  // Only the low 32 bits of the size are written; the receiver refuses bodies over kMaxBodySize.
  PutLe(out, body.size(), 4);
  PutLe(out, word, 4);
  out.append(body);
  return out;
}

std::string EncodeBind(const RpcInterfaceId& id) {
  std::string out(id.uuid.begin(), id.uuid.end());
  PutLe(out, id.majorVersion, 2);
  PutLe(out, id.minorVersion, 2);
  return out;
}

DWORD DecodeBind(std::span<const std::uint8_t> body, RpcInterfaceId& id) {
  // 16 UUID bytes plus two 2-byte versions.
  if (body.size() != 20) return RPC_S_PROTOCOL_ERROR;
  std::copy_n(body.begin(), 16, id.uuid.begin());
  id.majorVersion = static_cast<std::uint16_t>(GetLe(&body[16], 2));
  id.minorVersion = static_cast<std::uint16_t>(GetLe(&body[18], 2));
  return RPC_S_OK;
}

bool TravelsIn(ParamKind kind) {
  // kInOutContext appears in both directions.
  return kind == ParamKind::kInInt64 || kind == ParamKind::kInContext ||
         kind == ParamKind::kInOutContext;
}

bool TravelsOut(ParamKind kind) {
  return kind == ParamKind::kOutInt64 || kind == ParamKind::kOutContext ||
         kind == ParamKind::kInOutContext;
}

std::string EncodeStub(const ProcedureSignature& signature, bool in,
                       const std::vector<WireValue>& values) {
  std::string out;
  for (std::size_t i = 0; i < signature.params.size() && i < values.size(); ++i) {
    const ParamKind kind = signature.params[i];
    if (in ? !TravelsIn(kind) : !TravelsOut(kind)) continue;
    if (IsContext(kind)) {
      PutLe(out, values[i].context.attributes, 4);
      out.append(values[i].context.uuid.begin(), values[i].context.uuid.end());
    } else {
      // A negative integer travels as two's complement, so -1 becomes eight 0xFF bytes.
      PutLe(out, static_cast<std::uint64_t>(values[i].integer), 8);
    }
  }
  return out;
}

DWORD DecodeStub(std::span<const std::uint8_t> body, const ProcedureSignature& signature, bool in,
                 std::vector<WireValue>& values) {
  // Resetting means that parameters not travelling in this direction read as 0 or as a null
  // handle.
  values.assign(signature.params.size(), WireValue{});
  std::size_t at = 0;
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    const ParamKind kind = signature.params[i];
    if (in ? !TravelsIn(kind) : !TravelsOut(kind)) continue;
    const std::size_t width = WidthOf(kind);
    // `at` never exceeds the size, so the subtraction cannot wrap; one context and one integer
    // need 20 + 8 = 28 bytes.
    if (body.size() - at < width) return RPC_X_BAD_STUB_DATA;
    if (IsContext(kind)) {
      values[i].context.attributes = static_cast<std::uint32_t>(GetLe(&body[at], 4));
      std::copy_n(body.begin() + at + 4, 16, values[i].context.uuid.begin());
    } else {
      values[i].integer = static_cast<std::int64_t>(GetLe(&body[at], 8));
    }
    at += width;
  }
  // Trailing bytes are refused as well.
  return at == body.size() ? RPC_S_OK : RPC_X_BAD_STUB_DATA;
}

DWORD DecodeRequest(std::uint32_t procedureNumber, std::span<const std::uint8_t> body,
                    const RpcInterfaceDescription& description, std::vector<WireValue>& values) {
  // Only server procedures are indexed here, never callbacks.
  if (procedureNumber >= description.procedures.size()) return RPC_S_PROCNUM_OUT_OF_RANGE;
  const ProcedureSignature& signature = description.procedures[procedureNumber];
  if (const DWORD status = DecodeStub(body, signature, true, values); status != RPC_S_OK) {
    return status;
  }
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    // Only kInContext is checked, because kInOutContext may arrive null.
    if (signature.params[i] == ParamKind::kInContext && values[i].context.IsNull()) {
      return RPC_X_SS_IN_NULL_CONTEXT;
    }
  }
  return RPC_S_OK;
}

}  // namespace corvane::platform::rpc
