// links: corvane_rpc_runtime
// What a client sends the local RPC server: a message header, then a bind or a request for an
// interface shaped like the front end's (six procedures, context handles first). The header is
// accepted exactly when it is in the format; a request's stub data is accepted exactly when its
// length is the sum of its [in] widths and no [in] handle is null, and then encodes back to the
// same bytes; a bind is accepted exactly at 20 bytes and encodes back too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "platform/rpc/rpc_wire.h"

namespace {

using namespace corvane::platform;
using namespace corvane::platform::rpc;

const RpcInterfaceDescription& Description() {
  static const RpcInterfaceDescription description = [] {
    RpcInterfaceDescription d;
    d.procedures = {
        {{ParamKind::kOutContext}},
        {{ParamKind::kInOutContext}},
        {{ParamKind::kInContext, ParamKind::kInInt64, ParamKind::kOutInt64, ParamKind::kInInt64}},
        {{ParamKind::kInContext, ParamKind::kOutInt64, ParamKind::kInInt64}},
        {{ParamKind::kInContext, ParamKind::kInInt64}},
        {{ParamKind::kInContext}},
    };
    return d;
  }();
  return description;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return 0;
  const std::span<const std::uint8_t> raw(data, kHeaderSize);
  MessageHeader header;
  const DWORD headerStatus = DecodeHeader(raw, header);
  const std::uint32_t length =
      data[8] | data[9] << 8 | data[10] << 16 | static_cast<std::uint32_t>(data[11]) << 24;
  const bool inFormat = data[0] == kWireVersion && data[1] >= 1 && data[1] <= 8 && data[2] == 0 &&
                        data[3] == 0 && length <= kMaxBodySize;
  FUZZ_CHECK((headerStatus == RPC_S_OK) == inFormat,
             "header status " + std::to_string(headerStatus));
  if (headerStatus != RPC_S_OK) {
    FUZZ_CHECK(headerStatus == RPC_S_PROTOCOL_ERROR, "status " + std::to_string(headerStatus));
    return 0;
  }
  const std::string body(reinterpret_cast<const char*>(data) + kHeaderSize, size - kHeaderSize);
  if (body.size() == header.bodyLength) {
    FUZZ_CHECK(EncodeMessage(header.type, header.callId, header.word, body) ==
                   std::string(reinterpret_cast<const char*>(data), size),
               "message does not encode back");
  }
  const std::span<const std::uint8_t> bytes(data + kHeaderSize, size - kHeaderSize);

  if (header.type == MessageType::kBind) {
    RpcInterfaceId id;
    const DWORD status = DecodeBind(bytes, id);
    FUZZ_CHECK((status == RPC_S_OK) == (bytes.size() == 20), "bind of " + std::to_string(size));
    if (status == RPC_S_OK) FUZZ_CHECK(EncodeBind(id) == body, "bind does not encode back");
    return 0;
  }

  std::vector<WireValue> values;
  const DWORD status = DecodeRequest(header.word, bytes, Description(), values);
  if (header.word >= Description().procedures.size()) {
    FUZZ_CHECK(status == RPC_S_PROCNUM_OUT_OF_RANGE, "procedure " + std::to_string(header.word));
    return 0;
  }
  const ProcedureSignature& signature = Description().procedures[header.word];
  std::size_t expected = 0;
  bool nullIn = false;
  for (std::size_t i = 0, at = 0; i < signature.params.size(); ++i) {
    const ParamKind kind = signature.params[i];
    if (!TravelsIn(kind)) continue;
    const std::size_t width = kind == ParamKind::kInInt64 ? 8 : kContextHandleWireSize;
    if (kind == ParamKind::kInContext && at + width <= bytes.size()) {
      bool zero = true;
      for (std::size_t k = at; k < at + width; ++k) zero = zero && bytes[k] == 0;
      nullIn = nullIn || zero;
    }
    at += width;
    expected += width;
  }
  const DWORD want = bytes.size() != expected ? RPC_X_BAD_STUB_DATA
                     : nullIn                 ? RPC_X_SS_IN_NULL_CONTEXT
                                              : RPC_S_OK;
  FUZZ_CHECK(status == want, "procedure " + std::to_string(header.word) + ": status " +
                                 std::to_string(status) + ", expected " + std::to_string(want));
  if (status == RPC_S_OK) {
    FUZZ_CHECK(values.size() == signature.params.size(), "values");
    FUZZ_CHECK(EncodeStub(signature, true, values) == body, "stub does not encode back");
  }
  return 0;
}
