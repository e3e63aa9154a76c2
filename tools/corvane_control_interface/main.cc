// corvane-control-interface: the service's executable. Without an argument it runs as the
// service under the service manager; "-install" and "-remove" register and unregister it,
// "-console" runs its work in the foreground. Only the first argument counts.
#include <fmt/printf.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "channel/local_command_server.h"
#include "platform/errors.h"
#include "platform/service_dispatcher.h"
#include "platform/service_manager.h"
#include "rpc/run_rpc_server.h"
#include "service/sample_service.h"

namespace {

using namespace corvane;
using namespace corvane::platform;

// The longest executable path taken, as the service records it.
constexpr std::size_t kMaxPath = 260;
// -remove waits this many seconds at most for a service that stays stop-pending.
constexpr int kMaxStopWaitSeconds = 300;

template <typename... Args>
void Print(const char* format, const Args&... args) {
  std::fputs(fmt::sprintf(format, args...).c_str(), stdout);
  std::fflush(stdout);
}

void PrintUsage() {
  Print("Parameters:\n");
  Print(" -install  to install the service.\n");
  Print(" -remove   to remove the service.\n");
  Print(" -console  to run in console mode.\n");
}

unsigned long Code(DWORD error) { return static_cast<unsigned long>(error); }

// The command server's options. A test root (CORVANE_ROOT set) may move the channel to another
// port with CORVANE_CHANNEL_PORT, so tests never need the product's port; on a real machine the
// port is always the product's.
LocalCommandServerOptions ServerOptions() {
  LocalCommandServerOptions options;
  const char* root = std::getenv("CORVANE_ROOT");
  const char* port = std::getenv("CORVANE_CHANNEL_PORT");
  if (root == nullptr || *root == '\0' || port == nullptr) return options;
  unsigned value = 0;
  const char* end = port + std::char_traits<char>::length(port);
  const auto parsed = std::from_chars(port, end, value);
  if (parsed.ec == std::errc() && parsed.ptr == end && value > 0 && value <= 65535)
    options.port = static_cast<std::uint16_t>(value);
  return options;
}

int RunService() {
  {
    CSampleService service(ServerOptions());
    CServiceBase::s_service = &service;
    const SERVICE_TABLE_ENTRY table[] = {{kServiceName, CServiceBase::ServiceMain},
                                         {nullptr, nullptr}};
    const DWORD error = StartServiceCtrlDispatcher(table);
    if (error != ERROR_SUCCESS) Print("Service failed to run w/err 0x%08lx\n", Code(error));
    CServiceBase::s_service = nullptr;
  }
  PrintUsage();
  return 0;
}

bool ExecutablePath(std::string* path, DWORD* error) {
  char buffer[kMaxPath];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0) {
    *error = Win32ErrorFromErrno(errno);
    return false;
  }
  if (static_cast<std::size_t>(length) >= sizeof buffer) {
    *error = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  path->assign(buffer, static_cast<std::size_t>(length));
  return true;
}

int Install() {
  std::string path;
  DWORD error = ERROR_SUCCESS;
  if (!ExecutablePath(&path, &error)) {
    Print("GetModuleFileName failed w/err 0x%08lx\n", Code(error));
    return 0;
  }
  std::unique_ptr<ServiceControlManager> manager;
  error = ServiceControlManager::Open(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, &manager);
  if (error != ERROR_SUCCESS) {
    Print("OpenSCManager failed w/err 0x%08lx\n", Code(error));
    return 0;
  }
  ServiceConfig config;
  config.displayName = kServiceDisplayName;
  config.binaryPathName = "\"" + path + "\"";
  config.serviceType = SERVICE_WIN32_OWN_PROCESS;
  config.startType = SERVICE_DEMAND_START;
  std::unique_ptr<ServiceHandle> service;
  error =
      manager->CreateService(kServiceName, config, SERVICE_START | SERVICE_QUERY_STATUS, &service);
  if (error != ERROR_SUCCESS) {
    Print("CreateService failed w/err 0x%08lx\n", Code(error));
    return 0;
  }
  Print("%s is installed.\n", kServiceName);
  error = service->StartService();
  if (error == ERROR_SUCCESS)
    Print("%s is started.\n", kServiceName);
  else
    Print("StartService failed w/err 0x%08lx\n", Code(error));
  return 0;
}

int Remove() {
  std::unique_ptr<ServiceControlManager> manager;
  DWORD error = ServiceControlManager::Open(SC_MANAGER_CONNECT, &manager);
  if (error != ERROR_SUCCESS) {
    Print("OpenSCManager failed w/err 0x%08lx\n", Code(error));
    return 0;
  }
  std::unique_ptr<ServiceHandle> service;
  error = manager->OpenService(kServiceName, SERVICE_DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS,
                               &service);
  if (error != ERROR_SUCCESS) {
    Print("OpenService failed w/err 0x%08lx\n", Code(error));
    return 0;
  }
  SERVICE_STATUS_PROCESS status;
  // A service that does not stop (it is not running, say) is removed all the same.
  if (service->ControlService(SERVICE_CONTROL_STOP, &status) == ERROR_SUCCESS) {
    Print("Stopping %s.", kServiceName);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int waited = 1; waited < kMaxStopWaitSeconds &&
                         service->QueryServiceStatusEx(&status) == ERROR_SUCCESS &&
                         status.dwCurrentState == SERVICE_STOP_PENDING;
         ++waited) {
      Print(".");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (status.dwCurrentState == SERVICE_STOPPED)
      Print("\n%s is stopped.\n", kServiceName);
    else
      Print("\n%s failed to stop.\n", kServiceName);
  }
  error = service->DeleteService();
  if (error == ERROR_SUCCESS)
    Print("%s is removed.\n", kServiceName);
  else
    Print("DeleteService failed w/err 0x%08lx\n", Code(error));
  return 0;
}

// Console mode: the command server, then the RPC server on this thread.
// Ctrl-C and SIGTERM end the RPC server's listening; the handler only sets its stop flag.
void RequestStop(int) { RequestRpcServerStop(); }

int RunConsole() {
  struct sigaction stop {};
  stop.sa_handler = RequestStop;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);

  auto service = std::make_unique<CSampleService>(ServerOptions());
  service->SetConsoleEcho(true);
  service->StartCommandServer();
  service->WriteEventEntry("Starting Rpc Server..", 4);
  const DWORD status = RunRpcServer();
  if (status != 0) {
    std::printf("RpcServerConnect returned: 0x%x\n", static_cast<unsigned>(status));
    service->WriteEventEntry("Starting Rpc Server..", 4);
    // At once, without tearing down what still runs; Linux keeps the low 8 bits of the status.
    std::fflush(stdout);
    ::_exit(static_cast<int>(status));
  }
  service.reset();  // the command server is torn down, every thread joined
  return 0;
}

enum class Course { kService, kInstall, kRemove, kConsole, kUsage };

Course ChooseCourse(int argc, char** argv) {
  if (argc < 2) return Course::kService;
  const char* argument = argv[1];
  if (argument[0] != '-' && argument[0] != '/') return Course::kService;
  const char* rest = argument + 1;
  if (::strcasecmp(rest, "install") == 0) return Course::kInstall;
  if (::strcasecmp(rest, "remove") == 0) return Course::kRemove;
  if (::strcasecmp(rest, "console") == 0) return Course::kConsole;
  return Course::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  switch (ChooseCourse(argc, argv)) {
    case Course::kService:
      return RunService();
    case Course::kInstall:
      return Install();
    case Course::kRemove:
      return Remove();
    case Course::kConsole:
      return RunConsole();
    case Course::kUsage:
      PrintUsage();
      return 0;
  }
  return 0;
}
