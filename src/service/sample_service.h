// CSampleService: the service of this system. At start it asks the board's device whether the
// product applies here (function 0x00130031; a status whose low 16 bits are all zero stops the
// service, except 0xFFFFFFFE), then loads the cloud settings, starts the command server and
// restarts the key-control helper in the console user's session; at every logon and unlock it
// restarts the helper again. The command server lives until the object is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel/channel_host.h"
#include "channel/local_command_server.h"
#include "service/service_base.h"

namespace corvane {

inline constexpr const char* kServiceName = "CorvaneControlInterface";
inline constexpr const char* kServiceDisplayName = "Corvane Control Interface";
// The device function asked at start, and the status that never stops the service.
inline constexpr DWORD kStartDeviceId = 0x00130031;
inline constexpr std::int32_t kDeviceStatusNeverStops = -2;  // 0xFFFFFFFE

class CSampleService : public CServiceBase {
 public:
  // `serverOptions` configures the command server (the product's port unless a test says
  // otherwise); `providerId` the event provider.
  explicit CSampleService(const LocalCommandServerOptions& serverOptions = {},
                          const std::string& providerId = kServiceProviderId);
  // Tears the command server down (connections, listener, installer), then the base.
  ~CSampleService() override;

  // Loads the cloud settings (a failure is an error event and an installer-log line naming the
  // file and the reason), then creates and starts the command server. Used by OnStart, and by
  // the entry in console mode. Failures of the server itself are its own events.
  void StartCommandServer();

  // Console mode: every event entry is also printed, "%d: %ls\n" with the level and the text.
  void SetConsoleEcho(bool echo) { _consoleEcho = echo; }
  void WriteEventEntry(const std::string& message, std::uint8_t level) override;

  LocalCommandServer* commandServer() { return _commandServer.get(); }

 protected:
  void OnStart(DWORD argumentCount, char** arguments) override;
  void OnStop() override;
  void OnSessionChange(DWORD eventType, void* eventData) override;

 private:
  // The command server's reports: errors become error events, diagnostics debug output.
  class EventChannelHost : public ChannelHost {
   public:
    explicit EventChannelHost(CSampleService& service) : _service(service) {}
    void WriteErrorEvent(const std::string& text) override;
    void OutputDebug(const std::string& text) override;

   private:
    CSampleService& _service;
  };

  bool _consoleEcho = false;
  const LocalCommandServerOptions _serverOptions;
  EventChannelHost _channelHost{*this};
  std::unique_ptr<LocalCommandServer> _commandServer;
  std::recursive_mutex _startLock;
};

}  // namespace corvane
