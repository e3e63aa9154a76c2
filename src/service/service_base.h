// CServiceBase: connects one service object to the service manager. It provides the service's
// main function and control handler for the dispatcher, reports the service's state with check
// points, and writes event entries to the service's event provider. A derived class supplies the
// behaviour through the On* hooks; a hook reports a failure by throwing a DWORD error code, and
// any other exception counts as a failure without a code. No exception leaves the framework.
//
// Threads: ServiceMain, Start and OnStart run on the dispatcher's start thread; ControlHandler
// and what it calls run on the dispatcher's own thread. During the start only the start thread
// reports, afterwards only the control thread, so the status needs no lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/event_trace.h"
#include "platform/service_dispatcher.h"

namespace corvane {

using platform::DWORD;

// The service's event provider.
inline constexpr const char* kServiceProviderId = "{BE2E880E-F79F-4C30-9C95-09F003A0A7EA}";

// The next check point of a pending report: starts at 1, only ever incremented.
extern DWORD g_checkPoint;

class CServiceBase {
 public:
  // The one service of the process; set by the entry before the dispatcher starts.
  static CServiceBase* s_service;

  // The dispatcher's main function and control handler for s_service.
  static void ServiceMain(DWORD argumentCount, char** arguments);
  static DWORD ControlHandler(DWORD control, DWORD eventType, void* eventData, void* context);

  virtual ~CServiceBase();
  CServiceBase(const CServiceBase&) = delete;
  CServiceBase& operator=(const CServiceBase&) = delete;

  // Stops the service: SERVICE_STOP_PENDING, OnStop, SERVICE_STOPPED. Also how a derived class
  // stops itself.
  void Stop();

  // One event entry; level 2 for failures, 4 for information.
  virtual void WriteEventEntry(const std::string& message, std::uint8_t level);
  // "<operation> failed w/err 0x%08lx" at level 2, cut to 259 UTF-16 units.
  void WriteErrorEntry(const std::string& operation, DWORD error);

  const char* serviceName() const { return _serviceName; }
  const platform::SERVICE_STATUS& status() const { return _status; }
  bool eventProviderRegistered() const { return _eventProvider != 0; }

 protected:
  // Registers the event provider; when that fails a console line says so, and no events are
  // written for the rest of the run.
  explicit CServiceBase(const char* serviceName,
                        const std::string& providerId = kServiceProviderId);

  virtual void OnStart(DWORD argumentCount, char** arguments);
  virtual void OnStop();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  virtual void OnSessionChange(DWORD eventType, void* eventData);

  void Start(DWORD argumentCount, char** arguments);
  void Pause();
  void Continue();
  void Shutdown();
  void SessionChange(DWORD eventType, void* eventData);

  void ReportStatus(DWORD state, DWORD exitCode = 0);
  // Hands a report to the service manager through the dispatcher.
  virtual void SubmitStatus(const platform::SERVICE_STATUS& status);

 private:
  const char* _serviceName;
  platform::SERVICE_STATUS _status;
  platform::SERVICE_STATUS_HANDLE _statusHandle = nullptr;
  platform::REGHANDLE _eventProvider = 0;
};

}  // namespace corvane
