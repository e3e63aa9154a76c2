// Debugger output: one diagnostic line for whoever is listening, otherwise nothing. On Linux the
// listener is the system log: each line is a syslog message at debug priority (facility user),
// sent to the log socket /dev/log relocated below the root, so a test can listen in on its own.
#pragma once

#include <string_view>

namespace corvane::platform {

// Sends `text` as one line. Never fails: with no listener the line is dropped, and a listener
// that lags holds the caller up for at most a second before the line is dropped.
void OutputDebugString(std::string_view text);

// The same line at error priority (user.err), for a failure the service cannot report otherwise
// and an administrator must see.
void OutputDebugError(std::string_view text);

}  // namespace corvane::platform
