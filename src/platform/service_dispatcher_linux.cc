#include "platform/service_dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/service_database.h"
#include "platform/session_notices.h"
#include "platform/unique_fd.h"

struct corvane::platform::ServiceStatusRegistration {};

namespace corvane::platform {
namespace db = service_database;
namespace {

// A peer of the control socket has this long to send its request.
constexpr int kRequestTimeoutMs = 5000;

struct ControlRequest {
  std::uint32_t control;
  std::uint32_t eventType;
  std::uint32_t sessionId;
};

// The one service this process runs. Written by the dispatcher before the main thread starts,
// and by RegisterServiceCtrlHandlerEx; read on the dispatcher's thread.
struct Dispatcher {
  std::mutex lock;
  bool started = false;
  std::string name;
  HandlerFunctionEx handler = nullptr;
  void* context = nullptr;
  ServiceStatusRegistration registration;
  std::atomic<bool> stopped{false};
  std::atomic<bool> mainReturned{false};
  // The last state reported, and the controls it accepts.
  std::atomic<DWORD> state{SERVICE_START_PENDING};
  std::atomic<DWORD> controlsAccepted{0};
  UniqueFd wake;  // eventfd: a stop report or the main function's return
};

Dispatcher& TheDispatcher() {
  static Dispatcher dispatcher;
  return dispatcher;
}

void Wake(Dispatcher& dispatcher) {
  if (!dispatcher.wake.valid()) return;
  const std::uint64_t one = 1;
  (void)!::write(dispatcher.wake.get(), &one, sizeof one);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool ReadAll(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::recv(fd, bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, std::size_t size) {
  const auto* bytes = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

void SetTimeouts(int fd, int timeoutMs) {
  const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// True when the process that called StartServiceCtrlDispatcher is the one the manager started
// for `name`. The manager writes the record under the database lock before it lets go, so a
// process that takes the lock sees its own record.
bool StartedByManager(const std::string& name) {
  if (db::Prepare(true) != ERROR_SUCCESS) return false;
  db::Lock lock;
  if (!lock.locked()) return false;
  const auto stored = db::FindService(name);
  if (!stored || *stored != name) return false;
  const auto record = db::ReadRunRecord(name);
  return record && record->pid == ::getpid();
}

// One control from one connection: only the manager's users (root or our own user) may send.
void ServeControl(Dispatcher& dispatcher, int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
  if (peer.uid != 0 && peer.uid != ::geteuid()) return;
  SetTimeouts(fd, kRequestTimeoutMs);
  ControlRequest request{};
  if (!ReadAll(fd, &request, sizeof request)) return;
  HandlerFunctionEx handler;
  void* context;
  {
    std::lock_guard guard(dispatcher.lock);
    handler = dispatcher.handler;
    context = dispatcher.context;
  }
  std::uint32_t result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (handler != nullptr) {
    WTSSESSION_NOTIFICATION notification;
    notification.dwSessionId = request.sessionId;
    void* eventData = request.control == SERVICE_CONTROL_SESSIONCHANGE ? &notification : nullptr;
    result = handler(request.control, request.eventType, eventData, context);
  }
  WriteAll(fd, &result, sizeof result);
}

// A session change the machine noticed itself: delivered as the manager would, only to a running
// service that accepts session changes.
void DeliverSessionChange(Dispatcher& dispatcher, DWORD eventType, DWORD sessionId) {
  if (dispatcher.state != SERVICE_RUNNING ||
      (dispatcher.controlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE) == 0)
    return;
  HandlerFunctionEx handler;
  void* context;
  {
    std::lock_guard guard(dispatcher.lock);
    handler = dispatcher.handler;
    context = dispatcher.context;
  }
  if (handler == nullptr) return;
  WTSSESSION_NOTIFICATION notification;
  notification.dwSessionId = sessionId;
  handler(SERVICE_CONTROL_SESSIONCHANGE, eventType, &notification, context);
}

}  // namespace

std::string ServiceControlSocketPath(const std::string& name) {
  return db::RunFolder() + "/" + name + ".control";
}

DWORD StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceProc == nullptr)
    return ERROR_INVALID_PARAMETER;
  Dispatcher& dispatcher = TheDispatcher();
  const std::string name = table[0].serviceName;
  {
    std::lock_guard guard(dispatcher.lock);
    if (dispatcher.started) return ERROR_SERVICE_ALREADY_RUNNING;
  }
  if (!StartedByManager(name)) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;

  const std::string path = ServiceControlSocketPath(name);
  sockaddr_un address;
  if (!FillAddress(path, &address)) return ERROR_FILENAME_EXCED_RANGE;
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return Win32ErrorFromErrno(errno);
  ::unlink(path.c_str());  // a socket left by an earlier process of this service
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bindErrno = errno;
  ::umask(previous);
  if (bound != 0) return Win32ErrorFromErrno(bindErrno);
  if (::listen(listener.get(), 8) != 0) {
    const DWORD error = Win32ErrorFromErrno(errno);
    ::unlink(path.c_str());
    return error;
  }
  {
    std::lock_guard guard(dispatcher.lock);
    dispatcher.started = true;
    dispatcher.name = name;
    dispatcher.wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  std::thread serviceMain([&dispatcher, proc = table[0].serviceProc, name] {
    std::string argument = name;
    char* arguments[] = {argument.data(), nullptr};
    proc(1, arguments);
    dispatcher.mainReturned = true;
    Wake(dispatcher);
  });

  // Logons, locks and unlocks from logind, where it runs.
  std::unique_ptr<SessionNotices> notices = SessionNotices::Open();
  const auto deliver = [&dispatcher](DWORD eventType, DWORD sessionId) {
    DeliverSessionChange(dispatcher, eventType, sessionId);
  };

  for (;;) {
    if (dispatcher.stopped) break;
    if (dispatcher.mainReturned) {
      std::lock_guard guard(dispatcher.lock);
      if (dispatcher.handler == nullptr) break;
    }
    pollfd fds[3] = {{listener.get(), POLLIN, 0},
                     {dispatcher.wake.get(), POLLIN, 0},
                     {notices ? notices->fd() : -1, notices ? notices->events() : short{0}, 0}};
    if (::poll(fds, 3, notices ? notices->timeoutMs() : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      std::uint64_t count;
      (void)!::read(dispatcher.wake.get(), &count, sizeof count);
    }
    if (notices && !notices->Process(deliver)) notices.reset();
    if ((fds[0].revents & POLLIN) != 0) {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.valid()) ServeControl(dispatcher, connection.get());
    }
  }
  listener.Reset();
  ::unlink(path.c_str());
  serviceMain.join();
  return ERROR_SUCCESS;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* serviceName,
                                                   HandlerFunctionEx handler, void* context) {
  Dispatcher& dispatcher = TheDispatcher();
  std::lock_guard guard(dispatcher.lock);
  if (!dispatcher.started || serviceName == nullptr || handler == nullptr ||
      dispatcher.name != serviceName)
    return nullptr;
  dispatcher.handler = handler;
  dispatcher.context = context;
  return &dispatcher.registration;
}

DWORD SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  Dispatcher& dispatcher = TheDispatcher();
  if (handle != &dispatcher.registration) return ERROR_INVALID_HANDLE;
  SERVICE_STATUS_PROCESS report;
  report.dwServiceType = status.dwServiceType;
  report.dwCurrentState = status.dwCurrentState;
  report.dwControlsAccepted = status.dwControlsAccepted;
  report.dwWin32ExitCode = status.dwWin32ExitCode;
  report.dwServiceSpecificExitCode = status.dwServiceSpecificExitCode;
  report.dwCheckPoint = status.dwCheckPoint;
  report.dwWaitHint = status.dwWaitHint;
  {
    // Also orders the service's own state (written before this report on one thread) before
    // the next control, which the dispatcher's thread hands over under the same lock.
    std::lock_guard guard(dispatcher.lock);
    dispatcher.state = status.dwCurrentState;
    dispatcher.controlsAccepted = status.dwControlsAccepted;
  }
  const DWORD result = ReportServiceStatus(dispatcher.name, report);
  if (status.dwCurrentState == SERVICE_STOPPED) {
    dispatcher.stopped = true;
    Wake(dispatcher);
  }
  return result;
}

DWORD SendServiceControl(const std::string& name, std::int32_t pid, DWORD control, DWORD eventType,
                         DWORD sessionId, int timeoutMs, bool* delivered) {
  *delivered = false;
  sockaddr_un address;
  if (!FillAddress(ServiceControlSocketPath(name), &address))
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Win32ErrorFromErrno(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // Only the service's own process may answer for it.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != pid)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  SetTimeouts(fd.get(), timeoutMs);
  const ControlRequest request{control, eventType, sessionId};
  if (!WriteAll(fd.get(), &request, sizeof request)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  *delivered = true;
  std::uint32_t result = 0;
  errno = 0;
  if (!ReadAll(fd.get(), &result, sizeof result)) {
    // The process may end while it answers a stop; that is no failure of the control.
    return errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SUCCESS;
  }
  return result;
}

}  // namespace corvane::platform
