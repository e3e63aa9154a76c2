// One classic syslog datagram to the log socket below the root (internal to the platform layer;
// the debug output and the event stand-in share it).
#pragma once

#include <string_view>

namespace corvane::platform {

// `priority` is facility * 8 + severity. Never fails: with no listener the line is dropped.
void SendSyslogLine(int priority, std::string_view text);

}  // namespace corvane::platform
