// String events of an event provider, the service's diagnostics for the administrator. On Linux
// an event is a syslog message (facility daemon) through the log socket dev/log below the root,
// tagged with the provider id: "{<provider id>} <text>". Levels map to severities: 1 critical,
// 2 error, 3 warning, 4 information, 5 (and above) debug.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace corvane::platform {

using REGHANDLE = std::uint64_t;

inline constexpr std::uint8_t TRACE_LEVEL_CRITICAL = 1;
inline constexpr std::uint8_t TRACE_LEVEL_ERROR = 2;
inline constexpr std::uint8_t TRACE_LEVEL_WARNING = 3;
inline constexpr std::uint8_t TRACE_LEVEL_INFORMATION = 4;

// Registers a provider; `providerId` is a GUID in braces, e.g.
// "{BE2E880E-F79F-4C30-9C95-09F003A0A7EA}". 0 and a nonzero handle, or ERROR_INVALID_PARAMETER
// for an id that is no GUID (the handle is then 0).
DWORD EventRegister(const std::string& providerId, REGHANDLE* handle);
// Writes one event; ERROR_INVALID_HANDLE for a handle that is not registered. Never blocks
// longer than a second (a lagging log reader costs the line).
DWORD EventWriteString(REGHANDLE handle, std::uint8_t level, std::uint64_t keyword,
                       std::string_view text);
DWORD EventUnregister(REGHANDLE handle);

}  // namespace corvane::platform
