/*
 * Builds once the description that the client binding and the server registration share. It holds
 * the UUID, version 1.0, the parameter kinds of the six procedures in procedure-number order, and
 * the single three-integer progress callback.
 */
#include "rpc/rpc_interface.h"

namespace corvane {

using platform::rpc::ParamKind;
using platform::rpc::RpcInterfaceDescription;

const RpcInterfaceDescription& SessionInterfaceDescription() {
  // A function-local static is initialised once, on first use, even under concurrent callers.
  // Every later call returns the same object.
  static const RpcInterfaceDescription description = [] {
    RpcInterfaceDescription d;
    platform::rpc::UuidFromString(kRpcInterfaceUuid, d.id.uuid);
    d.id.majorVersion = 1;
    d.id.minorVersion = 0;
    // Entry order must follow the RpcProcedure numbers; swapping two entries would give calls the
    // wrong parameter layout.
    d.procedures = {
        {{ParamKind::kOutContext}},
        {{ParamKind::kInOutContext}},
        {{ParamKind::kInContext, ParamKind::kInInt64, ParamKind::kOutInt64, ParamKind::kInInt64}},
        {{ParamKind::kInContext, ParamKind::kOutInt64, ParamKind::kInInt64}},
        {{ParamKind::kInContext, ParamKind::kInInt64}},
        {{ParamKind::kInContext}},
    };
    d.callbacks = {{{ParamKind::kInInt64, ParamKind::kInInt64, ParamKind::kInInt64}}};
    return d;
  }();
  return description;
}

}  // namespace corvane
