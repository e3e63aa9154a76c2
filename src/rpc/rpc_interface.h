// The front end's RPC interface as client and server both know it: its identity, the six server
// procedures with their parameters in order, and the progress callback.
#pragma once

#include <cstdint>

#include "platform/rpc/rpc_wire.h"

namespace corvane {

inline constexpr char kRpcEndpointName[] = "CVNRpcEndpoint";
inline constexpr char kRpcCapabilityName[] = "Velmora.CorvaneControlInterface_h4rk2nd8xw0pe";
inline constexpr char kRpcInterfaceUuid[] = "CD9957F4-2BE8-4673-AF53-13E86D03D5D4";

// Server procedures by number.
enum RpcProcedure : std::uint32_t {
  kOpenSession = 0,              // [out] SessionHandle
  kCloseSession = 1,             // [in, out] SessionHandle
  kInstallService = 2,           // [in] SessionHandle, [in] ServiceId, [out] result, [in] reserved
  kIsServiceInstalled = 3,       // [in] SessionHandle, [out] result, [in] ServiceId
  kStartDownloadMonitering = 4,  // [in] SessionHandle, [in] clientCookie
  kStopDownloadMonitering = 5,   // [in] SessionHandle
};

// Callback procedures by number.
enum RpcCallback : std::uint32_t {
  kReportProgress = 0,  // [in] status, [in] percentage, [in] clientCookie
};

// Version 1.0 of the interface with the parameter lists above. The explicit binding handle of
// OpenSession does not travel.
const platform::rpc::RpcInterfaceDescription& SessionInterfaceDescription();

}  // namespace corvane
