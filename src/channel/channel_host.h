// What the command server reports to its owner: event-log entries (the service host routes them
// to its event stand-in) and debugger-output lines. The default sends both to the debug output.
#pragma once

#include <string>

namespace corvane {

class ChannelHost {
 public:
  virtual ~ChannelHost() = default;
  // An error for the administrator, such as the product port being taken by another program.
  virtual void WriteErrorEvent(const std::string& text) = 0;
  // A diagnostic line (who connected, what failed in the cryptography).
  virtual void OutputDebug(const std::string& text) = 0;
};

// The process-wide default: both kinds of line go to platform::OutputDebugString.
ChannelHost& DebugOutputChannelHost();

}  // namespace corvane
