/*
 * Provides the default ChannelHost: a function-local static, built on first call and shared by
 * every caller, that sends error events and diagnostic lines alike to platform::OutputDebugString.
 */
#include "channel/channel_host.h"

#include "platform/debug_output.h"

namespace corvane {
namespace {

class DebugOutputHost : public ChannelHost {
 public:
  void WriteErrorEvent(const std::string& text) override { platform::OutputDebugString(text); }
  void OutputDebug(const std::string& text) override { platform::OutputDebugString(text); }
};

}  // namespace

ChannelHost& DebugOutputChannelHost() {
  static DebugOutputHost host;
  return host;
}

}  // namespace corvane
